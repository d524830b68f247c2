/*
 * QuelvorIO: the transport interface of the Quelvor device library.
 *
 * A transport library opens byte-stream connections to devices named by a
 * locator text, sends byte blocks on them and hands received bytes and
 * connection failures to two callbacks of its user. Any library exporting
 * these functions with these semantics can take the place of the one that
 * ships with QuelvorSN.
 *
 * Locators of this implementation:
 *
 *   sim://PROFILE     a simulated device served inside the process (type 3).
 *                     PROFILE is a built-in profile (demo, fast, legacy, crc)
 *                     or the path of a JSON profile file ("sim:///tmp/p.json").
 *   tcp://HOST:PORT   a device reachable over TCP (type 2), for instance one
 *                     served by qlsn-devsim. HOST is a name, an IPv4 address
 *                     or a bracketed IPv6 address ("tcp://[::1]:7000").
 *   usb:...           classified as USB (type 1); this build has no USB
 *                     backend, so opening answers 3.
 *
 * Option text of QL_IO_Open: lines of "word" or "word argument". The search
 * text of QL_IO_EnumerateDevices has the same form and the same words (a
 * word of the other kind is checked and has no effect), as do the option
 * texts of QL_IO_EnumerateInterfaces. Blank lines are skipped. A word this
 * library does not know, a word without its argument, or an argument it
 * cannot use refuses the whole text with status 4; with logging on (below)
 * the reason names the line ("unknown option word 'discover-prot' (did you
 * mean 'discover-port'?)").
 *
 *   connect-timeout MS   tcp: give up connecting after MS ms, 1..600000
 *                        (default 3000)
 *   send-timeout MS      tcp: a send blocked this long fails the connection,
 *                        1..600000 (default 5000)
 *   sim-fault FAULT      sim: inject a fault into the simulated device, one
 *                        per line: "drop-reply K", "delay-reply K MS",
 *                        "corrupt-reply K", "flip-crc K", "cut-after N",
 *                        "drop-handshake" (K counts requests from 1, N bytes
 *                        the device sends)
 *   sim-objects DIR      sim: keep the device's data objects as files in DIR,
 *                        an existing directory, instead of in memory
 *   log-errors           write the reason of a failed open or enumeration to
 *                        standard error, one line "QuelvorIO: cannot open
 *                        LOCATOR: REASON" (a bad option line, an unusable
 *                        simulator profile, a refused connection, an
 *                        unsupported locator). The environment variable
 *                        QL_IO_LOG_ERRORS set to anything but "" or "0" turns
 *                        this on for every text.
 *
 * Words the device library reads itself, or appends to the text, are known
 * and have no further effect here: "no-crc-check", "enable-crc-check",
 * "product-name NAME", "iface network:all" (also "network:none"); the
 * enumeration words are listed at QL_IO_EnumerateDevices.
 *
 * Threads: every connection has one thread of this library (the reader of
 * a TCP connection, the device of a simulated one) on which all its
 * callbacks run. Plain C (C99), usable from C and C++.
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
 * of any size including zero. Called on the connection's transport thread,
 * never for one connection from two threads at once, and never after
 * QL_IO_Close for the connection has returned (unless QL_IO_Close was called
 * from inside this very callback, which then is the last one).
 */
typedef void (*QL_IO_ReceiveCallback)(void *context, const uint8_t *bytes, uint64_t count);

/*
 * Link callback: the connection failed; `state` is non-zero (1 when the peer
 * closed it, else the system's error number). Fired at most once per
 * connection, on the connection's transport thread, with the same guarantees
 * as the receive callback. After it, QL_IO_Send on the connection answers 5
 * at once; the handle stays allocated until QL_IO_Close. The callback may
 * call QL_IO_Close for its own connection.
 */
typedef void (*QL_IO_LinkCallback)(void *context, int32_t state);

/*
 * Classifies a locator without opening anything.
 * Output: *interfaceType = QL_IO_IFACE_USB ("usb:..."), QL_IO_IFACE_NETWORK
 * ("tcp://HOST:PORT") or QL_IO_IFACE_SIMULATED ("sim://PROFILE").
 * Returns 0, or 2 for a locator of no known form (also a tcp:// locator
 * without a valid port, or a null argument).
 */
int32_t QL_IO_GetLocatorInterfaceType(uint32_t *interfaceType, const char *locator);

