/* Handing bytes to the line; see line_writer.h. */
#define _GNU_SOURCE
#include "seriallib/line_writer.h"

#include "seriallib/line_return.h"
#include "seriallib/mono_time.h"
#include "seriallib/port_messages.h"
#include "seriallib/serialport.h"
#include "seriallib/trace.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

enum {
    kRecheckMs = 10 /* how often a full line, or one that holds too much, is tried again */
};

/* How long until the line holds no more than limitNs; 0 when it does now. A
 * line held back by its own count is asked again every kRecheckMs at most. */
static long long waitUntilHolds(long long held, int byCount, long long limitNs)
{
    const long long wait = held - limitNs;
    if (wait <= 0)
        return 0;
    if (byCount && wait < kRecheckMs * 1000000LL)
        return kRecheckMs * 1000000LL;
    return wait;
}

long long writerLineLeftNs(struct PortShared* shared, struct timespec t, size_t* held, int* byCount)
{
    const struct PortSettings* settings = portSettings();
    long long byClock = monoNsBetween(t, shared->lineFreeAt);
    if (byClock < 0)
        byClock = 0;
    *held = shared->state == kSerialLineUp ? settings->transport->pending(shared->line) : 0;
    const long long counted = (long long)*held * settings->byteNs;
    *byCount = counted > byClock;
    return *byCount ? counted : byClock;
}

size_t writerWaiting(struct PortShared* shared)
{
    const size_t backlog
        = shared->state == kSerialLineUp ? portSettings()->transport->backlog(shared->line) : 0;
    return burstQueueSize(&shared->queue) + backlog;
}

/* Set by writerStop, read by the writer thread while it opens a line that
 * came back without the lock: the open gives up soon. */
static int g_stopOpening;

void writerHangUp(struct PortShared* shared)
{
    if (shared->state != kSerialLineUp)
        return;
    /* Nothing waiting can ever leave: not even after the line comes back. */
    shared->lost += burstQueueSize(&shared->queue);
    burstQueueClear(&shared->queue);
    shared->losses += 1;
    shared->changedAt = monoNow();
    shared->state = lineReturnAfterHangUp(shared);
    portReportHangUp(shared);
    if (shared->state == kSerialLineAway)
        writerWake(); /* the writer lets the line go and tries it again */
}

/* Hands waiting bytes to the line without waiting, keeping pace with it: a
 * burst begins only while the line holds at most aheadNs, and is given at
 * most burstNs more of it at once; the rest of a longer burst follows as the
 * line takes it (a tick, 20 bytes, goes at once). While stopping, bursts not
 * begun are thrown away and the one under way is finished without pacing.
 * Gives how long until more may go (ns), or 0 when nothing waits for the
 * clock: the queue is empty, the line is full (driverFull; the writer waits
 * for room) or it hung up. */
static long long pump(struct PortShared* shared)
{
    const struct PortSettings* settings = portSettings();
    const struct LineTransport* transport = settings->transport;
    if (shared->state == kSerialLineUp && transport->backlog(shared->line) > 0) {
        /* Bytes the line kept back go first. */
        if (transport->write(shared->line, NULL, 0) < 0)
            writerHangUp(shared);
        shared->driverFull = transport->backlog(shared->line) > 0;
        if (shared->driverFull)
            return 0;
    }
    while (shared->state == kSerialLineUp && burstQueueSize(&shared->queue) > 0) {
        const struct timespec t = monoNow();
        const int started = burstQueueHeadStarted(&shared->queue);
        size_t n = burstQueueHeadSize(&shared->queue);
        if (shared->stopping && !started) {
            const size_t dropped = burstQueueDropUnstarted(&shared->queue);
            shared->closeDropped += dropped;
            shared->lost += dropped;
            continue;
        }
        if (!shared->stopping) {
            size_t held;
            int byCount;
            const long long heldNs = writerLineLeftNs(shared, t, &held, &byCount);
            const long long limit = started
                ? settings->aheadNs + settings->burstNs - settings->byteNs
                : settings->aheadNs;
            const long long wait = waitUntilHolds(heldNs, byCount, limit);
            if (wait > 0)
                return wait;
            const size_t room
                = (size_t)((settings->aheadNs + settings->burstNs - heldNs) / settings->byteNs);
            if (n > room)
                n = room;
        }
        const unsigned char* data;
        burstQueuePeek(&shared->queue, &data);
        const ssize_t written = transport->write(shared->line, data, n);
        if (written > 0) {
            burstQueueConsume(&shared->queue, (size_t)written);
            shared->sent += (uint64_t)written;
            shared->handedAt = t;
            shared->lineFreeAt = monoAddNs(monoLater(shared->lineFreeAt, t),
                                           (long long)written * settings->byteNs);
            if (burstQueueSize(&shared->queue) == 0)
                shared->emptied = t;
            shared->driverFull = (size_t)written < n || transport->backlog(shared->line) > 0;
            if (shared->driverFull)
                return 0;
            continue;
        }
        if (written == 0) {
            shared->driverFull = 1;
            return 0;
        }
        writerHangUp(shared); /* EIO and the like: the device went away; the connection ended */
    }
    return 0;
}

