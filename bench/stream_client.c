/*
 * The C reference of bench/bench_python.py: streams every data source of a
 * device the way the Python package does by default (16 buffers, interleaved,
 * the device's frames per buffer) and prints one JSON line of timings.
 *
 *   qlsn_stream_client LOCATOR count|copy FRAMES [BUFFERS]
 *
 * count: takes each buffer and gives it back without reading it.
 * copy:  copies every frame into one array of FRAMES frames, allocated for
 *        the stream (inside the measured time, as read_frames allocates its
 *        result).
 * "frames_seconds" runs from switching streaming on to the last frame in
 * hand; "total_seconds" from before the library keys are set until the
 * device has reported the end of the stream. A first, unmeasured stream
 * warms the process up.
 *
 * Built with QLSN_STREAM_CLIENT_LIBRARY, the file is the C side of
 * bench/stream_client_cxx.cpp's "pair" mode instead: no main, and one stream
 * as qlsn_stream_client_once (bench/stream_client.h).
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "QuelvorSN.h"
#include "QuelvorSNProperties.h"
#include "QuelvorSNResult.h"
#include "stream_client.h"

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

#ifndef QLSN_STREAM_CLIENT_LIBRARY
static int fail(uint32_t rc, const char *what) {
  const char *name = QL_SN_ResultName(rc);
  fprintf(stderr, "qlsn_stream_client: %s: %s (0x%04X)\n", what, name ? name : "device status", (unsigned)rc);
  return 1;
}

static int32_t read_i32(uint32_t handle, uint32_t key) {
  int32_t value = 0;
  uint32_t count = 1;
  return QL_SN_GetProperty_i32(handle, key, &value, &count) == QL_SN_OK ? value : -1;
}
#endif

struct Stopper {
  uint32_t handle;
  uint32_t rc;
};

static void *stop_streaming(void *arg) {
  struct Stopper *s = arg;
  s->rc = QL_SN_SetStreamingMode(s->handle, 0);
  return NULL;
}

/* One stream of `frames` frames; with `copy` they go into an array allocated
 * for the purpose, as a program reading frames into memory would. */
#ifdef QLSN_STREAM_CLIENT_LIBRARY
uint32_t qlsn_stream_client_once(uint32_t h, unsigned long long frames, uint32_t frame_size, int32_t buffers, int copy,
                                 struct StreamClientResult *r)
#else
static uint32_t stream_once(uint32_t h, unsigned long long frames, uint32_t frame_size, int32_t buffers, int copy,
                            struct StreamClientResult *r)
#endif
{
  const uint32_t none = 0xFF;
  uint32_t rc;
  const double begin = now_seconds();
  uint8_t *out = NULL;
  if (copy && (out = malloc((size_t)frames * frame_size)) == NULL) return QL_SN_ERROR_OTHER;
  if ((rc = QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_KEY_BUFFER_COUNT, none, none), buffers)) != QL_SN_OK ||
      (rc = QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_KEY_INTERLEAVED, none, none), 1)) != QL_SN_OK ||
      (rc = QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_KEY_FRAMES_PER_BUFFER, none, none), 0)) != QL_SN_OK)
    return rc;
  if ((rc = QL_SN_SetStreamingMode(h, 1)) != QL_SN_OK) return rc;
  const double started = now_seconds();

  unsigned long long have = 0, lost = 0, errors = 0;
  double in_hand = 0;
  int stopping = 0, ended = 0;
  struct Stopper stopper = {h, QL_SN_OK};
  pthread_t thread;
  const double give_up = started + 60.0;
  while (!ended && now_seconds() < give_up) {
    QL_SN_Event event;
    rc = QL_SN_WaitForEvent(h, &event, 50);
    if (rc == QL_SN_ERROR_TIMEOUT) continue;
    if (rc != QL_SN_OK) {
      if (!stopping) ++errors;
      if (rc == QL_SN_ERROR_COMMUNICATION || rc == QL_SN_ERROR_NOT_OPEN) break;
      continue;
    }
    if (event.type == QL_SN_EVENT_STREAMING_STOPPED || event.type == 1) {
      ended = 1;
      continue;
    }
    if (event.type != QL_SN_EVENT_BUFFER_READY) continue;
    QL_SN_DataBuffer *b = NULL;
    if (QL_SN_AcquireBuffer(h, (uint32_t)event.parameter, &b) != QL_SN_OK) {
      ++errors;
      continue;
    }
    if (!stopping) {
      unsigned long long take = b->numFrames;
      if (take > frames - have) take = frames - have;
      if (b->flags & QL_SN_BUFFER_DATA_LOST) ++lost;
      if (out) memcpy(out + have * frame_size, b->data[0], (size_t)take * frame_size);
      have += take;
      if (have == frames) {
        in_hand = now_seconds();
        stopping = 1;
        pthread_create(&thread, NULL, stop_streaming, &stopper);
      }
    }
    QL_SN_ReleaseBuffer(h, b->bufferId);
  }
  if (stopping) pthread_join(thread, NULL);
  const double done = now_seconds();
  /* Reading the array once keeps the copies from being optimised away. */
  unsigned long long check = 0;
  if (out) {
    for (unsigned long long i = 0; i < have; ++i) check += out[i * frame_size];
    free(out);
  }
  if (!stopping) return QL_SN_ERROR_TIMEOUT;
  if (stopper.rc != QL_SN_OK) return stopper.rc;
  *r = (struct StreamClientResult){have, lost, errors, ended, in_hand - started, done - begin, check};
  return QL_SN_OK;
}

