/* The serial port library's routines; see serialport.h for the contract.
 * This file opens and closes the port and takes the caller's sends; the line
 * itself is a transport (line_transport.h), the pacing and the writer thread
 * are in line_writer.c, the reading in port_reader.c, the reports of the
 * line in line_report.c. */
#define _GNU_SOURCE
#include "seriallib/serialport.h"

#include "seriallib/line_return.h"
#include "seriallib/line_rules.h"
#include "seriallib/line_transport.h"
#include "seriallib/line_writer.h"
#include "seriallib/mono_time.h"
#include "seriallib/port_messages.h"
#include "seriallib/port_reader.h"
#include "seriallib/port_state.h"
#include "seriallib/trace.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#ifndef SERIALPORT_NAME
#define SERIALPORT_NAME "serialport"
#endif

const char kSerialPortName[] = SERIALPORT_NAME;

enum {
    kDefaultReadWaitMs = 100,
    kMaxReadWaitMs = 60000,
    kBurstPauseUs = 500, /* a pause at least this long, slept by the caller, ends a burst */
    kQueueMs = 300, /* the send queue holds this much line time ... */
    kMinQueueBytes = 64, /* ... but never fewer bytes than this */
    kAheadBytes = 24, /* a burst may begin while the line holds at most this much ... */
    kBurstBytes = 40, /* ... and the line takes at most this much more of it at once */
    kCloseMs = 250, /* CLOSECOM returns within this */
    /* A new burst waits for what earlier bursts left queued at most this
     * many byte times: one step of a script or one tick, four frames of
     * five bytes (22.9 ms at 9600 8N2). */
    kHoldBackBytes = 20
};

/* The read wait from RELAYBENCH_READ_WAIT_MS: digits only (no sign, no blanks,
 * no unit), 1 to kMaxReadWaitMs; anything else, the empty text included, is
 * refused with one line on standard error. Unset: the default, silently. */
static int readWaitMs(void)
{
    const char* text = getenv("RELAYBENCH_READ_WAIT_MS");
    if (!text)
        return kDefaultReadWaitMs;
    long v = 0;
    int ok = *text != '\0';
    for (const char* p = text; ok && *p; ++p) {
        if (*p < '0' || *p > '9')
            ok = 0;
        else if ((v = v * 10 + (*p - '0')) > kMaxReadWaitMs)
            ok = 0;
    }
    if (!ok || v < 1) {
        portReportReadWaitRefused(text, kMaxReadWaitMs, kDefaultReadWaitMs);
        return kDefaultReadWaitMs;
    }
    return (int)v;
}

/* Closes the open port: the burst on the line finishes, nothing later goes
 * out, and close never hangs on a stuck line: everything ends by kCloseMs. */
static void closePort(void)
{
    struct PortCaller* caller = portCaller();
    if (!caller->open)
        return;
    const struct timespec deadline = monoAddMs(monoNow(), kCloseMs);
    writerStop(deadline);

    /* What the line holds leaves it: wait for it, by the line's clock and by
     * the line's own count, until the deadline. */
    struct PortShared* shared = portLock();
    size_t held = 0;
    while (shared->state == kSerialLineUp) {
        const struct timespec t = monoNow();
        int byCount;
        long long waitNs = writerLineLeftNs(shared, t, &held, &byCount);
        const long long leftNs = monoNsBetween(t, deadline);
        if (waitNs <= 0 || leftNs <= 0)
            break;
        waitNs += 1000000LL; /* past the last stop bit, by the clock */
        portUnlock(shared);
        monoSleepNs(waitNs < leftNs ? waitNs : leftNs);
        shared = portLock();
    }
    /* Stuck: the line took no more, or still holds bytes at the deadline. A
     * line that moves loses only the bursts not begun, by design, unreported. */
    const struct PortSettings* settings = portSettings();
    const size_t unsent = burstQueueSize(&shared->queue);
    if (shared->state == kSerialLineUp && (unsent > 0 || held > 0 || shared->driverFull))
        portReportStuckClose(shared->closeDropped + unsent + held);
    traceEvent(settings->number, "close", NULL);
    if (shared->line) /* none while the line is away */
        settings->transport->close(shared->line, held, shared->driverFull);
    shared->line = NULL;
    burstQueueFree(&shared->queue);
    portUnlock(shared);

    close(settings->wakeFd);
    portSettingsToChange()->wakeFd = -1;
    caller->open = 0;
    caller->answerDue = 0;
    caller->inputAt = caller->inputEnd = 0;
}

/* At unload (dlclose, or the end of the program without CLOSECOM) the writer
 * thread must not outlive the code it runs. */
__attribute__((destructor)) static void unloadLibrary(void)
{
    closePort();
    traceStop();
}

/* The port's device or address, written to buffer; NULL when it does not fit
 * (reported). */
static const char* deviceFor(int port, char* buffer, size_t size)
{
    const char* tooLong;
    const char* device = lineDeviceOf(port, buffer, size, &tooLong);
    if (device)
        return device;
    char shown[48], reason[96];
    snprintf(shown, sizeof shown, "%.40s...", tooLong ? tooLong : ""); /* escaped when reported */
    snprintf(reason, sizeof reason, "device path too long (%zu characters, at most %zu)",
             tooLong ? strlen(tooLong) : 0, size - 1);
    portReportOpenFailure(port, shown, reason, ENAMETOOLONG);
    return NULL;
}

