#ifndef RELAYBENCH_SERIALPORT_H
#define RELAYBENCH_SERIALPORT_H
/*
 * Serial port library: one serial port at a time, four routines, C ABI.
 * Built from the sources of seriallib/ twice, as libTALVO.so (relay panel)
 * and libMERIK.so (input bridge); each copy holds its own port.
 *
 * How it works: OPENCOM takes a mode text "COMn:baud,parity,databits,stopbits"
 * (no blanks; e.g. "COM1:9600,N,8,2"). Port COMn is the device named by the
 * environment variable RELAYBENCH_COMn (a path of at most PATH_MAX - 1 = 4095
 * characters; a longer one is refused, never cut), or else /dev/ttyS(n-1). The
 * device is taken for this program alone by an flock, which the kernel drops
 * with the process however it ends; beside it the tty's exclusive mode
 * (TIOCEXCL), but not on a pseudo-terminal, whose tty keeps that mode after
 * its holder died. A device another program locks is refused, root included,
 * and so is one in exclusive mode that nobody locks, except a pseudo-terminal:
 * there the mode is what a program that ended left, and root's open clears it
 * (anyone else cannot open it, and is told so). A refused open leaves the
 * holder's flock and exclusive mode as they were.
 * The line is set to raw mode with the mode text's baud rate, parity, data and
 * stop bits and no flow control; bytes that arrived before the open are dropped.
 *
 * Sending: the library never runs far ahead of the line. It knows the line's
 * byte time from the mode text (start, data, parity and stop bits over the baud
 * rate: 1.146 ms at 9600 8N2) and keeps a clock of when the bytes it handed to
 * the device driver will have left the line. A burst (see below) begins to go
 * to the driver only when the bytes handed over before it have left by that
 * clock but for 24 bytes' line time (25 ms at 9600 8N1, 27.5 ms at 8N2); the
 * driver then takes up to 40 more bytes at once, so a tick of 20 bytes goes
 * whole, and the rest of a longer burst follows as the line carries it. Where
 * the driver reports what it still holds (TIOCOUTQ: UARTs, USB serial
 * adapters) that is kept as shallow too, which covers a line that stopped; a
 * pseudo-terminal reports nothing, so there the clock alone decides. So the
 * driver holds at most 64 bytes (73 ms at 8N2; 44 bytes, two ticks, for a
 * sender of 20-byte ticks), and the backlog of a sender faster than the line
 * waits in the library's queue.
 *
 * SENDBYTE hands its byte to the driver at once when the line allows: nothing
 * waits ahead of it and the clock lets its burst begin, or its burst is under
 * way within the 40 bytes. Otherwise the byte waits in the library's queue, in order, and a writer
 * thread of the library (started by OPENCOM, joined by CLOSECOM or at unload)
 * hands the bursts over as the clock allows and the driver has room, with no
 * further call needed. The queue holds 300 ms of line time (261 bytes at 9600
 * 8N2, 288 at 8N1; at least 64 bytes).
 *
 * Back-pressure: a caller faster than the line slows to its pace. The first
 * SENDBYTE of a burst waits while bursts before it still wait in the queue,
 * for as long as the line needs to carry them, but at most 20 bytes' line
 * time from the call (22.9 ms at 9600 8N2: one step of four frames), and only
 * while the line moves (it took bytes within the last 64 bytes' line time and
 * the driver has room). So on a moving line no burst is ever dropped: a
 * script's steps come late instead, and its schedule sees it. A caller that
 * sends less often than the line carries (a tick every 100 ms, a query)
 * never waits, as the queue is empty when its burst begins. A line that does
 * not move makes nobody wait: the queue's rule below decides. Other calls
 * never wait for the line: they take a lock that the writer holds only for a
 * non-blocking write.
 *
 * Bursts: the bytes a caller sends back to back form one burst (a frame, or the
 * four frames of one tick); a pause of at least 0.5 ms in which the calling thread
 * slept (went back to its event loop) starts the next one, while a thread only
 * preempted in the middle of a frame does not split it. Bursts are kept or
 * dropped whole, never byte by byte: when the queue is full (a line that stopped,
 * or a burst that waited its longest and still found the queue full), the oldest bursts
 * that have not begun to leave are dropped until the new byte fits (for a
 * sender that repeats its full state, the oldest is worth least). A burst of
 * which some bytes have left is always finished. Only a burst longer than the
 * whole queue cannot be kept whole. Drops are reported on standard error once
 * per stall: drops after the line caught up (the queue ran empty) and at least
 * 2 s after the last drop begin a new one.
 *
 * What the driver already holds is out of the library's hands. On a
 * pseudo-terminal whose reader stops, the library sees the stall only when the
 * kernel's buffer is full (about 20 KB here: 23 s at 9600 8N2); the reader
 * then gets all of that before anything newer. A UART or USB adapter that
 * stops shows it in TIOCOUTQ, and the library holds back.
 *
 * Reading: READBYTE takes what waits from the device in reads of up to 4 KiB
 * and gives it out byte by byte, so a caller that reads until nothing waits
 * keeps up with far more than the line's rate. It never waits when no answer
 * is due. After a SENDBYTE it waits for a byte until "the moment that byte left
 * the library + read wait" (RELAYBENCH_READ_WAIT_MS, read at each OPENCOM:
 * digits only, 1 to 60000; anything else is refused with one line on standard
 * error; default 100 ms). A byte leaves the library when it is handed to the
 * driver; while it still waits in the queue, the wait counts from the SENDBYTE
 * call. So a query answered within the read wait is caught even if the line
 * held it back for a while, and a query stuck behind a stalled line gives -1
 * one read wait after the call (its answer, if it comes later, waits for the
 * next READBYTE). A byte received ends the wait. A line that hung up (device
 * gone, simulator ended) gives -1 at once on every read, after the bytes that
 * came before.
 *
 * A line that hung up comes back by itself while the port is held open: the
 * library lets it go and opens it again, same mode and same claim, 100 ms
 * after the hang-up and then with the wait doubled up to 1 s between tries,
 * until it is back or CLOSECOM. Network lines always; a device named by a
 * symbolic link (/dev/serial/by-id/...) always, the link resolved anew at
 * each try; a bare node (/dev/ttyUSB0) only when sysfs identifies the same
 * device behind it again (a USB adapter's vendor, product and serial number
 * or USB port, and interface), never a node without an identity (a
 * pseudo-terminal). Nothing taken before the hang-up goes out after it, and
 * SENDBYTE takes nothing while it is away. Each hang-up and return is one
 * line on standard error and one trace event; a line that stays away is said
 * again once a minute at most, one held by another program when it comes
 * back once. RELAYBENCH_RECONNECT=0 (read at each OPENCOM) turns it off: the
 * line then stays gone until the next OPENCOM.
 *
 * Closing: CLOSECOM lets the burst under way finish (it has begun to leave, so
 * its rest is handed over) and throws away the bursts not begun: nothing later
 * goes out. It then waits until what the driver holds has left the line, by
 * the clock and by the driver's count, and returns within 250 ms in all. A
 * driver that still holds bytes then is stuck and is flushed (it would
 * otherwise hold close() up to its closing wait, 30 s on serial ports); a
 * pseudo-terminal is never flushed, since that would cut into what its reader
 * has not taken yet. A stuck line's close is reported on standard error with
 * the bytes not sent. Then the device's own settings are put back and it is
 * released.
 *
 * Lines over the network: RELAYBENCH_COMn may name, instead of a device,
 * "rfc2217://HOST:PORT" (Telnet with the COM port option, as ser2net and
 * labgrid serve a serial port) or "tcp://HOST:PORT" (raw bytes; the server
 * has set its port up). HOST is a host name, an IPv4 address or an IPv6
 * address in brackets ([::1]). OPENCOM connects to that address alone (the
 * host's own addresses in the resolver's order, nothing else; the library
 * never listens) within 1.5 s, the host lookup included, and for RFC 2217
 * negotiates binary mode and the mode text's baud rate, data bits, parity
 * and stop bits within another 1.5 s, waiting for the server's
 * acknowledgement of each (no flow control, DTR and RTS on are asked for
 * and not awaited). So a failed network open gives 0 within about 3 s, with
 * one line naming the port, the address and the reason (connection refused,
 * unreachable, no answer within the connect time, negotiation not answered,
 * server refused ...). Bytes 255 travel doubled on the wire and arrive as
 * one. Everything else holds as on a device: the same queue, bursts, pacing
 * by the line's byte time (what the socket has not sent counts as what the
 * driver holds), read wait and close bound. A new burst is gathered for
 * 0.3 ms after its last byte (2 ms after its first at most) and sent in one
 * segment; a READBYTE waiting for an answer ends the gathering at once. A connection that
 * the server closes or resets is a hang-up, seen by the writer thread at
 * once even if the program only sends: READBYTE gives -1 at once, SENDBYTE
 * sends nothing, and the library connects again by itself (see above). A
 * connection whose peer
 * vanished without a word hangs up after about 10 s (TCP keep-alive and
 * user timeout).
 *
 * Trace: RELAYBENCH_TRACE=FILE (read at each OPENCOM) appends one line per
 * event to FILE: opens, refused opens, each byte sent and received, dropped
 * bursts, hang-ups, returns and closes, with wall-clock and monotonic times; the
 * format is in trace.h, and benchsim --decode FILE tells it as the bench
 * sees it. Writing the trace never holds the caller (a thread of the trace
 * writes it about every 50 ms).
 *
 * Failures are results, never signals or exceptions; a failed open also writes
 * one line to standard error naming the port, the device or address and the
 * reason, and the same line to the system log (syslog, under the program's
 * name). Calls come from one thread at a time.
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

/* Closes the open port within 250 ms, stopping the writer; gives 0. The burst
 * under way finishes; bursts not begun, and bytes a stuck driver still holds,
 * are dropped. Does nothing when no port is open. */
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

