/* What the serial library tells the operator; see port_messages.h. */
#include "seriallib/port_messages.h"

#include "seriallib/mono_time.h"
#include "seriallib/serialport.h"
#include "seriallib/trace.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

enum {
    kStallGapMs = 2000, /* drops this long apart, the line caught up between, are two stalls */
    kShownBytes = 512 /* a device path or a reason as shown, escapes included */
};

/* Length of the well-formed UTF-8 sequence of a printable character at p
 * (2 to 4), or 0: a C1 control (U+0080..U+009F), U+FFFE or U+FFFF, an
 * overlong form, a surrogate, beyond U+10FFFF, or cut short. The programs'
 * own messages follow the same rule. */
static size_t printableUtf8(const unsigned char* p)
{
    const unsigned char b = p[0];
    size_t n;
    unsigned lowest, highest; /* bounds of the second byte */
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        lowest = b == 0xC2 ? 0xA0 : 0x80; /* C2 80..9F are the C1 controls */
        highest = 0xBF;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        lowest = b == 0xE0 ? 0xA0 : 0x80;
        highest = b == 0xED ? 0x9F : 0xBF;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        lowest = b == 0xF0 ? 0x90 : 0x80;
        highest = b == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (p[1] < lowest || p[1] > highest)
        return 0;
    for (size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    if (b == 0xEF && p[1] == 0xBF && p[2] >= 0xBE)
        return 0; /* U+FFFE, U+FFFF: not characters */
    return n;
}

/* Writes text shown into out, at most size - 1 bytes and a '\0', whole
 * characters and escapes only; gives 1 when all of it fitted. */
static int escapeInto(const char* text, char* out, size_t size)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t n = 0;
    const unsigned char* p = (const unsigned char*)(text ? text : "");
    while (*p) {
        if (*p >= 32 && *p < 127) {
            if (n + 1 >= size)
                break;
            out[n++] = (char)*p++;
            continue;
        }
        const size_t utf8 = *p >= 0x80 ? printableUtf8(p) : 0;
        if (utf8 > 0) {
            if (n + utf8 >= size)
                break;
            memcpy(out + n, p, utf8);
            n += utf8;
            p += utf8;
            continue;
        }
        /* A control byte or one that is not part of a printable character:
         * shown as \xNN, so a message stays one line and sends the
         * terminal or the log nothing it would act on. */
        if (n + 4 >= size)
            break;
        out[n++] = '\\';
        out[n++] = 'x';
        out[n++] = hex[*p >> 4];
        out[n++] = hex[*p & 15];
        ++p;
    }
    out[n] = '\0';
    return *p == '\0';
}

void portPrintable(const char* text, char* out, size_t size)
{
    if (size == 0)
        return;
    if (escapeInto(text, out, size) || size < 4)
        return;
    escapeInto(text, out, size - 3);
    strcat(out, "...");
}

void portReportOpenFailure(int port, const char* rawDevice, const char* rawReason, int err)
{
    /* The address and the reason may come from outside (an environment
     * variable, a server's refusal). */
    char device[kShownBytes], reason[kShownBytes];
    portPrintable(rawDevice, device, sizeof device);
    portPrintable(rawReason, reason, sizeof reason);
    const char* hint = err == EACCES ? " (add the user to the group 'dialout': sudo usermod -aG "
                                       "dialout $USER, then log in again)"
                                     : "";
    fprintf(stderr, "%s: OPENCOM COM%d: %s: %s%s\n", kSerialPortName, port, device, reason, hint);
    /* A program started from the desktop menu has no visible standard error:
     * the same line goes to the system log (the journal), under the program's
     * name unless the program chose another with openlog(). */
    syslog(LOG_USER | LOG_WARNING, "%s: OPENCOM COM%d: %s: %s%s", kSerialPortName, port, device,
           reason, hint);
    traceNamed(port, "refused", rawDevice, rawReason); /* the trace escapes in its own way */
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
    char device[kShownBytes];
    portPrintable(settings->device, device, sizeof device);
    const char* next = "";
    if (shared->state == kSerialLineAway)
        next = "; opening it again as it comes back";
    else if (!settings->returnOff)
        next = "; not opened again: a bare device name whose device nothing identifies (a "
               "stable name such as /dev/serial/by-id/... is opened again)";
    fprintf(stderr, "%s: COM%d: %s: line hung up (%s)%s\n", kSerialPortName, settings->number,
            device, settings->transport->hangUpCause, next);
}

void portReportReturn(struct PortShared* shared, long long awayNs)
{
    (void)shared;
    const struct PortSettings* settings = portSettings();
    char seconds[32];
    snprintf(seconds, sizeof seconds, "%.3f", (double)awayNs / 1e9);
    traceNamed(settings->number, "back", settings->device, seconds);
    char device[kShownBytes];
    portPrintable(settings->device, device, sizeof device);
    fprintf(stderr, "%s: COM%d: %s: line back after %s s\n", kSerialPortName, settings->number,
            device, seconds);
}

void portReportBackInUse(const char* why)
{
    const struct PortSettings* settings = portSettings();
    char device[kShownBytes], reason[kShownBytes];
    portPrintable(settings->device, device, sizeof device);
    portPrintable(why, reason, sizeof reason);
    fprintf(stderr, "%s: COM%d: %s: line back but %s; trying again until it is free\n",
            kSerialPortName, settings->number, device, reason);
}

void portReportStillAway(long long awayNs, const char* why)
{
    const struct PortSettings* settings = portSettings();
    char device[kShownBytes], reason[kShownBytes];
    portPrintable(settings->device, device, sizeof device);
    portPrintable(why, reason, sizeof reason);
    fprintf(stderr, "%s: COM%d: %s: line still away after %lld s (%s); still trying\n",
            kSerialPortName, settings->number, device, awayNs / 1000000000LL, reason);
}

void portReportReconnectRefused(const char* value)
{
    char shown[48];
    portPrintable(value, shown, sizeof shown);
    fprintf(stderr, "%s: RELAYBENCH_RECONNECT \"%s\" refused: 0 (off) or 1 (on); staying on\n",
            kSerialPortName, shown);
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
    char device[kShownBytes];
    portPrintable(settings->device, device, sizeof device);
    fprintf(stderr,
            "%s: COM%d: %s: the line does not keep up (stalled, or sent to faster than it "
            "carries); dropping the oldest bursts whole, keeping the newest %zu bytes\n",
            kSerialPortName, settings->number, device, shared->queue.capacity);
}

void portReportStuckClose(size_t unsent)
{
    const struct PortSettings* settings = portSettings();
    char device[kShownBytes];
    portPrintable(settings->device, device, sizeof device);
    fprintf(stderr, "%s: COM%d: %s: closed on a stuck line: %zu bytes not sent\n", kSerialPortName,
            settings->number, device, unsent);
}
