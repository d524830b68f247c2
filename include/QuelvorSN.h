/*
 * QuelvorSN: device library for the Quelvor family of multi-channel measuring
 * devices.
 *
 * Plain C (C99), usable from C and C++. Every function except
 * QL_SN_GetFullVersionString and QL_SN_EPK returns a result code: 0 for
 * success, a QL_SN_ERROR_ value, or a status code sent by the device (values
 * below 0x8000 not listed here are the device's own). Outputs are written only
 * on success unless a function says otherwise. Every function may be called
 * from any thread; functions taking a handle return QL_SN_ERROR_INVALID_HANDLE
 * for a handle that names no open device and then touch no output.
 * Timeouts are in milliseconds; 0xFFFFFFFF means no limit.
 */
#ifndef QUELVOR_SN_H
#define QUELVOR_SN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The result codes: one table, X(name, value, meaning). The enumerators below
 * and the name helper in QuelvorSNResult.h are generated from it.
 */
#define QL_SN_RESULT_CODES(X)                                                                    \
  X(QL_SN_OK, 0x0000, "Success.")                                                                \
  X(QL_SN_ERROR_TIMEOUT, 0x0004, "A wait ran out: no free request slot, no reply, no handshake " \
    "reply, or no event before the timeout.")                                                    \
  X(QL_SN_ERROR_PROTOCOL_VERSION, 0x0005, "The device's protocol version is above 1.2.0.0.")     \
  X(QL_SN_ERROR_PROTOCOL, 0x0010, "Malformed or inconsistent data from the device.")             \
  X(QL_SN_ERROR_STREAM_PACKET, 0x0011, "A stream packet holds fewer bytes than its frames need.") \
  X(QL_SN_ERROR_INVALID_KEY, 0x0012, "The property key cannot be used with this operation.")     \
  X(QL_SN_ERROR_INVALID_VALUE, 0x0013, "An argument or value is not acceptable.")                \
  X(QL_SN_ERROR_INVALID_CHANNEL, 0x0014, "Channel index out of range.")                          \
  X(QL_SN_ERROR_INVALID_DATA_SOURCE, 0x0015, "Data source index out of range within its channel.") \
  X(QL_SN_ERROR_WRONG_DATA_TYPE, 0x0016, "The device answered with another data type, or the "   \
    "requested conversion is not allowed.")                                                      \
  X(QL_SN_ERROR_NO_STREAM_SOURCE, 0x0020, "Streaming was requested with no data source selected.") \
  X(QL_SN_ERROR_STREAMING_ACTIVE, 0x0021, "Refused because a streaming mode is active or a "     \
    "stream is running.")                                                                        \
  X(QL_SN_ERROR_CRC_REFUSED, 0x7FFD, "The device refused the CRC mode in the handshake.")        \
  X(QL_SN_ERROR_OTHER, 0x7FFF, "A failure without a more specific code.")                        \
  X(QL_SN_ERROR_NO_FREE_HANDLE, 0xF000, "All 128 device handles are in use.")                    \
  X(QL_SN_ERROR_INVALID_LOCATOR, 0xF001, "The transport library refused the locator.")           \
  X(QL_SN_ERROR_OPEN_FAILED, 0xF002, "Opening or initialising the device failed.")               \
  X(QL_SN_ERROR_NOT_OPEN, 0xF003, "The device is not open.")                                     \
  X(QL_SN_ERROR_COMMUNICATION, 0xF004, "The transport failed to send, or the connection was "    \
    "lost.")                                                                                     \
  X(QL_SN_ERROR_BUFFER_TOO_SMALL, 0xF006, "The caller's array or buffer is too small, or a "     \
    "required pointer is missing.")                                                              \
  X(QL_SN_ERROR_INVALID_HANDLE, 0xF007, "The handle names no device.")                           \
  X(QL_SN_ERROR_INVALID_BUFFER_ID, 0xF009, "No frame buffer with this id is available for the "  \
    "operation.")                                                                                \
  X(QL_SN_ERROR_STREAM_SEQUENCE, 0xF00A, "A stream packet arrived out of order and was dropped.") \
  X(QL_SN_ERROR_BUFFER_OVERFLOW, 0xF00B, "No free frame buffer in time; frames were dropped.")   \
  X(QL_SN_ERROR_BUFFER_NOT_ACQUIRED, 0xF00D, "The frame buffer is not acquired.")                \
  X(QL_SN_ERROR_UNEXPECTED_REPLY, 0xF00F, "The device answered with an unexpected reply.")       \
  X(QL_SN_ERROR_CANCELED, 0xF010, "The wait was cancelled, or the connection closed.")           \
  X(QL_SN_ERROR_BUFFER_LAYOUT, 0xF012, "The copy request does not match the buffer layout.")     \
  X(QL_SN_ERROR_NOT_SUPPORTED, 0xF013, "The transport library does not support the operation.")  \
  X(QL_SN_ERROR_BUSY, 0xF014, "A data-object read is already in progress on the device.")

