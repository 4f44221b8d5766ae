/* A serial library whose line does what the test says: DRAINCOM's result,
 * bytes LINEREPORT counts as lost at each send, the line's state, and event
 * bytes READBYTEAT gives with the stamps the test chose. The test sets it
 * through scriptedLine*() (dlopen of the loaded library). */
#include "seriallib/serialport.h"

#include <string.h>
#include <time.h>

static int g_drain;
static int g_lostPerByte;
static int g_state = kSerialLineUp;
static uint64_t g_accepted;
static uint64_t g_lost;
static int64_t g_lineFreeNs;
static int g_bytes[16];
static int64_t g_stamps[16];
static int g_queued;

static int64_t nowNs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

void scriptedLineSet(int drain, int lostPerByte, int state)
{
    g_drain = drain;
    g_lostPerByte = lostPerByte;
    g_state = state;
}

/* An event byte for READBYTEAT, stamped lineFreeNs + afterLineFreeNs. */
void scriptedLineQueue(int byte, int64_t afterLineFreeNs)
{
    if (g_queued < 16) {
        g_bytes[g_queued] = byte;
        g_stamps[g_queued] = g_lineFreeNs + afterLineFreeNs;
        ++g_queued;
    }
}

int64_t scriptedLineFreeNs(void)
{
    return g_lineFreeNs;
}

int16_t OPENCOM(const char* modeText)
{
    (void)modeText;
    g_accepted = g_lost = 0;
    g_queued = 0;
    return 1;
}

int16_t CLOSECOM(void)
{
    return 0;
}

int16_t SENDBYTE(int16_t value)
{
    (void)value;
    ++g_accepted;
    g_lost += (uint64_t)g_lostPerByte;
    /* A clock of its own, a little after the byte: the session must take
     * this one, not one it works out itself. */
    g_lineFreeNs = nowNs() + 7000000;
    return 0;
}

int16_t READBYTE(void)
{
    return -1;
}

int16_t LINEREPORT(struct SerialLineReport* report)
{
    const uint32_t size = report->size < sizeof *report ? report->size : sizeof *report;
    struct SerialLineReport r;
    memset(&r, 0, sizeof r);
    r.size = size;
    r.state = g_state;
    r.accepted = g_accepted;
    r.lost = g_lost;
    r.sent = g_accepted - g_lost;
    r.lineFreeNs = g_lineFreeNs;
    memcpy(report, &r, size);
    return 0;
}

int16_t DRAINCOM(int32_t timeoutMs)
{
    (void)timeoutMs;
    return (int16_t)g_drain;
}

int16_t READBYTEAT(int32_t waitMs, int64_t* receivedNs)
{
    if (g_queued == 0) {
        /* Waits as told, as the real one does, and gives nothing. */
        struct timespec t = {waitMs / 1000, (long)(waitMs % 1000) * 1000000};
        if (g_state == kSerialLineUp)
            nanosleep(&t, NULL);
        return -1;
    }
    const int byte = g_bytes[0];
    if (receivedNs)
        *receivedNs = g_stamps[0];
    memmove(g_bytes, g_bytes + 1, sizeof g_bytes[0] * (size_t)(g_queued - 1));
    memmove(g_stamps, g_stamps + 1, sizeof g_stamps[0] * (size_t)(g_queued - 1));
    --g_queued;
    return (int16_t)byte;
}