/* ---- Beyond the four ---------------------------------------------------------
 * Routines for our own tools (relayctl, the Python package): they look them up
 * by name like the four, and a tool that finds one missing works as it did
 * without it. The windows never call them. */

/* The line's state in a SerialLineReport. */
enum {
    kSerialLineClosed = 0, /* no port open */
    kSerialLineUp = 1, /* open and carrying bytes */
    kSerialLineAway = 2, /* hung up; the library tries to open it again */
    kSerialLineGone = 3 /* hung up, and it will not be opened again */
};

/* What the library knows of its line, for a tool that must know what went out.
 * Counts and times start at OPENCOM; times are CLOCK_MONOTONIC nanoseconds.
 * At every moment accepted = sent + lost + the bytes still waiting in the
 * library's queue (none once the line is gone). */
struct SerialLineReport {
    uint32_t size; /* set by the caller: sizeof(struct SerialLineReport) */
    int32_t state; /* kSerialLine... */
    uint64_t accepted; /* bytes SENDBYTE took: every call with the line up and a
                          value 0..255, whether it gave 0 or its burst was dropped */
    uint64_t sent; /* bytes handed to the device driver or the socket */
    uint64_t
        lost; /* bytes taken that never go out: dropped bursts, bytes thrown away at a hang-up */
    int64_t lineFreeNs; /* when the last byte handed over will have left the line, by its
                           clock (the moment of OPENCOM before any) */
    uint32_t losses; /* hang-ups */
    uint32_t returns; /* reopens after a hang-up */
    int64_t changedNs; /* when the line last hung up or came back; 0 before either */
};

