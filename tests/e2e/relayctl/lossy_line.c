/* A serial library (built as libTALVO.so in a folder of its own) whose line
 * never carries everything: DRAINCOM gives RELAYBENCH_TEST_DRAIN (0, 1 or -1)
 * and LINEREPORT counts RELAYBENCH_TEST_LOST bytes as lost. With
 * FOUR_ROUTINES_ONLY defined it lacks both, like a library from before they
 * existed. So a test can see what relayctl makes of a line whose bytes did
 * not all go out, which a real line shows only by chance. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

struct SerialLineReport {
    uint32_t size;
    int32_t state;
    uint64_t accepted, sent, lost;
    int64_t lineFreeNs;
    uint32_t losses, returns;
    int64_t changedNs;
};

static uint64_t accepted;

#ifndef FOUR_ROUTINES_ONLY
static long number(const char* name)
{
    const char* text = getenv(name);
    return text ? strtol(text, NULL, 10) : 0;
}
#endif

__attribute__((visibility("default"))) int16_t OPENCOM(const char* modeText)
{
    (void)modeText;
    accepted = 0;
    return 1;
}

__attribute__((visibility("default"))) int16_t CLOSECOM(void)
{
    return 0;
}

__attribute__((visibility("default"))) void SENDBYTE(int16_t value)
{
    (void)value;
    ++accepted;
}

__attribute__((visibility("default"))) int16_t READBYTE(void)
{
    return -1;
}

#ifndef FOUR_ROUTINES_ONLY
__attribute__((visibility("default"))) int16_t DRAINCOM(int32_t timeoutMs)
{
    (void)timeoutMs;
    return (int16_t)number("RELAYBENCH_TEST_DRAIN");
}

__attribute__((visibility("default"))) int16_t LINEREPORT(struct SerialLineReport* report)
{
    struct SerialLineReport filled;
    memset(&filled, 0, sizeof filled);
    filled.size = report->size;
    filled.state = 1;
    filled.accepted = accepted;
    filled.lost = (uint64_t)number("RELAYBENCH_TEST_LOST");
    filled.sent = accepted - filled.lost;
    memcpy(report, &filled, report->size < sizeof filled ? report->size : sizeof filled);
    return 0;
}
#endif
