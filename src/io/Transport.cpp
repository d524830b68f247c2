/*
 * Fills one shared table, positionally: the entries must keep the order of Transport's members.
 */
#include "io/Transport.h"

namespace qlsn {

const Transport &linkedTransport() {
  static const Transport linked{
      QL_IO_GetLocatorInterfaceType, QL_IO_Open, QL_IO_Send, QL_IO_Close,
      QL_IO_GetVersion, QL_IO_EnumerateDevices, QL_IO_EnumerateInterfaces,
  };
  return linked;
}

}  // namespace qlsn
