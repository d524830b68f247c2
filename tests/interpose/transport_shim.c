/* A transport put in front of the linked one with LD_PRELOAD: each QL_IO_
 * function counts its calls and hands them on to the next definition, the
 * transport library's. The counts are read with qlsn_shim_calls(). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "QuelvorIO.h"

enum { kGetLocatorInterfaceType, kOpen, kSend, kClose, kGetVersion, kEnumerateDevices, kEnumerateInterfaces, kCount };
static const char *const names[kCount] = {
    "QL_IO_GetLocatorInterfaceType", "QL_IO_Open", "QL_IO_Send", "QL_IO_Close",
    "QL_IO_GetVersion", "QL_IO_EnumerateDevices", "QL_IO_EnumerateInterfaces",
};
static atomic_uint calls[kCount];

static void *next(int which) {
  atomic_fetch_add(&calls[which], 1u);
  void *f = dlsym(RTLD_NEXT, names[which]);
  if (!f) abort();
  return f;
}

__attribute__((visibility("default"))) unsigned qlsn_shim_calls(const char *name) {
  for (int i = 0; i < kCount; ++i)
    if (strcmp(names[i], name) == 0) return atomic_load(&calls[i]);
  return 0;
}

int32_t QL_IO_GetLocatorInterfaceType(uint32_t *interfaceType, const char *locator) {
  return ((int32_t(*)(uint32_t *, const char *))next(kGetLocatorInterfaceType))(interfaceType, locator);
}
int32_t QL_IO_Open(uint32_t *handle, const char *locator, const char *options, void *context,
                   QL_IO_ReceiveCallback onReceive, QL_IO_LinkCallback onLink) {
  return ((int32_t(*)(uint32_t *, const char *, const char *, void *, QL_IO_ReceiveCallback, QL_IO_LinkCallback))next(
      kOpen))(handle, locator, options, context, onReceive, onLink);
}
int32_t QL_IO_Send(uint32_t handle, const void *bytes, uint64_t count) {
  return ((int32_t(*)(uint32_t, const void *, uint64_t))next(kSend))(handle, bytes, count);
}
int32_t QL_IO_Close(uint32_t handle, uint32_t closeFlag) {
  return ((int32_t(*)(uint32_t, uint32_t))next(kClose))(handle, closeFlag);
}
int32_t QL_IO_GetVersion(uint32_t *major, uint32_t *minor, uint32_t *patch) {
  return ((int32_t(*)(uint32_t *, uint32_t *, uint32_t *))next(kGetVersion))(major, minor, patch);
}
int32_t QL_IO_EnumerateDevices(uint32_t selector, const char *options, char *buffer, uint32_t *ioSize) {
  return ((int32_t(*)(uint32_t, const char *, char *, uint32_t *))next(kEnumerateDevices))(selector, options, buffer,
                                                                                            ioSize);
}
int32_t QL_IO_EnumerateInterfaces(const char *options, char *buffer, uint32_t *ioSize) {
  return ((int32_t(*)(const char *, char *, uint32_t *))next(kEnumerateInterfaces))(options, buffer, ioSize);
}
