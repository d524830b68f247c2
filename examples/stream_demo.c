/*
 * Opens a device, streams every data source it has for a few seconds and
 * prints what arrived. Written against the public header only.
 *
 *   example_stream_demo [LOCATOR] [SECONDS]     (default sim://demo, 3)
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "QuelvorSNResult.h"

/* Library calls return a status that check() turns into 0 or 1, printing failures to stderr.
   main() opens the device, marks each source of each channel as streamed, and only then starts
   streaming. Until the monotonic clock passes the deadline, it waits for events and counts the
   frames of each ready buffer before releasing it. Setup failures after the open go through one
   exit that closes the handle. */
static int check(uint32_t rc, const char *what) {
  if (rc == QL_SN_OK) return 0;
  const char *name = QL_SN_ResultName(rc);
  fprintf(stderr, "%s failed: %s (0x%04X)\n", what, name ? name : "device status", (unsigned)rc);
  return 1;
}

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
  const char *locator = argc > 1 ? argv[1] : "sim://demo";
  double seconds = argc > 2 ? atof(argv[2]) : 3.0;
  uint32_t handle = 0;

  printf("QuelvorSN %s\n", QL_SN_GetFullVersionString());
  if (check(QL_SN_Open(&handle, locator, NULL), "open")) return 1;

  int32_t channels = 0;
  uint32_t count = 1;
  uint32_t key = QL_SN_EPK(QL_SN_PROP_CHANNEL_COUNT, 0xFF, 0xFF);
  if (check(QL_SN_GetProperty_i32(handle, key, &channels, &count), "channel count")) goto fail;
  printf("%s: %d channels\n", locator, channels);
  for (int32_t ch = 0; ch < channels; ++ch) {
    int32_t sources = 0;
    /* The call gets count by address and may change it, so it is set again for each channel. */
    count = 1;
    key = QL_SN_EPK(QL_SN_PROP_SOURCE_COUNT, (uint32_t)ch, 0xFF);
    if (check(QL_SN_GetProperty_i32(handle, key, &sources, &count), "sources")) goto fail;
    for (int32_t src = 0; src < sources; ++src) {
      key = QL_SN_EPK(QL_SN_PROP_STREAMED, (uint32_t)ch, (uint32_t)src);
      if (check(QL_SN_SetProperty_i32(handle, key, 1), "select")) goto fail;
    }
  }

  if (check(QL_SN_SetStreamingMode(handle, 1), "start streaming")) goto fail;
  double start = now_seconds();
  uint64_t frames = 0, buffers = 0, errors = 0;
  /* The time is checked only between waits, so a quiet stream can overrun by up to one wait. Text
     that atof cannot read gives 0, which skips the loop. */
  while (now_seconds() - start < seconds) {
    QL_SN_Event event;
    uint32_t rc = QL_SN_WaitForEvent(handle, &event, 500);
    if (rc == QL_SN_ERROR_TIMEOUT) continue;
    if (rc != QL_SN_OK) {
      /* An error event is counted and reported but does not end the run. */
      ++errors;
      check(rc, "stream event");
      continue;
    }
    if (event.type != QL_SN_EVENT_BUFFER_READY) continue;
    QL_SN_DataBuffer *buffer = NULL;
    if (check(QL_SN_AcquireBuffer(handle, (uint32_t)event.parameter, &buffer), "acquire")) continue;
    /* numFrames is read before the release, while the buffer is still held. */
    frames += buffer->numFrames;
    ++buffers;
    QL_SN_ReleaseBuffer(handle, buffer->bufferId);
  }
  check(QL_SN_SetStreamingMode(handle, 0), "stop streaming");
  double elapsed = now_seconds() - start;
  printf("%llu frames in %llu buffers in %.2f s (%.0f frames/s), %llu error events\n", (unsigned long long)frames,
         (unsigned long long)buffers, elapsed, frames / elapsed, (unsigned long long)errors);
  QL_SN_Close(handle);
  /* A run that received no frames exits with 1, even if every call succeeded. */
  return frames > 0 ? 0 : 1;

fail:
  QL_SN_Close(handle);
  return 1;
}
