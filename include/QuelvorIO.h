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
 *   usb:SERIAL        a Quelvor sensor on USB (type 1) by its serial number
 *                     string (1 to 126 printable ASCII characters, no blanks,
 *                     case-sensitive), e.g. "usb:QS0001".
 *   usb:BUS-PORT[.PORT...]
 *                     the same by the port path it is plugged into, as Linux
 *                     names it: bus number, then the port of each hub from
 *                     the root down (1 to 255 each, at most 7 ports), e.g.
 *                     "usb:1-4.2". Text of digits, dashes and dots alone
 *                     (with a dash) is always read as a port path, never as
 *                     a serial number.
 *
 * The device's USB side. A Quelvor sensor has, in its active configuration,
 * a vendor-specific interface (class 0xFF) with one bulk OUT and one bulk IN
 * endpoint; the first such interface is the one used. The protocol's byte
 * stream runs unchanged over them, host to device on bulk OUT and device to
 * host on bulk IN, with no framing of USB's own: transfer boundaries mean
 * nothing, a short packet only ends a transfer. A device is a Quelvor sensor
 * when its vendor and product ids are 0x1209 and 0x7180 (or those of the
 * option words below) and its product string is the product name ("Quelvor
 * Sensor" unless product-name says otherwise), alone or followed by a blank
 * and more text. Opening claims the interface and then selects its
 * alternate setting 0 (SET_INTERFACE); the device takes that as the start of
 * a new host session: it drops what it still holds for an earlier host and
 * waits for the handshake. A claimed device serves that one connection;
 * another open of it answers 3 until it is closed. On Linux, access to the
 * device node needs the udev rule installed with the tools
 * (udev/70-quelvor-sensor.rules) or root.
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
 *   send-timeout MS      tcp, usb: a send blocked this long fails the
 *                        connection, 1..600000 (default 5000); a request
 *                        of the device library waits for its reply only
 *                        once it is sent, so this bounds a request to a
 *                        device that takes no bytes
 *   usb-vendor-id HEX    usb: the vendor id of the devices to match, in
 *                        hexadecimal with or without "0x", 0..ffff
 *                        (default 1209)
 *   usb-product-id HEX   usb: their product id, 0..ffff (default 7180)
 *   product-name NAME    usb: their product name, 1 to 126 characters
 *                        (default "Quelvor Sensor"; the device library
 *                        passes this very line for USB locators)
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
 *                        simulator profile, a refused connection, a USB
 *                        device absent, in use or not accessible, an
 *                        unsupported locator). The environment variable
 *                        QL_IO_LOG_ERRORS set to anything but "" or "0" turns
 *                        this on for every text.
 *
 * Words the device library reads itself are known and have no further
 * effect here: "no-crc-check", "enable-crc-check", "open-timeout MS"
 * (1..4294967295), "iface network:all" (also "network:none"); the
 * enumeration words are listed at QL_IO_EnumerateDevices.
 *
 * Threads: every connection has one thread of this library (the reader of
 * a TCP connection, the device of a simulated one, the libusb event thread
 * of a USB connection) on which all its callbacks run. Plain C (C99),
 * usable from C and C++.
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
 * The locator schemes of this implementation, one table: X(prefix,
 * interface type, interface name as QL_IO_EnumerateInterfaces lists it,
 * form of a locator). The transport dispatches on it, and a program that
 * shows or builds locators can read it too.
 */
#define QL_IO_LOCATOR_SCHEMES(X)                                     \
  X("sim://", QL_IO_IFACE_SIMULATED, "sim", "sim://PROFILE")         \
  X("tcp://", QL_IO_IFACE_NETWORK, "network", "tcp://HOST:PORT")     \
  X("usb:", QL_IO_IFACE_USB, "usb", "usb:...")

/* The prefix of the locators of an interface type ("tcp://"), or NULL. */
static inline const char *QL_IO_LocatorPrefix(uint32_t interfaceType) {
#define QL_IO_LOCATOR_PREFIX_CASE(prefix, type, name, form) \
  if (interfaceType == (type)) return prefix;
  QL_IO_LOCATOR_SCHEMES(QL_IO_LOCATOR_PREFIX_CASE)
#undef QL_IO_LOCATOR_PREFIX_CASE
  return (const char *)0;
}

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
 * closed it, else the system's error number: for USB ENODEV when the device
 * was unplugged, EPIPE when an endpoint stalled, ETIMEDOUT when a send timed
 * out, EIO for other transfer errors; every byte the device sent before the
 * failure has been delivered first). Fired at most once per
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
 * without a valid port, a usb: locator of neither form, or a null
 * argument).
 */
