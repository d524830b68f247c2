/*
 * QuelvorIO: the transport interface of the Quelvor device library.
 *
 * A transport library opens byte-stream connections to devices named by a
 * locator text, sends byte blocks on them and hands received bytes and
 * connection failures to two callbacks of its user. Any library exporting
 * these functions with these semantics can take the place of the one that
 * ships with QuelvorSN.
 *
 * Plain C (C99), usable from C and C++.
 */
#ifndef QUELVOR_IO_H
#define QUELVOR_IO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status values. Every function returns 0 on success. */
#define QL_IO_OK 0
#define QL_IO_ERROR_BAD_LOCATOR 2      /* locator not understood */
#define QL_IO_ERROR_NOT_FOUND 3        /* device not found or connection refused */
#define QL_IO_ERROR_BAD_OPTIONS 4      /* option text not understood */
#define QL_IO_ERROR_NOT_OPEN 5         /* send or close on a handle that is not open */
#define QL_IO_ERROR_BUFFER_TOO_SMALL 12 /* caller's buffer too small; size written back */
#define QL_IO_ERROR_NOT_SUPPORTED 14   /* operation not supported */

/* Interface types reported by QL_IO_GetLocatorInterfaceType. */
#define QL_IO_IFACE_USB 1
#define QL_IO_IFACE_NETWORK 2
#define QL_IO_IFACE_SIMULATED 3

/*
 * Receive callback: consecutive pieces of the device's byte stream, in order,
 * of any size including zero. Called on a transport thread, never for one
 * connection from two threads at once, and never after QL_IO_Close for the
 * connection has returned (unless QL_IO_Close was called from inside this
 * very callback).
 */
typedef void (*QL_IO_ReceiveCallback)(void *context, const uint8_t *bytes, uint64_t count);

/*
 * Link callback: state non-zero means the connection failed (peer closed,
 * reset, I/O error). Fired at most once per connection, on a transport
 * thread, with the same guarantees as the receive callback. The callback may
 * call QL_IO_Close for its own connection.
 */
typedef void (*QL_IO_LinkCallback)(void *context, int32_t state);

/*
 * Classifies a locator without opening anything.
 * Output: *interfaceType = QL_IO_IFACE_USB ("usb:..."), QL_IO_IFACE_NETWORK
 * ("tcp://HOST:PORT") or QL_IO_IFACE_SIMULATED ("sim://PROFILE").
 * Returns 0, or 2 for a locator of no known form.
 */
int32_t QL_IO_GetLocatorInterfaceType(uint32_t *interfaceType, const char *locator);

/*
 * Opens a connection. Output: *handle, a non-zero connection handle.
 * `context` is passed back as the first argument of both callbacks.
 * Returns 0; 2 locator not understood; 3 device not found or connection
 * refused (also for USB locators: no USB backend yet); 4 option text not
 * understood.
 */
int32_t QL_IO_Open(uint32_t *handle, const char *locator, const char *options, void *context,
                   QL_IO_ReceiveCallback onReceive, QL_IO_LinkCallback onLink);

/*
 * Sends `count` bytes. Concurrent calls on one connection never interleave
 * their bytes. May be called from inside a callback.
 * Returns 0, or 5 when the connection is not open (closed or failed).
 */
int32_t QL_IO_Send(uint32_t handle, const void *bytes, uint64_t count);

/*
 * Closes a connection. When it returns, no callback for the connection is
 * running or will run, except the callback that called it. `closeFlag` 1 asks
 * for an orderly shutdown of the peer connection, 0 for a plain release.
 * Returns 0, or 5 for a handle that is not open.
 */
int32_t QL_IO_Close(uint32_t handle, uint32_t closeFlag);

/* Version of this transport library. Returns 0. */
int32_t QL_IO_GetVersion(uint32_t *major, uint32_t *minor, uint32_t *patch);

/*
 * Lists reachable devices into `buffer` as NUL-terminated text, one device a
 * line. `*ioSize` is the buffer's size on entry and the bytes written
 * (terminator included) on return; with status 12 it is the size needed.
 * `selector` is reserved (the device library passes 9999). The search text
 * `options` is a sequence of lines, each "word" or "word argument"; the words
 * are documented with the implementation. Returns 0 or 12.
 */
int32_t QL_IO_EnumerateDevices(uint32_t selector, const char *options, char *buffer, uint32_t *ioSize);

/*
 * Lists the transport's interfaces ("usb", "network", "sim"), one a line,
 * with the same buffer rules as QL_IO_EnumerateDevices. Returns 0 or 12.
 */
int32_t QL_IO_EnumerateInterfaces(const char *options, char *buffer, uint32_t *ioSize);

#ifdef __cplusplus
}
#endif

#endif /* QUELVOR_IO_H */
