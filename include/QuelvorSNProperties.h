/*
 * Names for users of QuelvorSN: the device property codes, the library keys,
 * the status values devices answer with, and the sizes of the data types.
 * Header-only and plain C99; not part of the library's exports.
 *
 * A property key is code << 16 | index << 8 | subIndex (QL_SN_EPK). The
 * scope of a code says what its index bytes select:
 *
 *   QL_SN_SCOPE_DEVICE   the device as a whole: index and sub-index 0xFF
 *   QL_SN_SCOPE_CHANNEL  index = channel, sub-index 0xFF
 *   QL_SN_SCOPE_SOURCE   index = channel, sub-index = data source
 *   QL_SN_SCOPE_KEYED    the index bytes carry a parameter of their own
 *
 *   int32_t n = 0; uint32_t one = 1;
 *   QL_SN_GetProperty_i32(h, QL_SN_EPK(QL_SN_PROP_SOURCE_COUNT, ch, 0xFF), &n, &one);
 */
#ifndef QUELVOR_SN_PROPERTIES_H
#define QUELVOR_SN_PROPERTIES_H

#include "QuelvorSN.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QL_SN_SCOPE_DEVICE 0
#define QL_SN_SCOPE_CHANNEL 1
#define QL_SN_SCOPE_SOURCE 2
#define QL_SN_SCOPE_KEYED 3

/* Access as devices of the family serve it: "r" read-only, "w" write-only, "rw". */

/*
 * Device property codes: one table, X(name, code, scope, value type, access,
 * meaning). The enumerators below and QL_SN_PropertyName are generated from
 * it; the library, the simulator and the tools use these names.
 */
