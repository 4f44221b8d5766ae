/* The rules of a serial line; see line_rules.h. */
#include "seriallib/line_rules.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Each speed the mode text may name, paired with its termios constant; both lookups below scan it
   in order, and validMode accepts only bauds found here. */
static const struct {
    long baud;
    speed_t speed;
} kSpeeds[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

int lineSpeedOf(long baud, speed_t* speed)
{
    for (size_t i = 0; i < sizeof kSpeeds / sizeof kSpeeds[0]; ++i)
        if (kSpeeds[i].baud == baud) {
            *speed = kSpeeds[i].speed;
            return 1;
        }
    return 0;
}

long lineBaudOf(speed_t speed)
{
    for (size_t i = 0; i < sizeof kSpeeds / sizeof kSpeeds[0]; ++i)
        if (kSpeeds[i].speed == speed)
            return kSpeeds[i].baud;
    return 0;
}

/* An unsigned decimal number without sign or leading zero, at most max;
 * advances *p past it. */
static int readNumber(const char** p, long max, long* out)
{
    const char* s = *p;
    /* Refuses a text that does not start with a digit, and a leading zero such as "07"; a lone "0"
       is read, and validMode then refuses port 0. */
    if (*s < '0' || *s > '9' || (*s == '0' && s[1] >= '0' && s[1] <= '9'))
        return 0;
    long v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (*s - '0');
        /* Checked after each digit, so v never grows past max times ten plus nine before the loop
           stops. */
        if (v > max)
            return 0;
        ++s;
    }
    *p = s;
    *out = v;
    return 1;
}

static int validMode(const struct LineMode* m)
{
    speed_t speed;
    return m->port >= 1 && m->port <= kLineMaxPort && lineSpeedOf(m->baud, &speed)
        && (m->parity == 'N' || m->parity == 'E' || m->parity == 'O') && m->dataBits >= 5
        && m->dataBits <= 8 && (m->stopBits == 1 || m->stopBits == 2);
}

int lineModeParse(const char* text, struct LineMode* mode)
{
    struct LineMode m;
    long v;
    const char* p = text;
    if (!p || strncmp(p, "COM", 3) != 0)
        return 0;
    p += 3;
    if (!readNumber(&p, kLineMaxPort, &v) || *p++ != ':')
        return 0;
    m.port = (int)v;
    /* The bound only limits the digits; the table decides later, so "1000000" is read here but
       refused by lineSpeedOf. */
    if (!readNumber(&p, 1000000, &v) || *p++ != ',')
        return 0;
    m.baud = v;
    /* The text may end here: nothing past its terminating zero is read. */
    char parity = *p;
    /* When the text ends at the parity, p[1] is never read. */
    if (parity == '\0' || p[1] != ',')
        return 0;
    p += 2;
    /* Lower-case n, e and o become upper case; any other letter is kept as it is and refused by
       validMode. */
    if (parity == 'n' || parity == 'e' || parity == 'o')
        parity = (char)(parity - 'a' + 'A');
    m.parity = parity;
    if (!readNumber(&p, 8, &v) || *p++ != ',')
        return 0;
    m.dataBits = (int)v;
    /* Stop bits must be the last thing in the text: "COM1:9600,N,8,2x" is refused. */
    if (!readNumber(&p, 2, &v) || *p != '\0')
        return 0;
    m.stopBits = (int)v;
    if (!validMode(&m))
        return 0;
    *mode = m;
    return 1;
}

size_t lineModeFormat(const struct LineMode* mode, char* out, size_t size)
{
    if (size > 0)
        out[0] = '\0';
    /* An invalid mode leaves out as "" and gives 0, so a caller can test the length alone. */
    if (!validMode(mode))
        return 0;
    const int n = snprintf(out, size, "COM%d:%ld,%c,%d,%d", mode->port, mode->baud, mode->parity,
                           mode->dataBits, mode->stopBits);
    if (n < 0 || (size_t)n >= size) {
        if (size > 0)
            out[0] = '\0';
        return 0;
    }
    return (size_t)n;
}

size_t lineFrameFormat(const struct LineMode* mode, char* out, size_t size)
{
    /* No validMode here: values read back from a line are written as they are. */
    const int n = snprintf(out, size, "%d%c%d", mode->dataBits, mode->parity, mode->stopBits);
    if (n < 0 || (size_t)n >= size) {
        if (size > 0)
            out[0] = '\0';
        return 0;
    }
    return (size_t)n;
}

struct LineMode lineModeStandard(int port, int stopBits)
{
    const struct LineMode m = {port, 9600, 'N', 8, stopBits};
    return m;
}

int lineBitsPerByte(const struct LineMode* mode)
{
    /* 8N2 gives 1 + 8 + 0 + 2 = 11 bits; 7E1 gives 1 + 7 + 1 + 1 = 10. */
    return 1 + mode->dataBits + (mode->parity != 'N') + mode->stopBits;
}

long long lineByteNs(const struct LineMode* mode)
{
    return lineTimeNs(mode, 1);
}

long long lineTimeNs(const struct LineMode* mode, long long bytes)
{
    if (mode->baud <= 0)
        return 0;
    /* Multiplying before dividing keeps n bytes exact: at 9600 8N2, one byte is 11e9 / 9600 =
       1145833 ns. */
    return bytes * lineBitsPerByte(mode) * 1000000000LL / mode->baud;
}

const char* lineDeviceOf(int port, char* buffer, size_t size, const char** tooLong)
{
    char variable[32];
    snprintf(variable, sizeof variable, "RELAYBENCH_COM%d", port);
    const char* named = getenv(variable);
    *tooLong = NULL;
    if (named && *named) {
        const size_t length = strlen(named);
        if (length >= size) {
            *tooLong = named;
            return NULL;
        }
        memcpy(buffer, named, length + 1);
        return buffer;
    }
    /* COM1 is /dev/ttyS0; a default name that does not fit gives NULL with *tooLong left NULL. */
    if (snprintf(buffer, size, "/dev/ttyS%d", port - 1) >= (int)size)
        return NULL;
    return buffer;
}