#define QL_SN_RESULT_ENUMERATOR(name, value, meaning) name = value,
enum QL_SN_ResultCode { QL_SN_RESULT_CODES(QL_SN_RESULT_ENUMERATOR) QL_SN_RESULT_CODE_END_ };
#undef QL_SN_RESULT_ENUMERATOR

/* Data type codes: one byte on the wire, an int32 in properties. */
enum QL_SN_DataType {
  QL_SN_DTYPE_INT8 = 0,
  QL_SN_DTYPE_UINT8 = 1,
  QL_SN_DTYPE_INT16 = 2,
  QL_SN_DTYPE_UINT16 = 3,
  QL_SN_DTYPE_INT32 = 6,
  QL_SN_DTYPE_UINT32 = 7,
  QL_SN_DTYPE_INT48 = 10,
  QL_SN_DTYPE_UINT48 = 11,
  QL_SN_DTYPE_INT64 = 14,
  QL_SN_DTYPE_UINT64 = 15,
  QL_SN_DTYPE_FLOAT32 = 16,
  QL_SN_DTYPE_FLOAT64 = 17,
  QL_SN_DTYPE_STRING = 18
};

/*
 * Event types. Device events carry the device's own 16-bit type (0..0xFFFF);
 * the library's own types are these.
 */
#define QL_SN_EVENT_BUFFER_READY 0xF000u     /* parameter: id of the ready frame buffer */
#define QL_SN_EVENT_STREAMING_STOPPED 0xF001u /* parameter: 0 or the device's stream-end status */
#define QL_SN_EVENT_ERROR 0xF0FFu             /* parameter: a result code */

/* Frame buffer flags (QL_SN_DataBuffer.flags). */
#define QL_SN_BUFFER_FIRST_FRAME 0x01u    /* holds the first full frame of a stream or segment */
#define QL_SN_BUFFER_STREAM_END 0x02u     /* the stream's last buffer; may be partly filled */
#define QL_SN_BUFFER_SEGMENT_END 0x04u    /* handed over at a segment end; may be partly filled */
#define QL_SN_BUFFER_INTERLEAVED 0x10u    /* one block of whole frames, else one block per element */
#define QL_SN_BUFFER_DATA_LOST 0x20u      /* frames were dropped for want of a free buffer */
#define QL_SN_BUFFER_PACKED_INVALID 0x40u /* 16-bit packed values may be wrong after a loss */

/* An event as delivered by QL_SN_WaitForEvent (28 bytes, reserved bytes zero). */
typedef struct QL_SN_Event {
  uint32_t type;
  int32_t parameter;
  uint8_t reserved[20];
} QL_SN_Event;

/*
 * A frame buffer, read in place between QL_SN_AcquireBuffer and
 * QL_SN_ReleaseBuffer. data[0] is the one block of whole frames when flags has
 * QL_SN_BUFFER_INTERLEAVED; otherwise data[i] is the block of frame element i.
 * Only the first numFrames frames are valid.
 */
typedef struct QL_SN_DataBuffer {
  uint32_t bufferId;
  uint32_t reserved;
  uint32_t numElements;
  uint32_t numFrames;
  uint32_t flags;
  uint8_t **data;
} QL_SN_DataBuffer;

/* ---- Discovery ---------------------------------------------------------- */

