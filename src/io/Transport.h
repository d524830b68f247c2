// The transport functions the library calls, as one table. Every device
// takes one when it is created, and listing devices and interfaces uses one
// too; by default it is the linked transport, whose entries are the QL_IO_
// functions themselves, bound by the dynamic linker like any other call of
// the library (so a transport library found through LD_LIBRARY_PATH or put
// in front with LD_PRELOAD serves them). Component tests give a device a
// table of their own, for instance a fake that answers inside send().
#pragma once

#include <cstdint>

#include "QuelvorIO.h"

namespace qlsn {

struct Transport {
  int32_t (*getLocatorInterfaceType)(uint32_t *interfaceType, const char *locator);
  int32_t (*open)(uint32_t *handle, const char *locator, const char *options, void *context,
                  QL_IO_ReceiveCallback onReceive, QL_IO_LinkCallback onLink);
  int32_t (*send)(uint32_t handle, const void *bytes, uint64_t count);
  int32_t (*close)(uint32_t handle, uint32_t closeFlag);
  int32_t (*getVersion)(uint32_t *major, uint32_t *minor, uint32_t *patch);
  int32_t (*enumerateDevices)(uint32_t selector, const char *options, char *buffer, uint32_t *ioSize);
  int32_t (*enumerateInterfaces)(const char *options, char *buffer, uint32_t *ioSize);
};

// The QL_IO_ functions of the transport library the process has loaded.
const Transport &linkedTransport();

}  // namespace qlsn