#define QL_SN_DEVICE_PROPERTIES(X)                                                                  \
  X(QL_SN_PROP_PROTOCOL_VERSION, 0x0000, QL_SN_SCOPE_DEVICE, QL_SN_DTYPE_INT32, "r",                \
    "protocol version, 4 values, least significant first")                                          \
  X(QL_SN_PROP_CHUNK_LIMIT, 0x0008, QL_SN_SCOPE_DEVICE, QL_SN_DTYPE_INT32, "r",                     \
    "largest data-object chunk the device accepts, in bytes")                                       \
  X(QL_SN_PROP_CHANNEL_COUNT, 0x0011, QL_SN_SCOPE_DEVICE, QL_SN_DTYPE_INT32, "r",                   \
    "number of channels")                                                                           \
  X(QL_SN_PROP_FRAMES_PER_PACKET, 0x0023, QL_SN_SCOPE_DEVICE, QL_SN_DTYPE_INT32, "rw",              \
    "largest frame count of one packed-frames stream packet")                                       \
  X(QL_SN_PROP_STREAM_START_INDEX, 0x0024, QL_SN_SCOPE_DEVICE, QL_SN_DTYPE_INT32, "rw",             \
    "index of the first frame of the next stream (the library writes 0 before each stream)")        \
  X(QL_SN_PROP_FRAME_RATE, 0x0025, QL_SN_SCOPE_DEVICE, QL_SN_DTYPE_FLOAT64, "rw",                   \
    "frame rate, frames per second")                                                                \
  X(QL_SN_PROP_STREAM_FRAME_LIMIT, 0x0026, QL_SN_SCOPE_DEVICE, QL_SN_DTYPE_INT32, "rw",             \
    "frames per stream: 0 unlimited, else the device ends the stream after that many")              \
  X(QL_SN_PROP_STREAM_END_STATUS, 0x0027, QL_SN_SCOPE_DEVICE, QL_SN_DTYPE_INT32, "rw",              \
    "status the device sends in a stream end it decides itself")                                    \
  X(QL_SN_PROP_STREAM_ARM, 0x0030, QL_SN_SCOPE_KEYED, QL_SN_DTYPE_INT32, "rw",                      \
    "key 0x00300001: arms the next stream of a device before protocol 1.2.0.0")                     \
  X(QL_SN_PROP_STREAMING, 0x0040, QL_SN_SCOPE_DEVICE, QL_SN_DTYPE_INT32, "rw",                      \
    "streaming on (non-zero, in the mode of QL_SN_PROP_STREAMING_MODE or 1) or off (0)")            \
  X(QL_SN_PROP_STREAMING_MODE, 0x0041, QL_SN_SCOPE_DEVICE, QL_SN_DTYPE_INT32, "rw",                 \
    "streaming mode used when streaming is switched on: 1 continuous, 2 full frames, 3 segmented")  \
  X(QL_SN_PROP_EVENT_TRIGGER, 0x0050, QL_SN_SCOPE_KEYED, QL_SN_DTYPE_INT32, "w",                    \
    "simulated devices: key 0x0050TTTT sends device event type TTTT with the written parameter")    \
  X(QL_SN_PROP_FAULT, 0x0FF0, QL_SN_SCOPE_DEVICE, QL_SN_DTYPE_STRING, "w",                          \
    "simulated devices: arms a fault, for instance \"drop-reply 3\"")                               \
  X(QL_SN_PROP_SOURCE_COUNT, 0x1001, QL_SN_SCOPE_CHANNEL, QL_SN_DTYPE_INT32, "r",                   \
    "number of data sources of the channel")                                                        \
  X(QL_SN_PROP_CHANNEL_NAME, 0x1002, QL_SN_SCOPE_CHANNEL, QL_SN_DTYPE_STRING, "r",                  \
    "name of the channel")                                                                          \
  X(QL_SN_PROP_IDENTITY3, 0x2001, QL_SN_SCOPE_SOURCE, QL_SN_DTYPE_INT32, "r",                       \
    "third identity value of the data source")                                                      \
  X(QL_SN_PROP_DATA_TYPE, 0x2002, QL_SN_SCOPE_SOURCE, QL_SN_DTYPE_INT32, "r",                       \
    "data type code of the values the device sends (QL_SN_DTYPE_)")                                 \
  X(QL_SN_PROP_SOURCE_NAME, 0x2003, QL_SN_SCOPE_SOURCE, QL_SN_DTYPE_STRING, "r",                    \
    "name of the data source")                                                                      \
  X(QL_SN_PROP_ENCODING, 0x2004, QL_SN_SCOPE_SOURCE, QL_SN_DTYPE_INT32, "rw",                       \
    "stream encoding: 0 full values, 2 only the low 16 bits of each value")                         \
  X(QL_SN_PROP_STREAMED, 0x2005, QL_SN_SCOPE_SOURCE, QL_SN_DTYPE_INT32, "rw",                       \
    "1 when the data source is streamed, else 0")                                                   \
  X(QL_SN_PROP_DECIMAL_EXPONENT, 0x2007, QL_SN_SCOPE_SOURCE, QL_SN_DTYPE_INT32, "r",                \
    "decimal exponent of the unit: value x 10^e")                                                   \
  X(QL_SN_PROP_BINARY_EXPONENT, 0x2008, QL_SN_SCOPE_SOURCE, QL_SN_DTYPE_INT32, "rw",                \
    "binary exponent of the scale: value x 2^b")                                                    \
  X(QL_SN_PROP_SOURCE_FLAG, 0x200A, QL_SN_SCOPE_SOURCE, QL_SN_DTYPE_INT32, "r",                     \
    "flag of the data source; the library reads 1 as set")                                          \
  X(QL_SN_PROP_IDENTITY1, 0x200B, QL_SN_SCOPE_SOURCE, QL_SN_DTYPE_INT32, "r",                       \
    "first identity value of the data source")                                                      \
  X(QL_SN_PROP_IDENTITY2, 0x200C, QL_SN_SCOPE_SOURCE, QL_SN_DTYPE_INT32, "r",                       \
    "second identity value of the data source")

/*
 * Library keys (codes 0xF000 and above): settings the library keeps itself;
 * they never reach the device. Same columns as the table above.
 */
#define QL_SN_LIBRARY_KEYS(X)                                                                       \
  X(QL_SN_KEY_OUTPUT_DATA_TYPE, 0xF000, QL_SN_SCOPE_SOURCE, QL_SN_DTYPE_INT32, "rw",                \
    "data type in which stream frames deliver the source's values")                                 \
  X(QL_SN_KEY_BUFFER_COUNT, 0xF001, QL_SN_SCOPE_DEVICE, QL_SN_DTYPE_INT32, "rw",                    \
    "number of frame buffers created when streaming starts (2..255, default 2)")                    \
  X(QL_SN_KEY_INTERLEAVED, 0xF002, QL_SN_SCOPE_DEVICE, QL_SN_DTYPE_INT32, "rw",                     \
    "buffer layout: 1 one block of whole frames (default), 0 one block per element")                \
  X(QL_SN_KEY_FRAMES_PER_BUFFER, 0xF003, QL_SN_SCOPE_DEVICE, QL_SN_DTYPE_INT32, "rw",               \
    "frames per buffer: 0 the device's frames per packet (default), else 32 or more")

