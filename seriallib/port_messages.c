/* What the serial library tells the operator; see port_messages.h. */
#include "seriallib/port_messages.h"

#include "seriallib/mono_time.h"
#include "seriallib/trace.h"

#include <errno.h>
#include <stdio.h>
#include <syslog.h>

enum {
    kStallGapMs = 2000 /* drops this long apart, the line caught up between, are two stalls */
};

void portPrintable(const char* text, char* out, size_t size)
{
    size_t n = 0;
    for (; text && *text && n + 1 < size; ++text)
        out[n++] = (*text >= 32 && *text < 127) ? *text : '?';
    out[n] = '\0';
}

void portReportOpenFailure(int port, const char* device, const char* reason, int err)
{
    const char* hint = err == EACCES ? " (add the user to the group 'dialout': sudo usermod -aG "
                                       "dialout $USER, then log in again)"
                                     : "";
    fprintf(stderr, "%s: OPENCOM COM%d: %s: %s%s\n", kSerialPortName, port, device, reason, hint);
    /* A program started from the desktop menu has no visible standard error:
     * the same line goes to the system log (the journal), under the program's
     * name unless the program chose another with openlog(). */
    syslog(LOG_USER | LOG_WARNING, "%s: OPENCOM COM%d: %s: %s%s", kSerialPortName, port, device,
           reason, hint);
    traceNamed(port, "refused", device, reason);
}

void portReportMalformed(const char* modeText)
{
    char shown[64];
    portPrintable(modeText, shown, sizeof shown);
    fprintf(stderr, "%s: OPENCOM: malformed mode text \"%s\" (expected e.g. COM1:9600,N,8,2)\n",
            kSerialPortName, shown);
}

void portReportReadWaitRefused(const char* value, int maxMs, int usedMs)
{
    char shown[48];
    portPrintable(value, shown, sizeof shown);
    fprintf(stderr,
            "%s: RELAYBENCH_READ_WAIT_MS \"%s\" refused: a whole number of ms from 1 to %d, "
            "digits only; using %d\n",
            kSerialPortName, shown, maxMs, usedMs);
}

void portReportHangUp(struct PortShared* shared)
{
    if (shared->hangUpReported)
        return;
    shared->hangUpReported = 1;
    const struct PortSettings* settings = portSettings();
    traceEvent(settings->number, "hangup", NULL);
    fprintf(stderr, "%s: COM%d: %s: line hung up (%s)\n", kSerialPortName, settings->number,
            settings->device, settings->transport->hangUpCause);
}

/* A line that lets a few bytes through in the middle of a stall, as a
 * pseudo-terminal does while its buffers settle, does not make it two. */
void portReportDrops(struct PortShared* shared, struct timespec t)
{
    if (shared->queue.droppedBursts == shared->droppedBefore)
        return;
    shared->droppedBefore = shared->queue.droppedBursts;
    const int newStall = !shared->droppedAny
        || (monoNsBetween(shared->lastDrop, shared->emptied) > 0
            && monoNsBetween(shared->lastDrop, t) >= kStallGapMs * 1000000LL);
    shared->droppedAny = 1;
    shared->lastDrop = t;
    if (!newStall)
        return;
    const struct PortSettings* settings = portSettings();
    fprintf(stderr,
            "%s: COM%d: %s: the line does not keep up (stalled, or sent to faster than it "
            "carries); dropping the oldest bursts whole, keeping the newest %zu bytes\n",
            kSerialPortName, settings->number, settings->device, shared->queue.capacity);
}

void portReportStuckClose(size_t unsent)
{
    const struct PortSettings* settings = portSettings();
    fprintf(stderr, "%s: COM%d: %s: closed on a stuck line: %zu bytes not sent\n", kSerialPortName,
            settings->number, settings->device, unsent);
}
