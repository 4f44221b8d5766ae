#ifndef RELAYBENCH_SERIALPORT_H
#define RELAYBENCH_SERIALPORT_H
/*
 * Serial port library: one serial port at a time, four routines, C ABI.
 * Built from this one source as libTALVO.so (relay panel) and libMERIK.so
 * (input bridge); each copy holds its own port.
 *
 * How it works: OPENCOM takes a mode text "COMn:baud,parity,databits,stopbits"
 * (no blanks; e.g. "COM1:9600,N,8,2"). Port COMn is the device named by the
 * environment variable RELAYBENCH_COMn (a path of at most PATH_MAX - 1 = 4095
 * characters; a longer one is refused, never cut), or else /dev/ttyS(n-1). The
 * device is taken for this program alone: flock, then the tty's exclusive mode
 * (TIOCEXCL). A device that another program holds by either is refused, root
 * included, and its holder's flock and exclusive mode are left as they were.
 * The line is set to raw mode with the mode text's baud rate, parity, data and
 * stop bits and no flow control; bytes that arrived before the open are dropped.
 *
 * Sending: SENDBYTE hands its byte to the device at once when nothing waits
 * ahead of it. When the line has no room, bytes wait in the library's queue, in
 * order, and a writer thread of the library (started by OPENCOM, joined by
 * CLOSECOM or at unload) hands them over as the line drains, with no further
 * call needed. SENDBYTE itself never waits for the line: it takes a lock that
 * the writer holds only for a non-blocking write. The queue holds baud / 2
 * bytes (4800 at 9600 baud: 5 s of line time with 1 stop bit, 5.5 s with 2);
 * the device driver's own buffer comes on top.
 *
 * Bursts: the bytes a caller sends back to back form one burst (a frame, or the
 * four frames of one tick); a pause of at least 1 ms in which the calling thread
 * slept (went back to its event loop) starts the next one, while a thread only
 * preempted in the middle of a frame does not split it. Bursts are kept or
 * dropped whole, never byte by byte: when the queue is full, the oldest bursts
 * that have not begun to leave are dropped until the new byte fits (for a
 * sender that repeats its full state, the oldest is worth least). A burst of
 * which some bytes have left is always finished. Only a burst longer than the
 * whole queue cannot be kept whole. Drops are reported once per stall on
 * standard error.
 *
 * Reading: READBYTE never waits when no answer is due. After a SENDBYTE it
 * waits for a byte until "the moment that byte left the library + read wait"
 * (RELAYBENCH_READ_WAIT_MS, default 100 ms, read at each OPENCOM); while the
 * byte still waits in the queue, the wait counts from the SENDBYTE call. So a
 * query answered within the read wait is caught even if the line held it back
 * for a while, and a query stuck behind a stalled line gives -1 one read wait
 * after the call (its answer, if it comes later, waits for the next READBYTE).
 * A byte received ends the wait. A line that hung up (device gone, simulator
 * ended) gives -1 at once on every read.
 *
 * Closing: CLOSECOM lets waiting bytes drain for twice their line time, at
 * least 50 ms and at most 250 ms, then throws away what the line did not take
 * (the driver would otherwise hold close() up to its closing wait, 30 s on
 * serial ports), puts the device's own settings back and releases it.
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

/* Opens the port of the mode text; a port already open is closed first. Gives n
 * of COMn when open; 0 when the text is malformed, the path too long or the
 * device refused, and then no port is open and the device is as it was. */
SERIALPORT_API int16_t OPENCOM(const char* modeText);

/* Closes the open port within 250 ms, stopping the writer; gives 0. Bytes the
 * line did not take by then are dropped. Does nothing when no port is open. */
SERIALPORT_API int16_t CLOSECOM(void);

/* Sends one byte, 0..255, in call order, without waiting for the line. Gives 0
 * when it was handed to the device or queued (a queued byte may still go with
 * its whole burst if the queue overflows); -1 when it goes nowhere: no port
 * open, value outside 0..255, line hung up, or its burst dropped. */
SERIALPORT_API int16_t SENDBYTE(int16_t value);

/* Oldest received byte not yet read, 0..255; -1 when none came within the read
 * wait, when no answer is due and none is waiting, when the line hung up, or
 * when no port is open. Leaves nothing behind. */
SERIALPORT_API int16_t READBYTE(void);

#ifdef __cplusplus
}
#endif

#endif