void writerWake(void)
{
    const uint64_t one = 1;
    while (write(portSettings()->wakeFd, &one, sizeof one) < 0 && errno == EINTR) { }
}

int writerTake(struct PortShared* shared, unsigned char byte, struct timespec calledAt,
               int newBurst)
{
    const struct PortSettings* settings = portSettings();
    if (shared->state != kSerialLineUp) {
        portReportHangUp(shared);
        return -1;
    }
    if (newBurst)
        burstQueueEndBurst(&shared->queue);
    const int wasEmpty = burstQueueSize(&shared->queue) == 0;
    const unsigned long droppedBefore = shared->queue.droppedBytes;
    traceByte(settings->number, "tx", byte);
    const int kept = burstQueuePush(&shared->queue, byte);
    shared->accepted += 1;
    const unsigned long dropped = shared->queue.droppedBytes - droppedBefore;
    if (dropped > 0) {
        shared->lost += dropped;
        if (traceOn()) {
            char count[32];
            snprintf(count, sizeof count, "%lu", dropped);
            traceEvent(settings->number, "drop", count);
        }
    }
    portReportDrops(shared, calledAt);
    shared->lastSend = calledAt;
    if (settings->transport->gatherUs > 0) {
        /* The writer gathers the burst and hands it over whole. */
        if (kept && wasEmpty) {
            shared->gatherFrom = calledAt;
            writerWake();
        }
    } else if (kept && (wasEmpty || burstQueueHeadStarted(&shared->queue))) {
        /* Nothing ahead of this byte, or it continues the burst under way:
         * hand it over here and now if the line allows. Otherwise the writer,
         * which keeps the time of what waits, takes over. */
        pump(shared);
        if (wasEmpty && burstQueueSize(&shared->queue) > 0)
            writerWake();
    }
    return kept;
}

/* How long the writer may gather a new burst still (ns); 0 or less when it
 * is to go now. */
static long long gatherLeftNs(const struct PortShared* shared)
{
    const struct LineTransport* transport = portSettings()->transport;
    if (transport->gatherUs <= 0 || shared->stopping || shared->answerWanted
        || burstQueueSize(&shared->queue) == 0 || burstQueueHeadStarted(&shared->queue))
        return 0;
    const struct timespec t = monoNow();
    const long long gatherNs = transport->gatherUs * 1000LL - monoNsBetween(shared->lastSend, t);
    /* A caller that never pauses still gets its bytes out. */
    const long long capNs = transport->gatherMaxUs * 1000LL - monoNsBetween(shared->gatherFrom, t);
    return capNs < gatherNs ? capNs : gatherNs;
}

/* The writer thread: hands bursts over as the line's clock allows, sleeping
 * until the next may go, or in ppoll() until the line has room again; no
 * call from the program is needed. When CLOSECOM asks it to stop, it
 * finishes the burst that has begun to leave (until drainUntil at the
 * latest) and ends. */
