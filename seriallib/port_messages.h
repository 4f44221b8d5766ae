#ifndef RELAYBENCH_PORT_MESSAGES_H
#define RELAYBENCH_PORT_MESSAGES_H
/*
 * What the serial library tells the operator: one line on standard error per
 * event, led by the library's name ("TALVO: ..."), for a refused open, a
 * malformed mode text or setting, a hang-up and a return, a line that does
 * not keep up and a close on a stuck line. A refused open also goes to the
 * system log and the trace; a hang-up and a return to the trace.
 *
 * How it works: every function writes at once and never fails; those that
 * take a struct PortShared* run with the lock held and keep there what they
 * need to report an event once (a hang-up once per port, drops once per
 * stall).
 */
#include "seriallib/port_state.h"

#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's name, "TALVO" or "MERIK": defined once in each library. */
extern const char kSerialPortName[];

/* Copies text into out as it is shown in a message: printable ASCII and
 * well-formed UTF-8 of printable characters as they are, every other byte
 * (controls, DEL, C1 controls, U+FFFE and U+FFFF, bytes of malformed UTF-8)
 * as \xNN with two upper-case hex digits, as the programs show odd text, so
 * a message stays one line. Never cuts inside a
 * character or an escape; a text cut to fit size - 1 bytes ends in "...".
 * NULL gives "". Every message of the library shows text from outside
 * (device paths, addresses, values, reasons) through this. */
void portPrintable(const char* text, char* out, size_t size);

/* A refused OPENCOM: standard error, the system log and the trace, naming
 * the port, the device or address and the reason (for EACCES with a hint on
 * the group dialout); both shown through portPrintable. */
void portReportOpenFailure(int port, const char* device, const char* reason, int err);

/* A mode text that is not of the documented form. */
void portReportMalformed(const char* modeText);

/* RELAYBENCH_READ_WAIT_MS refused: its value, the rule, and the wait used. */
void portReportReadWaitRefused(const char* value, int maxMs, int usedMs);

/* The line hung up: reported once per hang-up, on standard error and in the
 * trace, saying whether it is tried again (its state: away or gone). */
void portReportHangUp(struct PortShared* shared);

/* The line is back after awayNs: standard error and the trace ("back"). */
void portReportReturn(struct PortShared* shared, long long awayNs);

/* The line came back held by another program (why: the refusal); it is
 * tried again. Said once per hang-up by the caller. */
void portReportBackInUse(const char* why);

/* The line is still away after awayNs; the last try failed for why. */
void portReportStillAway(long long awayNs, const char* why);

/* RELAYBENCH_RECONNECT neither 0 nor 1: its value, and that returning stays on. */
void portReportReconnectRefused(const char* value);

/* Called after each byte queued at t: a stall's first drop is reported. A
 * drop starts a new stall only when the queue ran empty since the last drop
 * and 2 s have passed since then. */
void portReportDrops(struct PortShared* shared, struct timespec t);

/* CLOSECOM on a stuck line: the bytes that were not sent. */
void portReportStuckClose(size_t unsent);

#ifdef __cplusplus
}
#endif

#endif
