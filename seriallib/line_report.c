/* What the library knows of its line, for our own tools: LINEREPORT and
 * DRAINCOM (serialport.h). Both only look at the shared state and wait; they
 * never send, read or change the line. */
#include "seriallib/serialport.h"

#include "seriallib/line_writer.h"
#include "seriallib/mono_time.h"
#include "seriallib/port_state.h"

#include <string.h>

enum {
    kDrainRecheckMs = 10 /* while bytes wait for the writer or the driver counts, look this often */
};

int16_t LINEREPORT(struct SerialLineReport* report)
{
    if (!report)
        return -1;
    struct SerialLineReport filled;
    memset(&filled, 0, sizeof filled);
    filled.size = report->size;
    filled.state = kSerialLineClosed;
    const int open = portCaller()->open;
    if (open) {
        struct PortShared* shared = portLock();
        filled.state = shared->state;
        filled.accepted = shared->accepted;
        filled.sent = shared->sent;
        filled.lost = shared->lost;
        filled.lineFreeNs = monoToNs(shared->lineFreeAt);
        filled.losses = shared->losses;
        filled.returns = shared->returns;
        filled.changedNs = shared->losses + shared->returns > 0 ? monoToNs(shared->changedAt) : 0;
        portUnlock(shared);
    }
    /* A caller built against an older, shorter report gets what fits. */
    const size_t n = report->size < sizeof filled ? report->size : sizeof filled;
    memcpy(report, &filled, n);
    return open ? 0 : -1;
}

int16_t DRAINCOM(int32_t timeoutMs)
{
    if (!portCaller()->open)
        return -1;
    const long long byteNs = portSettings()->byteNs;
    const struct timespec deadline = monoAddMs(monoNow(), timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        struct PortShared* shared = portLock();
        if (shared->state != kSerialLineUp) {
            portUnlock(shared);
            return -1;
        }
        const struct timespec t = monoNow();
        const size_t waiting = writerWaiting(shared);
        size_t held;
        int byCount;
        const long long leftNs = writerLineLeftNs(shared, t, &held, &byCount);
        portUnlock(shared);
        if (waiting == 0 && leftNs <= 0)
            return 0;
        const long long untilDeadline = monoNsBetween(t, deadline);
        if (untilDeadline <= 0)
            return 1;
        /* By the clock alone the moment is known; bytes still queued, or a
         * driver's count, are looked at again now and then. */
        long long sleepNs = leftNs + (long long)waiting * byteNs;
        if ((waiting > 0 || byCount) && sleepNs > kDrainRecheckMs * 1000000LL)
            sleepNs = kDrainRecheckMs * 1000000LL;
        monoSleepNs(sleepNs < untilDeadline ? sleepNs : untilDeadline);
    }
}
