#ifndef RELAYBENCH_TRACE_H
#define RELAYBENCH_TRACE_H
/*
 * The trace of a line: with RELAYBENCH_TRACE=FILE set, the serial library
 * appends one line per event to FILE. Nothing is traced when it is unset.
 *
 * Format, version 1: text, one event per line, fields separated by one blank.
 *   # relaybench-trace 1 LIBRARY pid PID
 *       written whenever a process starts writing to the file (the file may
 *       hold several runs one after another; each run starts with this line)
 *   WALL MONO PORT EVENT [ARGUMENTS]
 *       WALL: UTC wall clock to the microsecond, 2026-12-13T16:30:00.123456Z
 *       MONO: monotonic clock in seconds to the microsecond, 12345.678901
 *       PORT: COM1 .. COM99
 *       EVENT and ARGUMENTS:
 *         open NAME MODE     port opened; NAME is the device path or network
 *                            address (blanks, '%' and control characters as
 *                            %XX), MODE the rest of the mode text (9600,N,8,2)
 *         refused NAME REASON  an OPENCOM that gave 0; REASON is free text to
 *                            the end of the line
 *         tx HH              one byte sent (SENDBYTE), two hex digits
 *         rx HH              one byte received (given out by READBYTE)
 *         drop BYTES         whole bursts dropped because the line did not
 *                            keep up: this many bytes sent before never went
 *         hangup             the line hung up (device gone, connection closed)
 *         back NAME SECONDS  the library opened the line again by itself after
 *                            a hang-up, SECONDS (to the ms) after it; NAME as
 *                            for open
 *         close              port closed
 *   # lost N events
 *       N events are missing here: writing fell behind by more than the
 *       trace's buffer, or writes failed (a full disk, an I/O error) until
 *       this line could be written
 *   # torn record above
 *       the line before was cut short (a writer stopped in the middle of it,
 *       or its end could not be taken back after a failed write)
 * Readers skip lines starting with '#' other than the header, and events
 * they do not know, so later versions may add events.
 *
 * Writing the trace never holds the caller: events are formatted into a
 * buffer, and a thread of the trace writes that buffer to the file about
 * every 50 ms, whole lines only. A write that fails is said once on standard
 * error; the events it held are counted and marked with "# lost N events"
 * when the file takes writes again. A write that stops inside a line has that
 * torn end cut off again, so every line in the file is whole.
 *
 * The file is opened for appending (O_APPEND, so runs and processes never
 * overwrite each other), close-on-exec, created with mode 0600 (a record of
 * one user's work), and must be a regular file: a FIFO or a device would let
 * the writes wait on something else. The name is looked at before anything
 * is opened, so a device or FIFO is refused without an open. In a folder that
 * everybody may write to and that has the sticky bit (/tmp), a symbolic link
 * is followed, and an existing file used, only when it belongs to us or to
 * the folder's owner: another user could have put it there.
 */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the file that RELAYBENCH_TRACE names, unless it is open already;
 * closes the trace when the variable is unset or names another file. Gives 0,
 * or -1 when the file could not be opened (one line on standard error; the
 * library goes on without a trace). libraryName goes into the header line. */
int traceConfigure(const char* libraryName);

/* 1 while a trace is open: the callers skip formatting otherwise. */
int traceOn(void);

/* An event with free text after it (may be NULL). */
void traceEvent(int port, const char* event, const char* text);

/* open/refused: the port's name, escaped, and then the rest. */
void traceNamed(int port, const char* event, const char* name, const char* rest);

/* tx / rx of one byte. */
void traceByte(int port, const char* event, unsigned char byte);

/* Has the thread write what waits now, and waits for that write (at most
 * 2 s). Gives 0 when all of it is in the file, -1 when the write failed, took
 * longer, or no trace is open. */
int traceFlush(void);

/* Writes what waits and closes the file; the thread ends. Bounded by the time
 * one write of the buffer to a regular file takes. */
void traceStop(void);

/* Escapes blanks, '%' and bytes outside 33..126 as %XX; out needs 3 x strlen
 * + 1. Exposed for the tests. */
void traceEscape(const char* text, char* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
