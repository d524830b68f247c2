/*
 * The C client's stream (bench/stream_client.c built with
 * QLSN_STREAM_CLIENT_LIBRARY), for bench/stream_client_cxx.cpp to measure it
 * beside the C++ interface's in one process.
 */
#ifndef QLSN_STREAM_CLIENT_H
#define QLSN_STREAM_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct StreamClientResult {
  unsigned long long have, lost, errors;
  int ended;
  double frames_seconds, total_seconds;
  unsigned long long check;
};

/* One stream of `frames` frames of the selected sources, as the C client
 * streams (`copy`: into an array allocated for the purpose). */
uint32_t qlsn_stream_client_once(uint32_t h, unsigned long long frames, uint32_t frame_size, int32_t buffers,
                                 int copy, struct StreamClientResult *r);

#ifdef __cplusplus
}
#endif

#endif /* QLSN_STREAM_CLIENT_H */