int16_t OPENCOM(const char* modeText)
{
    closePort();
    traceConfigure(kSerialPortName);

    struct LineMode mode;
    if (!lineModeParse(modeText, &mode)) {
        portReportMalformed(modeText);
        return 0;
    }
    char buffer[PATH_MAX];
    const char* device = deviceFor(mode.port, buffer, sizeof buffer);
    if (!device)
        return 0;

    /* What the port needs besides the line comes first: once the line is
     * open, only the writer thread can still fail. */
    const char* why = NULL;
    int err = 0;
    struct BurstQueue queue;
    size_t queueBytes
        = (size_t)((long long)mode.baud * kQueueMs / (1000LL * lineBitsPerByte(&mode)));
    if (queueBytes < kMinQueueBytes)
        queueBytes = kMinQueueBytes;
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        err = errno;
        why = strerror(err);
    } else if (!burstQueueInit(&queue, queueBytes)) {
        err = ENOMEM;
        why = strerror(err);
        close(wakeFd);
    }
    if (why) {
        portReportOpenFailure(mode.port, device, why, err);
        return 0;
    }
    const struct LineTransport* transport = lineTransportFor(device);
    void* line = transport->open(device, &mode, NULL, &why, &err);
    if (!line) {
        portReportOpenFailure(mode.port, device, why, err);
        burstQueueFree(&queue);
        close(wakeFd);
        return 0;
    }

    struct PortSettings* settings = portSettingsToChange();
    settings->number = mode.port;
    memcpy(settings->device, device, strlen(device) + 1);
    settings->mode = mode;
    settings->transport = transport;
    settings->byteNs = lineByteNs(&mode);
    settings->aheadNs = kAheadBytes * settings->byteNs;
    settings->burstNs = kBurstBytes * settings->byteNs;
    settings->readWaitMs = readWaitMs();
    settings->wakeFd = wakeFd;
    settings->returnRule
        = lineReturnRule(transport, line, device, settings->identity, &settings->returnOff);

    struct PortShared* shared = portLock();
    memset(shared, 0, sizeof *shared);
    shared->line = line;
    shared->queue = queue;
    shared->state = kSerialLineUp;
    shared->emptied = monoNow();
    shared->lineFreeAt = shared->emptied;
    portUnlock(shared);

    struct PortCaller* caller = portCaller();
    caller->open = 1;
    caller->answerDue = 0;
    caller->sentAny = 0;
    caller->inputAt = caller->inputEnd = 0;
    const int rc = writerStart();
    if (rc != 0) {
        portReportOpenFailure(mode.port, device, strerror(rc), rc);
        closePort();
        return 0;
    }
    traceNamed(mode.port, "open", device, strchr(modeText, ':') + 1);
    return (int16_t)mode.port;
}

int16_t CLOSECOM(void)
{
    closePort();
    return 0;
}

/* How often the calling thread has gone to sleep of its own accord (poll,
 * sleep, a lock): a preemption by the scheduler does not count. */
static long callerSleeps(void)
{
    struct rusage usage;
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : 0;
}

/* A burst ends where the caller paused: at least kBurstPauseUs since the last
 * SENDBYTE returned, and the caller slept in between (went back to its event
 * loop). A caller merely preempted in the middle of a frame does not split it. */
static int startsNewBurst(const struct PortCaller* caller, struct timespec calledAt, long sleeps)
{
    if (!caller->sentAny)
        return 1;
    return monoNsBetween(caller->sendReturned, calledAt) >= kBurstPauseUs * 1000LL
        && sleeps != caller->sendReturnedSleeps;
}

/* A caller faster than the line slows to the line's pace: a new burst waits
 * while bursts before it still wait in the queue, for as long as the line
 * needs to carry them but at most kHoldBackBytes byte times from calledAt,
 * and only while the line moves (it took bytes within the last burst's worth
 * of line time and has room). So a moving line never has to drop a burst,
 * and a caller that sends less often than the line carries (a tick every
 * 100 ms, a query) never waits; a line that stopped keeps the queue's rule:
 * the newest bursts are kept, old ones dropped whole, and nobody waits. */
static struct PortShared* holdBackForTheLine(struct PortShared* shared, struct timespec calledAt)
{
    const struct PortSettings* settings = portSettings();
    const struct timespec until = monoAddNs(calledAt, kHoldBackBytes * settings->byteNs);
    const long long movedWithinNs = settings->aheadNs + settings->burstNs;
    for (;;) {
        const size_t queued = burstQueueSize(&shared->queue);
        const struct timespec t = monoNow();
        if (queued == 0 || shared->state != kSerialLineUp || shared->driverFull
            || monoNsBetween(shared->handedAt, t) > movedWithinNs)
            return shared;
        const long long leftNs = monoNsBetween(t, until);
        if (leftNs <= 0)
            return shared;
        /* The writer hands the queue over as the line's clock allows: look
         * again after about the line time of what waits. */
        long long napNs = (long long)queued * settings->byteNs;
        if (napNs > leftNs)
            napNs = leftNs;
        portUnlock(shared);
        monoSleepNs(napNs);
        shared = portLock();
    }
}

int16_t SENDBYTE(int16_t value)
{
    struct PortCaller* caller = portCaller();
    if (!caller->open || value < 0 || value > 255)
        return -1;
    const struct timespec calledAt = monoNow();
    const int newBurst = startsNewBurst(caller, calledAt, callerSleeps());
    struct PortShared* shared = portLock();
    if (newBurst)
        shared = holdBackForTheLine(shared, calledAt);
    const int taken = writerTake(shared, (unsigned char)value, calledAt, newBurst);
    portUnlock(shared);
    if (taken < 0)
        return -1;
    caller->answerDue = 1;
    caller->sentAny = 1;
    caller->sendReturned = monoNow();
    caller->sendReturnedSleeps = callerSleeps();
    return taken ? 0 : -1;
}

int16_t READBYTE(void)
{
    return readerNext(-1, NULL);
}

int16_t READBYTEAT(int32_t waitMs, int64_t* receivedNs)
{
    return readerNext(waitMs > 0 ? waitMs : 0, receivedNs);
}