/* Codes 0x7000 to 0x7FFF are free for user properties of any type on simulated devices. */
#define QL_SN_PROP_USER_FIRST 0x7000
#define QL_SN_PROP_USER_LAST 0x7FFF

#define QL_SN_PROPERTY_ENUMERATOR(name, code, scope, type, access, meaning) name = code,
enum QL_SN_PropertyCode {
  QL_SN_DEVICE_PROPERTIES(QL_SN_PROPERTY_ENUMERATOR) QL_SN_LIBRARY_KEYS(QL_SN_PROPERTY_ENUMERATOR)
      QL_SN_PROPERTY_CODE_END_
};
#undef QL_SN_PROPERTY_ENUMERATOR

/* The full key of QL_SN_PROP_STREAM_ARM, the one key of that code devices serve. */
#define QL_SN_KEY_STREAM_ARM 0x00300001u

/*
 * The one device event type the library interprets: the device ended
 * streaming on its own, and the library counts streaming as off from then
 * on. Every other device event type (0..0xFFFF) is the device's own.
 */
#define QL_SN_DEVICE_EVENT_STREAM_END 0x0001u

/*
 * Status values a device answers requests with (codes below 0x8000; the
 * library passes them to the caller as the result). One table,
 * X(name, value, meaning). Values that are also library result codes mean
 * the same when the library produces them.
 */
#define QL_SN_DEVICE_STATUSES(X)                                                                    \
  X(QL_SN_STATUS_OK, 0x0000, "success")                                                             \
  X(QL_SN_STATUS_MALFORMED, 0x0010, "request too short or inconsistent")                            \
  X(QL_SN_STATUS_UNKNOWN_PROPERTY, 0x0012, "unknown property, or not readable or writable")         \
  X(QL_SN_STATUS_BAD_VALUE, 0x0013, "value out of range, or the property is read-only")             \
  X(QL_SN_STATUS_BAD_CHANNEL, 0x0014, "no such channel")                                            \
  X(QL_SN_STATUS_BAD_SOURCE, 0x0015, "no such data source in the channel")                          \
  X(QL_SN_STATUS_WRONG_TYPE, 0x0016, "value of another data type than the property's")              \
  X(QL_SN_STATUS_UNKNOWN_REQUEST, 0x0019, "request the device does not serve")                      \
  X(QL_SN_STATUS_NO_STREAM_SOURCE, 0x0020, "no data source selected for streaming")                 \
  X(QL_SN_STATUS_STREAMING, 0x0021, "refused while a stream runs")                                  \
  X(QL_SN_STATUS_NO_OBJECT, 0x0030, "no data object of that name")                                  \
  X(QL_SN_STATUS_BAD_OBJECT_NAME, 0x0031, "data-object name not acceptable")                        \
  X(QL_SN_STATUS_NO_TRANSFER_SLOT, 0x0032, "too many data-object transfers open")                   \
  X(QL_SN_STATUS_BAD_OBJECT_HANDLE, 0x0033, "no open data-object transfer with that handle")        \
  X(QL_SN_STATUS_OBJECT_TOO_LARGE, 0x0034, "data object larger than the device stores")             \
  X(QL_SN_STATUS_OBJECT_SIZE_MISMATCH, 0x0035, "data-object bytes written differ from the size declared") \
  X(QL_SN_STATUS_STORAGE_ERROR, 0x0036, "the device could not store the data object")               \
  X(QL_SN_STATUS_CRC_REFUSED, 0x7FFD, "the device refused the CRC mode in the handshake")

#define QL_SN_STATUS_ENUMERATOR(name, value, meaning) name = value,
enum QL_SN_DeviceStatus { QL_SN_DEVICE_STATUSES(QL_SN_STATUS_ENUMERATOR) QL_SN_DEVICE_STATUS_END_ };
#undef QL_SN_STATUS_ENUMERATOR