/* Fills *report (at most report->size bytes of it; a caller built against a
 * shorter struct gets what fits). Gives 0, or -1 when no port is open (state
 * kSerialLineClosed, everything else 0) or report is NULL. */
SERIALPORT_API int16_t LINEREPORT(struct SerialLineReport* report);

/* Waits until every byte SENDBYTE took has left the line, by the line's clock
 * and by what the driver reports it still holds, for at most timeoutMs (0 or
 * less: only looks). Gives 0 when nothing waits any more (bytes lost
 * meanwhile are in LINEREPORT's lost), 1 when the time ran out first, -1 when
 * no port is open or the line is away or gone (also when it goes while
 * waiting). Sends nothing and takes nothing from the line. */
SERIALPORT_API int16_t DRAINCOM(int32_t timeoutMs);

/* Like READBYTE, but waits for a byte up to waitMs (0 or less: not at all)
 * whether or not an answer is due, and sets *receivedNs (when not NULL) to the
 * time the library took the byte from the driver or the socket: the bytes of
 * one read share its time. A byte it gives ends an answer's wait as READBYTE's
 * does. -1 as READBYTE, and then *receivedNs is left as it was. */
SERIALPORT_API int16_t READBYTEAT(int32_t waitMs, int64_t* receivedNs);

#ifdef __cplusplus
}
#endif

#endif