/*
 * Lists reachable devices into `buffer` (layout defined by the transport
 * library: one device a line). *ioSize is the buffer size in, the size used
 * out. Options: "no-network-devices" leaves network devices out,
 * "extended-format" asks for interface and description beside each locator.
 * Returns 0; QL_SN_ERROR_BUFFER_TOO_SMALL (also for a null ioSize);
 * QL_SN_ERROR_NOT_SUPPORTED for a transport older than 2.x; QL_SN_ERROR_OTHER.
 */
uint32_t QL_SN_EnumerateDevices(const char *options, char *buffer, uint32_t *ioSize);

/*
 * Lists the transport's interfaces into `buffer` (one a line).
 * Returns 0, QL_SN_ERROR_BUFFER_TOO_SMALL, QL_SN_ERROR_NOT_SUPPORTED or QL_SN_ERROR_OTHER.
 */
uint32_t QL_SN_EnumerateInterfaces(const char *options, char *buffer, uint32_t *ioSize);

/* ---- Connection --------------------------------------------------------- */

/*
 * Opens the device named by `locator` ("sim://demo", "tcp://127.0.0.1:7000").
 * Output: *handle (set to 0 first, the new handle 0..127 on success).
 * Options: passed to the transport, one "word" or "word argument" a line;
 * "enable-crc-check" asks for CRC-protected frames, "no-crc-check" for none
 * (the default).
 *
 * The open reads the device's model one request at a time (8 requests per
 * data source), each waiting up to 2 s for its answer. The whole open, from
 * this call to the last answer, is bounded: "open-timeout MS" (1 to
 * 4294967295 ms; 4294967295 means no bound) sets the bound, by default
 * 1800000 ms (30 minutes, enough for 255 channels of 255 sources answering
 * in 3.4 ms a request on average). A wait still running when the bound
 * passes ends then; the open returns QL_SN_ERROR_TIMEOUT with the connection
 * closed again. Connecting itself is bounded by the transport (for TCP its
 * "connect-timeout") and counts toward the bound.
 *
 * Returns 0; QL_SN_ERROR_INVALID_LOCATOR; QL_SN_ERROR_OPEN_FAILED;
 * QL_SN_ERROR_TIMEOUT (no handshake reply, or the open's bound passed);
 * QL_SN_ERROR_PROTOCOL_VERSION; QL_SN_ERROR_CRC_REFUSED;
 * QL_SN_ERROR_NO_FREE_HANDLE; QL_SN_ERROR_INVALID_VALUE (options refused by
 * the transport, or an "open-timeout" line without a usable number);
 * QL_SN_ERROR_COMMUNICATION (the connection failed or was lost while
 * opening); QL_SN_ERROR_BUFFER_TOO_SMALL (null handle).
 */
uint32_t QL_SN_Open(uint32_t *handle, const char *locator, const char *options);

/*
 * Closes a handle: the handle is invalid at once, waits on it return
 * QL_SN_ERROR_CANCELED, a data-object read or write on it ends before its
 * next chunk (QL_SN_ERROR_CANCELED, after the transfer end), and the
 * connection is closed (streaming switched off first, waiting up to 5 s for
 * the device's answer) when the last call using the device returns. Buffers
 * still acquired stay valid (see QL_SN_AcquireBuffer).
 * Returns 0 or QL_SN_ERROR_INVALID_HANDLE.
 */
uint32_t QL_SN_Close(uint32_t handle);

/*
 * Makes every QL_SN_WaitForEvent in progress on the device return
 * QL_SN_ERROR_CANCELED, and ends a data-object read or write in progress
 * before its next chunk with QL_SN_ERROR_CANCELED (after the transfer end).
 * Waits and transfers that start after the call are not affected.
 * Returns 0, QL_SN_ERROR_NOT_OPEN or QL_SN_ERROR_INVALID_HANDLE.
 */
uint32_t QL_SN_Cancel(uint32_t handle);

/* The library's full version text, "2.0.8.62182"; a constant, never freed. */
const char *QL_SN_GetFullVersionString(void);

/* ---- Properties --------------------------------------------------------- */

/*
 * Composes a property key: code in bits 31..16, index (channel) in 15..8,
 * sub-index (data source) in 7..0; surplus high bits of each part are dropped.
 * Codes 0xF000 and above are the library's own keys.
 */
