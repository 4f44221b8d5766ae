/* Bringing a line back after a hang-up; see line_return.h. */
#include "seriallib/line_return.h"

#include "seriallib/mono_time.h"
#include "seriallib/port_messages.h"
#include "seriallib/serialport.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

int lineReturnRule(const struct LineTransport* transport, const void* line, const char* name,
                   char* identity, int* off)
{
    identity[0] = '\0';
    const char* text = getenv("RELAYBENCH_RECONNECT");
    *off = text && strcmp(text, "0") == 0;
    if (*off)
        return kLineReturnNever;
    if (text && strcmp(text, "1") != 0)
        portReportReconnectRefused(text);
    return transport->returnRule(line, name, identity);
}

int lineReturnAfterHangUp(struct PortShared* shared)
{
    if (portSettings()->returnRule == kLineReturnNever)
        return kSerialLineGone;
    shared->awaySince = shared->changedAt;
    shared->awayReportedAt = shared->changedAt;
    shared->nextTry = monoAddMs(shared->changedAt, kReturnFirstMs);
    shared->retryNs = 2LL * kReturnFirstMs * 1000000LL;
    shared->inUseReported = 0;
    return kSerialLineAway;
}

/* The line is back: a fresh start, as after OPENCOM but for the counts. */
static void comeBack(struct PortShared* shared, void* line, struct timespec t)
{
    shared->line = line;
    shared->state = kSerialLineUp;
    shared->returns += 1;
    shared->changedAt = t;
    shared->lineFreeAt = t;
    shared->emptied = t;
    shared->handedAt = (struct timespec){0, 0};
    shared->driverFull = 0;
    shared->answerWanted = 0;
    shared->hangUpReported = 0;
    portReportReturn(shared, monoNsBetween(shared->awaySince, t));
}

long long lineReturnStep(struct PortShared** sharedIo, const int* cancel)
{
    struct PortShared* shared = *sharedIo;
    const struct PortSettings* settings = portSettings();
    const struct LineTransport* transport = settings->transport;
    if (shared->line) {
        /* The old line goes at once: nothing more can pass it. */
        void* old = shared->line;
        shared->line = NULL;
        portUnlock(shared);
        transport->close(old, 0, 0);
        shared = portLock();
    }
    struct timespec t = monoNow();
    long long waitNs = monoNsBetween(t, shared->nextTry);
    if (shared->stopping || shared->state != kSerialLineAway) {
        *sharedIo = shared;
        return 0;
    }
    if (waitNs <= 0) {
        portUnlock(shared);
        void* line = NULL;
        const char* why = "another device, or none, at the name";
        int err = 0;
        if (settings->returnRule != kLineReturnSameDevice
            || transport->sameDevice(settings->device, settings->identity))
            line = transport->open(settings->device, &settings->mode, cancel, &why, &err);
        shared = portLock();
        t = monoNow();
        if (line && shared->stopping) {
            portUnlock(shared);
            transport->close(line, 0, 0);
            shared = portLock();
            *sharedIo = shared;
            return 0;
        }
        if (line) {
            comeBack(shared, line, t);
            *sharedIo = shared;
            return 0;
        }
        if ((err == EBUSY || err == EWOULDBLOCK) && !shared->inUseReported) {
            shared->inUseReported = 1;
            portReportBackInUse(why);
        }
        shared->nextTry = monoAddNs(t, shared->retryNs);
        shared->retryNs *= 2;
        if (shared->retryNs > kReturnLongestMs * 1000000LL)
            shared->retryNs = kReturnLongestMs * 1000000LL;
        waitNs = monoNsBetween(t, shared->nextTry);
        if (monoNsBetween(shared->awayReportedAt, t) >= kStillAwayReportMs * 1000000LL) {
            shared->awayReportedAt = t;
            portReportStillAway(monoNsBetween(shared->awaySince, t), why);
        }
    }
    *sharedIo = shared;
    return waitNs > 0 ? waitNs : 1;
}