static void* writerMain(void* unused)
{
    (void)unused;
    const struct PortSettings* settings = portSettings();
    const struct LineTransport* transport = settings->transport;
    struct PortShared* shared = portLock();
    for (;;) {
        if (shared->state == kSerialLineAway) {
            /* Away: nothing to send, only the next try to wait for. */
            const long long tryNs = lineReturnStep(&shared, &g_stopOpening);
            if (shared->stopping)
                break;
            if (shared->state != kSerialLineAway)
                continue;
            struct pollfd fds[2]
                = {{settings->wakeFd, POLLIN, 0}, {lineReturnWatchFd(), POLLIN, 0}};
            const struct timespec timeout = monoSpan(tryNs);
            portUnlock(shared);
            const int rc = ppoll(fds, 2, &timeout, NULL);
            if (rc > 0 && (fds[0].revents & POLLIN)) {
                uint64_t count;
                while (read(settings->wakeFd, &count, sizeof count) < 0 && errno == EINTR) { }
            }
            shared = portLock();
            if (rc > 0 && fds[1].fd >= 0 && (fds[1].revents & POLLIN))
                lineReturnNameChanged(shared);
            continue;
        }
        const long long gatherNs = gatherLeftNs(shared);
        const long long paceNs = gatherNs > 0 ? gatherNs : pump(shared);
        if (gatherNs <= 0)
            shared->answerWanted = 0;
        const int up = shared->state == kSerialLineUp;
        const int pending
            = up && (burstQueueSize(&shared->queue) > 0 || transport->backlog(shared->line) > 0);
        /* A full line is also tried again every kRecheckMs: a pseudo-terminal
         * wakes its writer only once its reader has taken nearly all it holds,
         * though it has room again as soon as the reader takes some. */
        long long timeoutNs = !pending            ? -1
            : shared->driverFull && gatherNs <= 0 ? kRecheckMs * 1000000LL
                                                  : paceNs;
        if (shared->stopping) {
            const long long leftNs = monoNsBetween(monoNow(), shared->drainUntil);
            if (!pending || leftNs <= 0)
                break;
            if (timeoutNs < 0 || leftNs < timeoutNs)
                timeoutNs = leftNs;
        }
        /* The line is watched for room only when it is full, and for its end
         * where the transport can tell that without input being read. */
        struct pollfd fds[2] = {{-1, 0, 0}, {settings->wakeFd, POLLIN, 0}};
        if (up)
            transport->watch(shared->line, pending && shared->driverFull ? kLineWatchRoom : 0,
                             &fds[0]);
        const struct timespec timeout = monoSpan(timeoutNs < 0 ? 0 : timeoutNs);
        portUnlock(shared);
        const int rc = ppoll(fds, 2, timeoutNs < 0 ? NULL : &timeout, NULL);
        if (rc > 0 && (fds[1].revents & POLLIN)) {
            uint64_t count;
            while (read(settings->wakeFd, &count, sizeof count) < 0 && errno == EINTR) { }
        }
        shared = portLock();
        if (rc > 0 && fds[0].fd >= 0 && (transport->seen(fds[0].revents) & kLineSeenHangUp))
            writerHangUp(shared);
    }
    portUnlock(shared);
    lineReturnStopWatching();
    return NULL;
}

int writerStart(void)
{
    struct PortCaller* caller = portCaller();
    /* Signals stay with the program's own threads. */
    sigset_t all, old;
    sigfillset(&all);
    __atomic_store_n(&g_stopOpening, 0, __ATOMIC_RELEASE);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int rc = pthread_create(&caller->writer, NULL, writerMain, NULL);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    caller->writerRunning = rc == 0;
    return rc;
}

void writerStop(struct timespec deadline)
{
    struct PortCaller* caller = portCaller();
    if (!caller->writerRunning)
        return;
    struct PortShared* shared = portLock();
    shared->drainUntil = deadline;
    shared->stopping = 1;
    __atomic_store_n(&g_stopOpening, 1, __ATOMIC_RELEASE);
    writerWake();
    portUnlock(shared);
    pthread_join(caller->writer, NULL);
    caller->writerRunning = 0;
}