uint32_t QL_SN_EPK(uint32_t code, uint32_t index, uint32_t subIndex);

/*
 * Reads a property as an array of values. `values` has room for *ioArraySize
 * values (one when ioArraySize is null); on success *ioArraySize is the number
 * of values written. Returns 0; QL_SN_ERROR_BUFFER_TOO_SMALL (more values than
 * room, or a null `values`); QL_SN_ERROR_WRONG_DATA_TYPE (the device holds
 * another type); QL_SN_ERROR_INVALID_KEY; QL_SN_ERROR_UNEXPECTED_REPLY;
 * QL_SN_ERROR_TIMEOUT; QL_SN_ERROR_COMMUNICATION; or the device's status.
 * The int32 variant also answers the library keys (0xF000 output data type of
 * a source, 0xF001 buffer count, 0xF002 interleaved layout, 0xF003 frames per
 * buffer) and, while open, the device model keys without asking the device.
 */
uint32_t QL_SN_GetProperty_i32(uint32_t handle, uint32_t key, int32_t *values, uint32_t *ioArraySize);
uint32_t QL_SN_GetProperty_i64(uint32_t handle, uint32_t key, int64_t *values, uint32_t *ioArraySize);
uint32_t QL_SN_GetProperty_f32(uint32_t handle, uint32_t key, float *values, uint32_t *ioArraySize);
uint32_t QL_SN_GetProperty_f64(uint32_t handle, uint32_t key, double *values, uint32_t *ioArraySize);

/*
 * Reads a string property (at most 63 characters). `value` has room for
 * *ioArraySize bytes; on success it holds the string and its NUL, and
 * *ioArraySize the string length. A 64-byte buffer is always enough.
 * Returns as the numeric getters; QL_SN_ERROR_BUFFER_TOO_SMALL also for a
 * null `value` or `ioArraySize`.
 */
uint32_t QL_SN_GetProperty_s(uint32_t handle, uint32_t key, char *value, uint32_t *ioArraySize);

/*
 * Writes a property. Returns 0; QL_SN_ERROR_NOT_OPEN; QL_SN_ERROR_INVALID_KEY;
 * QL_SN_ERROR_INVALID_VALUE (a string over 63 characters or null, a library
 * key value out of range); QL_SN_ERROR_STREAMING_ACTIVE; QL_SN_ERROR_OTHER (the
 * device took the value but the library could not follow it);
 * QL_SN_ERROR_TIMEOUT; QL_SN_ERROR_COMMUNICATION; or the device's status.
 * The int32 variant also writes the library keys 0xF000 to 0xF003.
 */
uint32_t QL_SN_SetProperty_i32(uint32_t handle, uint32_t key, int32_t value);
uint32_t QL_SN_SetProperty_i64(uint32_t handle, uint32_t key, int64_t value);
uint32_t QL_SN_SetProperty_f32(uint32_t handle, uint32_t key, float value);
uint32_t QL_SN_SetProperty_f64(uint32_t handle, uint32_t key, double value);
uint32_t QL_SN_SetProperty_s(uint32_t handle, uint32_t key, const char *value);

/* ---- Data sources and single values ------------------------------------- */

/*
 * Finds the first data source (channel order, then source order) with the
 * three identity values. Outputs: *channelIndex, *dataSourceIndex.
 * Returns 0, QL_SN_ERROR_INVALID_VALUE (no match), QL_SN_ERROR_NOT_OPEN,
 * QL_SN_ERROR_BUFFER_TOO_SMALL (null output).
 */
uint32_t QL_SN_GetDataSource(uint32_t handle, int32_t identity1, int32_t identity2, int32_t identity3,
                             uint32_t *channelIndex, uint32_t *dataSourceIndex);

/*
 * Reads the present value of one data source from the device: unscaled as a
 * signed 64-bit integer (floats truncated toward zero), or scaled to its unit
 * as a double. Returns 0; QL_SN_ERROR_INVALID_CHANNEL;
 * QL_SN_ERROR_INVALID_DATA_SOURCE; QL_SN_ERROR_WRONG_DATA_TYPE;
 * QL_SN_ERROR_PROTOCOL (malformed reply); QL_SN_ERROR_TIMEOUT; the device's
 * status (a status of 0 writes no value); QL_SN_ERROR_NOT_OPEN;
 * QL_SN_ERROR_BUFFER_TOO_SMALL (null value, refused before any request).
 */
