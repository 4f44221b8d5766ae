/* A serial library with all seven routines, each giving a value of its own,
 * to test that the Python package's binding finds the three beyond the four. */
#include "seriallib/serialport.h"

#include <string.h>

int16_t OPENCOM(const char* modeText)
{
    (void)modeText;
    return 1;
}

int16_t CLOSECOM(void)
{
    return 0;
}

int16_t SENDBYTE(int16_t value)
{
    return value == 13 ? -1 : 0;
}

int16_t READBYTE(void)
{
    return 42;
}

int16_t LINEREPORT(struct SerialLineReport* report)
{
    const uint32_t size = report->size < sizeof *report ? report->size : sizeof *report;
    struct SerialLineReport r;
    memset(&r, 0, sizeof r);
    r.size = size;
    r.state = kSerialLineUp;
    r.accepted = 10;
    r.sent = 9;
    r.lost = 1;
    r.lineFreeNs = 123456789;
    memcpy(report, &r, size);
    return 0;
}

int16_t DRAINCOM(int32_t timeoutMs)
{
    return timeoutMs > 100 ? 0 : 1;
}

int16_t READBYTEAT(int32_t waitMs, int64_t* receivedNs)
{
    if (receivedNs)
        *receivedNs = 1000 + waitMs;
    return 135;
}