#ifndef QLSN_STREAM_CLIENT_LIBRARY
int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: qlsn_stream_client LOCATOR count|copy FRAMES [BUFFERS]\n");
    return 2;
  }
  const char *locator = argv[1];
  const int copy = strcmp(argv[2], "copy") == 0;
  const unsigned long long frames = strtoull(argv[3], NULL, 10);
  const int32_t buffers = argc > 4 ? atoi(argv[4]) : 16;
  if (frames == 0 || frames > (1ull << 32) || (!copy && strcmp(argv[2], "count") != 0)) {
    fprintf(stderr, "qlsn_stream_client: bad arguments\n");
    return 2;
  }

  uint32_t h = 0;
  uint32_t rc = QL_SN_Open(&h, locator, NULL);
  if (rc != QL_SN_OK) return fail(rc, "open");
  const uint32_t none = 0xFF;
  const int32_t channels = read_i32(h, QL_SN_EPK(QL_SN_PROP_CHANNEL_COUNT, none, none));
  uint32_t frame_size = 0;
  for (int32_t ch = 0; ch < channels; ++ch) {
    const int32_t sources = read_i32(h, QL_SN_EPK(QL_SN_PROP_SOURCE_COUNT, (uint32_t)ch, none));
    for (int32_t src = 0; src < sources; ++src) {
      rc = QL_SN_SetProperty_i32(h, QL_SN_EPK(QL_SN_PROP_STREAMED, (uint32_t)ch, (uint32_t)src), 1);
      if (rc != QL_SN_OK) return fail(rc, "select");
      frame_size += QL_SN_DataTypeSize(read_i32(h, QL_SN_EPK(QL_SN_KEY_OUTPUT_DATA_TYPE, (uint32_t)ch, (uint32_t)src)));
    }
  }
  /* Pass 0 warms up the process (the simulated device, the library's
   * buffers) as the Python side is warm after its first run; pass 1 is
   * measured. */
  struct StreamClientResult r = {0};
  for (int pass = 0; pass < 2; ++pass) {
    rc = stream_once(h, frames, frame_size, buffers, copy, &r);
    if (rc != QL_SN_OK) return fail(rc, "stream");
  }
  QL_SN_Close(h);

  printf("{\"frames\": %llu, \"frame_size\": %u, \"frames_seconds\": %.6f, \"total_seconds\": %.6f, "
         "\"lost\": %llu, \"errors\": %llu, \"ended\": %d, \"check\": %llu}\n",
         r.have, frame_size, r.frames_seconds, r.total_seconds, r.lost, r.errors, r.ended, r.check);
  return r.lost || r.errors ? 3 : 0;
}
#endif