/* Name of a device property code or library key ("QL_SN_PROP_CHANNEL_COUNT"), or NULL. */
static inline const char *QL_SN_PropertyName(uint32_t code) {
  switch (code) {
#define QL_SN_PROPERTY_NAME_CASE(name, c, scope, type, access, meaning) \
  case c:                                                               \
    return #name;
    QL_SN_DEVICE_PROPERTIES(QL_SN_PROPERTY_NAME_CASE)
    QL_SN_LIBRARY_KEYS(QL_SN_PROPERTY_NAME_CASE)
#undef QL_SN_PROPERTY_NAME_CASE
    default:
      return (const char *)0;
  }
}

/* Name of a device status ("QL_SN_STATUS_NO_OBJECT"), or NULL for a value not in the table. */
static inline const char *QL_SN_DeviceStatusName(uint32_t status) {
  switch (status) {
#define QL_SN_STATUS_NAME_CASE(name, value, meaning) \
  case value:                                        \
    return #name;
    QL_SN_DEVICE_STATUSES(QL_SN_STATUS_NAME_CASE)
#undef QL_SN_STATUS_NAME_CASE
    default:
      return (const char *)0;
  }
}

/* Meaning of a device status ("no data object of that name"), or NULL. */
static inline const char *QL_SN_DeviceStatusMeaning(uint32_t status) {
  switch (status) {
#define QL_SN_STATUS_MEANING_CASE(name, value, meaning) \
  case value:                                           \
    return meaning;
    QL_SN_DEVICE_STATUSES(QL_SN_STATUS_MEANING_CASE)
#undef QL_SN_STATUS_MEANING_CASE
    default:
      return (const char *)0;
  }
}

/*
 * Size in bytes of one value of a data type as a frame buffer holds it
 * (INT48/UINT48: 6 bytes, little-endian), or 0 for the string type and for
 * codes that name no type.
 */
static inline uint32_t QL_SN_DataTypeSize(int32_t type) {
  switch (type) {
    case QL_SN_DTYPE_INT8:
    case QL_SN_DTYPE_UINT8:
      return 1;
    case QL_SN_DTYPE_INT16:
    case QL_SN_DTYPE_UINT16:
      return 2;
    case QL_SN_DTYPE_INT32:
    case QL_SN_DTYPE_UINT32:
    case QL_SN_DTYPE_FLOAT32:
      return 4;
    case QL_SN_DTYPE_INT48:
    case QL_SN_DTYPE_UINT48:
      return 6;
    case QL_SN_DTYPE_INT64:
    case QL_SN_DTYPE_UINT64:
    case QL_SN_DTYPE_FLOAT64:
      return 8;
    default:
      return 0;
  }
}

/* Short name of a data type ("int32", "float64", "string"), or NULL. */
static inline const char *QL_SN_DataTypeName(int32_t type) {
  switch (type) {
    case QL_SN_DTYPE_INT8: return "int8";
    case QL_SN_DTYPE_UINT8: return "uint8";
    case QL_SN_DTYPE_INT16: return "int16";
    case QL_SN_DTYPE_UINT16: return "uint16";
    case QL_SN_DTYPE_INT32: return "int32";
    case QL_SN_DTYPE_UINT32: return "uint32";
    case QL_SN_DTYPE_INT48: return "int48";
    case QL_SN_DTYPE_UINT48: return "uint48";
    case QL_SN_DTYPE_INT64: return "int64";
    case QL_SN_DTYPE_UINT64: return "uint64";
    case QL_SN_DTYPE_FLOAT32: return "float32";
    case QL_SN_DTYPE_FLOAT64: return "float64";
    case QL_SN_DTYPE_STRING: return "string";
    default: return (const char *)0;
  }
}

/*
 * Reading a frame buffer (QL_SN_DataBuffer from QL_SN_AcquireBuffer):
 *
 * - Each frame element (QL_SN_GetFrameElementDataSource names its channel and
 *   source) is delivered in its output data type (library key
 *   QL_SN_KEY_OUTPUT_DATA_TYPE), QL_SN_DataTypeSize bytes, little-endian.
 * - flags has QL_SN_BUFFER_INTERLEAVED: data[0] holds numFrames whole frames,
 *   each the elements in element order, packed without padding; the frame
 *   size is the sum of the element sizes.
 * - Otherwise data[i] holds numFrames values of element i, back to back.
 */

#ifdef __cplusplus
}
#endif

#endif /* QUELVOR_SN_PROPERTIES_H */