/*
 * Opens a connection. Output: *handle, a non-zero connection handle, written
 * before the first callback can run. `context` is passed back as the first
 * argument of both callbacks; either callback may be null (not called).
 * Returns 0; 2 locator not understood; 3 device not found or connection
 * refused (also for USB locators: no USB backend yet, and for an unknown or
 * unreadable simulator profile); 4 option text not understood (also a
 * sim-objects directory that cannot be opened). With log-errors the reason
 * of every failure is written to standard error.
 */
int32_t QL_IO_Open(uint32_t *handle, const char *locator, const char *options, void *context,
                   QL_IO_ReceiveCallback onReceive, QL_IO_LinkCallback onLink);

/*
 * Sends `count` bytes. Concurrent calls on one connection never interleave
 * their bytes. May be called from inside a callback. Never blocks without
 * bound: a TCP send that cannot proceed for the send timeout fails the
 * connection.
 * Returns 0, or 5 when the connection is not open (closed, failed, or a null
 * `bytes` with a non-zero count).
 */
int32_t QL_IO_Send(uint32_t handle, const void *bytes, uint64_t count);

/*
 * Closes a connection and frees its handle. When it returns, no callback for
 * the connection is running or will run, except the callback that called it
 * (a callback running on the transport thread is waited for). `closeFlag` 1
 * asks for an orderly shutdown (the peer sees the connection end after the
 * bytes already sent), 0 for a plain release (a TCP peer sees a reset).
 * Returns 0, or 5 for a handle that is not open.
 */
int32_t QL_IO_Close(uint32_t handle, uint32_t closeFlag);

/* Version of this transport library (2.1.0). Null outputs are skipped. Returns 0. */
int32_t QL_IO_GetVersion(uint32_t *major, uint32_t *minor, uint32_t *patch);

/*
 * Lists reachable devices into `buffer` as NUL-terminated text, one device a
 * line ending in "\n": the locator alone, or with "include-locator" the
 * locator, a tab, the interface ("sim" or "network"), a tab and a
 * description. `*ioSize` is the buffer's size on entry and the bytes written
 * (terminator included) on return; with status 12 it is the size needed.
 * `selector` is reserved (the device library passes 9999).
 *
 * The search text `options` is a sequence of lines, each "word" or
 * "word argument", read as the option text of QL_IO_Open is (unknown words
 * refused with status 4); these words select what is listed:
 *
 *   find-protocol-id N   list only devices of protocol family N (Quelvor
 *                        sensors are 180; any other N lists nothing)
 *   find-only-available  list only devices that can be opened now (the only
 *                        kind this library finds)
 *   iface-type T         look for devices on interface type T ("usb",
 *                        "network"); without any iface-type line, on all
 *   iface NAME           "network:all" probes loopback and the discover-host
 *                        hosts; "network:none" only the discover-host hosts
 *   only-locator         one locator a line (the default)
 *   include-locator      the extended format described above
 *   no-sim-devices       leave out the built-in simulated devices, which are
 *                        listed otherwise ("sim://demo", ...)
 *   no-network-devices   probe no network at all (a word the device library
 *                        reads as well)
 *   discover-host H[:P]  also probe host H (port P, else the discovery port)
 *   discover-port P      UDP port of the discovery probe, 1..65535 (default 47180)
 *   discover-timeout MS  how long to collect answers, 0..10000 (default 250)
 *   extended-format      as include-locator (a word of the device library)
 *   discover-broadcast   also send the probe to the broadcast address; never
 *                        done without this word
 *
 * Network devices are found by a UDP probe ("QLSN-DISCOVER 1") that
 * qlsn-devsim answers; USB devices are not found by this build.
 * Returns 0; 12 (also for a null `ioSize` or `buffer`); 4 for a search text
 * it does not understand.
 */
int32_t QL_IO_EnumerateDevices(uint32_t selector, const char *options, char *buffer, uint32_t *ioSize);

/*
 * Lists the transport's interfaces ("usb", "network", "sim"), one a line,
 * with the same buffer rules as QL_IO_EnumerateDevices. The option text is
 * checked as a search text. Returns 0, 12, or 4 for options it does not
 * understand.
 */
int32_t QL_IO_EnumerateInterfaces(const char *options, char *buffer, uint32_t *ioSize);

#ifdef __cplusplus
}
#endif

#endif /* QUELVOR_IO_H */
