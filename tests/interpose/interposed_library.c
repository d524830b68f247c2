/* Runs every exported function that reaches the transport, under a transport
 * preloaded in front of the linked one (transport_shim.c), and fails unless
 * the library called each QL_IO_ function through the preloaded one: the
 * library binds them through the dynamic linker, as any program would. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>

#include "QuelvorSN.h"

int main(void) {
  unsigned (*calls)(const char *) = (unsigned (*)(const char *))dlsym(RTLD_DEFAULT, "qlsn_shim_calls");
  if (!calls) {
    fprintf(stderr, "the transport shim is not loaded (LD_PRELOAD)\n");
    return 1;
  }
  uint32_t handle = 0;
  if (QL_SN_Open(&handle, "sim://demo", NULL) != QL_SN_OK) {
    fprintf(stderr, "QL_SN_Open failed\n");
    return 1;
  }
  int32_t channels = 0;
  uint32_t rc = QL_SN_GetProperty_i32(handle, QL_SN_EPK(0x0011, 0xFF, 0xFF), &channels, NULL);
  QL_SN_Close(handle);
  char list[4096];
  uint32_t size = sizeof list;
  QL_SN_EnumerateDevices("no-network-devices", list, &size);
  size = sizeof list;
  QL_SN_EnumerateInterfaces("", list, &size);
  if (rc != QL_SN_OK) {
    fprintf(stderr, "QL_SN_GetProperty_i32 failed: 0x%x\n", rc);
    return 1;
  }

  static const char *const names[] = {
      "QL_IO_GetLocatorInterfaceType", "QL_IO_Open", "QL_IO_Send", "QL_IO_Close",
      "QL_IO_GetVersion", "QL_IO_EnumerateDevices", "QL_IO_EnumerateInterfaces",
  };
  int failed = 0;
  for (unsigned i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (calls(names[i]) == 0) {
      fprintf(stderr, "%s was not called through the preloaded transport\n", names[i]);
      failed = 1;
    }
  }
  return failed;
}