uint32_t QL_SN_GetValue_i64(uint32_t handle, uint32_t channelIndex, uint32_t dataSourceIndex, int64_t *value);
uint32_t QL_SN_GetValue_f64(uint32_t handle, uint32_t channelIndex, uint32_t dataSourceIndex, double *value);

/* ---- Streaming ---------------------------------------------------------- */

/*
 * Deselects every data source for streaming (on the device and in the
 * library). Returns 0; QL_SN_ERROR_STREAMING_ACTIVE; QL_SN_ERROR_OPEN_FAILED
 * (the device did not answer); QL_SN_ERROR_NOT_OPEN; or the device's status.
 */
uint32_t QL_SN_ResetStreamingConfiguration(uint32_t handle);

/*
 * Sets the streaming mode: 0 stops streaming, 1..3 start it (the device's
 * modes). Starting prepares the frame layout and a fresh pool of frame buffers
 * (ids 0..count-1); buffers then arrive as QL_SN_EVENT_BUFFER_READY events.
 * Select sources first with property 0x2005 (QL_SN_EPK(0x2005, ch, src) = 1).
 * Returns 0; QL_SN_ERROR_INVALID_VALUE (mode 4 or more);
 * QL_SN_ERROR_NO_STREAM_SOURCE; QL_SN_ERROR_WRONG_DATA_TYPE (a selected
 * source's values have no fixed size: a string, or a type code that names
 * no type; refused before anything is sent); QL_SN_ERROR_STREAMING_ACTIVE;
 * QL_SN_ERROR_NOT_OPEN; QL_SN_ERROR_TIMEOUT; or the device's status.
 */
uint32_t QL_SN_SetStreamingMode(uint32_t handle, uint32_t mode);

/*
 * Takes a ready buffer (announced by a buffer-ready event). Output: *buffer,
 * valid until QL_SN_ReleaseBuffer or the next stream start (preparing a new
 * stream frees the old pool). QL_SN_Close does not free it: a buffer still
 * acquired when its handle is closed, or acquired by a call that returns
 * while QL_SN_Close runs on another thread, stays valid until the process
 * ends (it can no longer be released; release buffers before closing to
 * give their memory back). So a 0 from this call always comes with memory
 * that can be read.
 * Returns 0; QL_SN_ERROR_INVALID_BUFFER_ID (no ready buffer with this id);
 * QL_SN_ERROR_NOT_OPEN; QL_SN_ERROR_BUFFER_TOO_SMALL (null output).
 */
uint32_t QL_SN_AcquireBuffer(uint32_t handle, uint32_t bufferId, QL_SN_DataBuffer **buffer);

/*
 * Gives an acquired buffer back for refilling. Returns 0;
 * QL_SN_ERROR_INVALID_BUFFER_ID; QL_SN_ERROR_BUFFER_NOT_ACQUIRED; QL_SN_ERROR_NOT_OPEN.
 */
uint32_t QL_SN_ReleaseBuffer(uint32_t handle, uint32_t bufferId);

/*
 * Outputs of an acquired buffer: *reserved (0), *numElements, *numFrames,
 * *flags. Returns 0; QL_SN_ERROR_INVALID_BUFFER_ID;
 * QL_SN_ERROR_BUFFER_NOT_ACQUIRED; QL_SN_ERROR_NOT_OPEN; QL_SN_ERROR_BUFFER_TOO_SMALL.
 */
uint32_t QL_SN_GetBufferInfo(uint32_t handle, uint32_t bufferId, uint32_t *reserved, uint32_t *numElements,
                             uint32_t *numFrames, uint32_t *flags);

/*
 * Frame element index of a streamed (channel, source). Output: *elementIndex.
 * Returns 0 or QL_SN_ERROR_INVALID_VALUE (not streamed).
 */