int32_t QL_IO_GetLocatorInterfaceType(uint32_t *interfaceType, const char *locator);

/*
 * Opens a connection. Output: *handle, a non-zero connection handle, written
 * before the first callback can run. `context` is passed back as the first
 * argument of both callbacks; either callback may be null (not called).
 * Returns 0; 2 locator not understood; 3 device not found or connection
 * refused (also for a USB device that is in use, that this process may not
 * open, or whose interface cannot be claimed, and for an unknown or
 * unreadable simulator profile); 4 option text not understood (also a
 * sim-objects directory that cannot be opened). With log-errors the reason
 * of every failure is written to standard error.
 */
int32_t QL_IO_Open(uint32_t *handle, const char *locator, const char *options, void *context,
                   QL_IO_ReceiveCallback onReceive, QL_IO_LinkCallback onLink);

/*
 * Sends `count` bytes. Concurrent calls on one connection never interleave
 * their bytes, and the bytes of one thread's calls go out in the order of
 * the calls. May be called from inside a callback. Never blocks without
 * bound: a TCP send that cannot proceed for the send timeout fails the
 * connection. Over TCP a call made while another thread is sending may copy
 * its bytes to the connection's queue and return 0 at once; the sending
 * thread sends them next. Should they then not go out, the connection fails:
 * the link callback reports it and later sends answer 5. A USB send waits until the device has taken the bytes (bulk
 * OUT transfers with the send timeout); called from inside a callback it
 * cannot wait and returns once the transfers are queued, their failure
 * showing as a failed link.
 * Returns 0, or 5 when the connection is not open (closed, failed, or a null
 * `bytes` with a non-zero count).
 */
int32_t QL_IO_Send(uint32_t handle, const void *bytes, uint64_t count);

/*
 * Closes a connection and frees its handle. When it returns, no callback for
 * the connection is running or will run, except the callback that called it
 * (a callback running on the transport thread is waited for). `closeFlag` 1
 * asks for an orderly shutdown (the peer sees the connection end after the
 * bytes already sent), 0 for a plain release (a TCP peer sees a reset). A
 * USB connection cancels its transfers (with flag 1 after letting the sends
 * in flight finish, for at most a second), waits for them and releases the
 * interface.
 * Returns 0, or 5 for a handle that is not open.
 */
int32_t QL_IO_Close(uint32_t handle, uint32_t closeFlag);

/* Version of this transport library (2.1.0). Null outputs are skipped. Returns 0. */
int32_t QL_IO_GetVersion(uint32_t *major, uint32_t *minor, uint32_t *patch);

/*
 * Lists reachable devices into `buffer` as NUL-terminated text, one device a
 * line ending in "\n": the locator alone, or with "include-locator" the
 * locator, a tab, the interface ("sim", "usb" or "network"), a tab and a
 * description (for USB "PRODUCT (serial S, port B-P...)", ", in use" added
 * when another connection holds the device). USB devices are listed in
 * the order of their ports, as usb:SERIAL, or as usb:BUS-PORT... when the
 * serial number is missing, not of the locator's form or not unique. `*ioSize` is the buffer's size on entry and the bytes written
 * (terminator included) on return; with status 12 it is the size needed.
 * `selector` is reserved (the device library passes 9999).
 *
 * The search text `options` is a sequence of lines, each "word" or
 * "word argument", read as the option text of QL_IO_Open is (unknown words
 * refused with status 4); these words select what is listed:
 *
 *   find-protocol-id N   list only devices of protocol family N (Quelvor
 *                        sensors are 180; any other N lists nothing)
 *   find-only-available  list only devices that can be opened now (USB
 *                        devices whose interface can be claimed; the
 *                        network devices found are all of this kind)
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
 *   no-usb-devices       look for no USB devices
 *   usb-vendor-id HEX, usb-product-id HEX, product-name NAME
 *                        which USB devices match, as for QL_IO_Open
 *   discover-host H[:P]  also probe host H (port P, else the discovery port)
 *   discover-port P      UDP port of the discovery probe, 1..65535 (default 47180)
 *   discover-timeout MS  how long to collect answers, 0..10000 (default 250)
 *   extended-format      as include-locator (a word of the device library)
 *   discover-broadcast   also send the probe to the broadcast address; never
 *                        done without this word
 *
 * Network devices are found by a UDP probe ("QLSN-DISCOVER 1") that
 * qlsn-devsim answers; USB devices by their ids and their product string as
 * the kernel reports it (sysfs), each matching device being opened briefly
 * to see whether its interface can be claimed.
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
