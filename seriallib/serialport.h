#ifndef RELAYBENCH_SERIALPORT_H
#define RELAYBENCH_SERIALPORT_H
/*
 * Serial port library: one serial port at a time, four routines, C ABI.
 * Built from this one source as libTALVO.so (relay panel) and libMERIK.so
 * (input bridge); each copy holds its own port.
 *
 * How it works: OPENCOM takes a mode text "COMn:baud,parity,databits,stopbits"
 * (no blanks; e.g. "COM1:9600,N,8,2"). Port COMn is the device named by the
 * environment variable RELAYBENCH_COMn, or else /dev/ttyS(n-1). The device is
 * opened for this program alone (flock and TIOCEXCL: a second opener, root
 * included, is refused), set to raw mode with the mode text's baud rate,
 * parity, data and stop bits and no flow control, and bytes that arrived
 * before the open are thrown away. CLOSECOM lets the output drain (bounded),
 * puts the device's own settings back and releases it.
 *
 * READBYTE never waits when no answer is due: it waits only until "last
 * SENDBYTE + read wait" (RELAYBENCH_READ_WAIT_MS, default 100 ms, read at each
 * OPENCOM), and a byte received ends that wait. So a query's answer is caught
 * even behind a USB adapter, while draining an idle line returns at once. A line
 * that hung up (device gone, simulator ended) gives -1 at once on every read.
 *
 * Failures are results, never signals or exceptions; a failed open also writes
 * one line to standard error naming the port, the device and the reason, and
 * the same line to the system log (syslog, under the program's name).
 * Calls come from one thread at a time.
 */
#include <stdint.h>

#if defined(__GNUC__)
#define SERIALPORT_API __attribute__((visibility("default")))
#else
#define SERIALPORT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the port of the mode text; a port already open is closed first.
 * Gives the port number n (non-zero) when open; 0 when the text is malformed
 * or the device does not open, and then no port is open. */
SERIALPORT_API int16_t OPENCOM(const char *modeText);

/* Closes the open port and restores the device's settings. Gives 0; does
 * nothing (and gives 0) when no port is open. */
SERIALPORT_API int16_t CLOSECOM(void);

/* Sends one byte, 0..255, in call order. Gives 0 when the byte was handed to
 * the device, -1 when nothing was sent: no port open, value outside 0..255,
 * line hung up, or output stalled (then the byte is dropped, not queued). */
SERIALPORT_API int16_t SENDBYTE(int16_t value);

/* Oldest received byte not yet read, 0..255; -1 when none came within the read
 * wait, when no answer is due and none is waiting, when the line hung up, or
 * when no port is open. */
SERIALPORT_API int16_t READBYTE(void);

#ifdef __cplusplus
}
#endif

#endif
