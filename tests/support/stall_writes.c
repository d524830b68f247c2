/*
 * A test's way to make a program fall behind its device: preloaded
 * (LD_PRELOAD) into qlsn, it holds up writes to regular files, so that the
 * thread that writes cannot give its frame buffers back in time and the
 * library drops frames while the device streams on.
 *
 *   QLSN_STALL_WRITES="AFTER_MS STALL_MS [COUNT [EVERY_MS]]"
 *
 * The first write to a regular file at least AFTER_MS after the program
 * started sleeps STALL_MS first; with COUNT, that many writes do so, the
 * next one at least EVERY_MS (default 1000) after the last. Writes to pipes,
 * sockets and terminals are never held up.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static int configured;
static long long afterMs, stallMs, count, everyMs = 1000;
static long long nextAt;  /* ms since start at which the next stall may come */
static struct timespec started;

static long long sinceStart(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - started.tv_sec) * 1000LL + (now.tv_nsec - started.tv_nsec) / 1000000LL;
}

__attribute__((constructor)) static void init(void) {
  clock_gettime(CLOCK_MONOTONIC, &started);
  const char *spec = getenv("QLSN_STALL_WRITES");
  count = 1;
  if (spec && sscanf(spec, "%lld %lld %lld %lld", &afterMs, &stallMs, &count, &everyMs) >= 2) {
    configured = 1;
    nextAt = afterMs;
  }
}

static void maybeStall(int fd) {
  struct stat st;
  long long wait = 0;
  if (!configured || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  pthread_mutex_lock(&mutex);
  const long long now = sinceStart();
  if (count > 0 && now >= nextAt) {
    --count;
    wait = stallMs;
    nextAt = now + stallMs + everyMs;
  }
  pthread_mutex_unlock(&mutex);
  if (wait > 0) {
    struct timespec t = {wait / 1000, (wait % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
  }
}

typedef ssize_t (*WriteFn)(int, const void *, size_t);
typedef ssize_t (*PwriteFn)(int, const void *, size_t, off_t);
typedef ssize_t (*WritevFn)(int, const struct iovec *, int);

ssize_t write(int fd, const void *buf, size_t n) {
  static WriteFn next;
  if (!next) next = (WriteFn)dlsym(RTLD_NEXT, "write");
  maybeStall(fd);
  return next(fd, buf, n);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t at) {
  static PwriteFn next;
  if (!next) next = (PwriteFn)dlsym(RTLD_NEXT, "pwrite");
  maybeStall(fd);
  return next(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off_t at) {
  static PwriteFn next;
  if (!next) next = (PwriteFn)dlsym(RTLD_NEXT, "pwrite64");
  maybeStall(fd);
  return next(fd, buf, n, at);
}

ssize_t writev(int fd, const struct iovec *iov, int n) {
  static WritevFn next;
  if (!next) next = (WritevFn)dlsym(RTLD_NEXT, "writev");
  maybeStall(fd);
  return next(fd, iov, n);
}
