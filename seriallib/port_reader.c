/* Reading the line; see port_reader.h. */
#include "seriallib/port_reader.h"

#include "seriallib/line_writer.h"
#include "seriallib/mono_time.h"
#include "seriallib/port_state.h"
#include "seriallib/serialport.h"
#include "seriallib/trace.h"

#include <errno.h>
#include <poll.h>

/* Until when READBYTE may wait for an answer. The wait counts from when the
 * last byte sent left the library; while it still waits in the queue, from
 * the SENDBYTE call. */
static struct timespec answerDeadline(const struct PortShared* shared)
{
    const int waitMs = portSettings()->readWaitMs;
    if (burstQueueSize(&shared->queue) == 0)
        return monoAddMs(monoLater(shared->lastSend, shared->emptied), waitMs);
    return monoAddMs(shared->lastSend, waitMs);
}

static int lineGone(void)
{
    struct PortShared* shared = portLock();
    const int gone = shared->state != kSerialLineUp;
    portUnlock(shared);
    return gone;
}

int16_t readerNext(int waitMs, int64_t* receivedNs)
{
    struct PortCaller* caller = portCaller();
    if (!caller->open)
        return -1;
    const struct PortSettings* settings = portSettings();
    const struct LineTransport* transport = settings->transport;
    if (transport->inputEndsAtHangUp && lineGone()) {
        caller->answerDue = 0;
        return -1;
    }
    /* READBYTEAT's wait counts from when it first finds nothing: a byte
     * already taken costs no look at the clock. */
    struct timespec until = {0, 0};
    int waiting = 0;
    for (;;) {
        if (caller->inputAt < caller->inputEnd) {
            caller->answerDue = 0;
            const unsigned char byte = caller->input[caller->inputAt++];
            traceByte(settings->number, "rx", byte);
            if (receivedNs)
                *receivedNs = monoToNs(caller->inputTakenAt);
            return byte;
        }
        /* Whatever waits, in one read: a tick that reads until nothing waits
         * keeps up with far more than the line's rate. */
        struct PortShared* shared = portLock();
        if (!shared->line) {
            /* Away: the writer thread let the old line go. No answer to a
             * send before the hang-up is due on the line that comes back. */
            portUnlock(shared);
            caller->answerDue = 0;
            return -1;
        }
        const ssize_t n = transport->read(shared->line, caller->input, sizeof caller->input);
        if (n > 0) {
            caller->inputTakenAt = monoNow();
            portUnlock(shared);
            caller->inputAt = 0;
            caller->inputEnd = (size_t)n;
            continue;
        }
        if (n < 0) {
            writerHangUp(shared);
            portUnlock(shared);
            caller->answerDue = 0;
            return -1;
        }
        /* Nothing waiting: READBYTE waits only while an answer to a send is due. */
        int wait;
        if (waitMs >= 0) {
            if (!waiting)
                until = monoAddMs(monoNow(), waitMs);
            waiting = 1;
            wait = monoMsUntil(until);
        } else {
            wait = caller->answerDue ? monoMsUntil(answerDeadline(shared)) : 0;
            if (wait == 0)
                caller->answerDue = 0;
        }
        if (wait > 0 && transport->gatherUs > 0 && burstQueueSize(&shared->queue) > 0
            && !shared->answerWanted) {
            /* The query waits in the queue, gathered: it need not wait for
             * more bytes, the caller waits for its answer. */
            shared->answerWanted = 1;
            writerWake();
        }
        struct pollfd p;
        transport->watch(shared->line, kLineWatchInput, &p);
        const uint32_t returns = shared->returns; /* which line p watches */
        portUnlock(shared);
        if (wait == 0)
            return -1;
        const int rc = poll(&p, 1, wait);
        if (rc < 0 && errno != EINTR)
            return -1;
        if (rc == 1 && !(transport->seen(p.revents) & kLineSeenInput)) {
            /* Only the line watched hung up: the writer thread may have let
             * it go meanwhile and opened it again. */
            shared = portLock();
            if (shared->returns == returns)
                writerHangUp(shared);
            portUnlock(shared);
            caller->answerDue = 0;
            return -1;
        }
        /* A byte arrived, the wait ran out (the deadline may have moved on, if
         * the byte left the queue meanwhile) or a signal came: read again. */
    }
}