uint32_t QL_SN_GetFrameElementIndex(uint32_t handle, uint32_t channelIndex, uint32_t sourceIndex,
                                    uint32_t *elementIndex);

/*
 * Channel and source of a frame element. Outputs: *channelIndex, *sourceIndex.
 * Returns 0 or QL_SN_ERROR_INVALID_VALUE (index out of range).
 */
uint32_t QL_SN_GetFrameElementDataSource(uint32_t handle, uint32_t elementIndex, uint32_t *channelIndex,
                                         uint32_t *sourceIndex);

/*
 * Copies the valid frames of an acquired buffer: the whole interleaved block
 * (elementIndex 0xFFFFFFFF) or one element's block of a per-element buffer.
 * Returns 0; QL_SN_ERROR_BUFFER_LAYOUT (request does not match the layout);
 * QL_SN_ERROR_INVALID_VALUE (element index); QL_SN_ERROR_BUFFER_TOO_SMALL;
 * QL_SN_ERROR_INVALID_BUFFER_ID; QL_SN_ERROR_BUFFER_NOT_ACQUIRED; QL_SN_ERROR_NOT_OPEN.
 */
uint32_t QL_SN_CopyBuffer(uint32_t handle, uint32_t bufferId, uint32_t elementIndex, void *destination,
                          uint32_t size);

/* ---- Events ------------------------------------------------------------- */

/*
 * Waits up to `timeout` ms for the device's next event. Output: *event.
 * An error event at the head of the queue is consumed and returned as the
 * result code (e.g. QL_SN_ERROR_COMMUNICATION after a lost connection),
 * leaving *event untouched. Returns 0; QL_SN_ERROR_TIMEOUT;
 * QL_SN_ERROR_CANCELED; QL_SN_ERROR_NOT_OPEN; QL_SN_ERROR_BUFFER_TOO_SMALL
 * (null event); or an error event's code.
 *
 * The queue holds at most 4096 events; 256 of them are kept for buffer-ready
 * events, so an application that takes each buffer's event before acquiring
 * it never misses one. Events that find no room are dropped, and one error
 * event QL_SN_ERROR_EVENTS_LOST (0xF00C, named in QuelvorSNResult.h) stands where they would have been. A buffer
 * whose ready event was dropped is still acquired by its id. The error of a
 * lost connection is always queued.
 */
uint32_t QL_SN_WaitForEvent(uint32_t handle, QL_SN_Event *event, uint32_t timeout);

/* ---- Data objects ------------------------------------------------------- */

/*
 * Reads the named object (name at most 63 characters) into `data`. *size is
 * the capacity in, the object's full length out (also with
 * QL_SN_ERROR_BUFFER_TOO_SMALL, when the object did not fit). A device that
 * ends the read with status 0 instead of the object's end gives 0 and the
 * length read until then (0 when it answers the start so).
 * Returns 0; QL_SN_ERROR_BUFFER_TOO_SMALL; QL_SN_ERROR_BUSY (a read is
 * running); QL_SN_ERROR_INVALID_VALUE (name); QL_SN_ERROR_NOT_OPEN;
 * QL_SN_ERROR_TIMEOUT; QL_SN_ERROR_CANCELED (QL_SN_Cancel or QL_SN_Close
 * during the read); QL_SN_ERROR_COMMUNICATION (connection lost); or the
 * device's status.
 */
uint32_t QL_SN_ReadDataObject(uint32_t handle, const char *name, void *data, uint64_t *size);

/*
 * Writes `size` bytes from `data` as the named object. Returns 0;
 * QL_SN_ERROR_BUSY; QL_SN_ERROR_INVALID_VALUE (name, or null data with a
 * non-zero size); QL_SN_ERROR_PROTOCOL; QL_SN_ERROR_NOT_OPEN;
 * QL_SN_ERROR_TIMEOUT; QL_SN_ERROR_CANCELED (QL_SN_Cancel or QL_SN_Close
 * during the write); QL_SN_ERROR_COMMUNICATION (connection lost); or the
 * device's status.
 */
uint32_t QL_SN_WriteDataObject(uint32_t handle, const char *name, const void *data, uint64_t size);

#ifdef __cplusplus
}
#endif

#endif /* QUELVOR_SN_H */
