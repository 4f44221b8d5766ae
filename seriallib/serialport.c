/* Serial port library on POSIX termios; see serialport.h for the contract. */
#define _GNU_SOURCE
#include "serialport.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#ifndef SERIALPORT_NAME
#define SERIALPORT_NAME "serialport"
#endif

enum {
    kDefaultReadWaitMs = 100,
    kMaxReadWaitMs = 60000,
    kWriteWaitMs = 500,    /* how long one SENDBYTE may wait for room */
    kMinDrainMs = 50,      /* CLOSECOM's drain wait, at least ... */
    kMaxDrainMs = 2000     /* ... and at most */
};

struct ModeText {
    int port;      /* n of COMn */
    speed_t speed;
    int baud;
    char parity;   /* 'N', 'E' or 'O' */
    int dataBits;  /* 5..8 */
    int stopBits;  /* 1 or 2 */
};

struct Port {
    int fd; /* -1 while no port is open */
    int number;
    char device[256];
    struct termios saved;
    int baud;
    int bitsPerByte;
    int readWaitMs;
    int answerDue;            /* a SENDBYTE is waiting for its answer */
    struct timespec deadline; /* until when READBYTE may wait for it */
    int stalled;              /* output did not drain; sends drop until it does */
    int hungUpReported;
};

static struct Port g_port = {.fd = -1};

/* ---- time ---------------------------------------------------------------- */

static struct timespec now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

static struct timespec addMs(struct timespec t, long ms)
{
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

/* Milliseconds from now until t, rounded up; 0 when t has passed. */
static int msUntil(struct timespec t)
{
    struct timespec n = now();
    long long ns = (long long)(t.tv_sec - n.tv_sec) * 1000000000LL + (t.tv_nsec - n.tv_nsec);
    if (ns <= 0)
        return 0;
    long long ms = (ns + 999999LL) / 1000000LL;
    return ms > 0x7fffffff ? 0x7fffffff : (int)ms;
}

/* ---- mode text ------------------------------------------------------------ */

/* Reads an unsigned decimal number without sign or leading zero; advances *p. */
static int readNumber(const char **p, long max, long *out)
{
    const char *s = *p;
    if (*s < '0' || *s > '9' || (*s == '0' && s[1] >= '0' && s[1] <= '9'))
        return 0;
    long v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (*s - '0');
        if (v > max)
            return 0;
        ++s;
    }
    *p = s;
    *out = v;
    return 1;
}

static int speedFor(long baud, speed_t *speed)
{
    static const struct { long baud; speed_t speed; } table[] = {
        {110, B110},     {300, B300},     {600, B600},     {1200, B1200},
        {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},
        {38400, B38400}, {57600, B57600}, {115200, B115200}};
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i)
        if (table[i].baud == baud) {
            *speed = table[i].speed;
            return 1;
        }
    return 0;
}

static int parseModeText(const char *text, struct ModeText *mode)
{
    long v;
    const char *p = text;
    if (!p || strncmp(p, "COM", 3) != 0)
        return 0;
    p += 3;
    if (!readNumber(&p, 99, &v) || v < 1 || *p++ != ':')
        return 0;
    mode->port = (int)v;
    if (!readNumber(&p, 1000000, &v) || !speedFor(v, &mode->speed) || *p++ != ',')
        return 0;
    mode->baud = (int)v;
    char parity = *p++;
    if (parity == 'n' || parity == 'e' || parity == 'o')
        parity = (char)(parity - 'a' + 'A');
    if ((parity != 'N' && parity != 'E' && parity != 'O') || *p++ != ',')
        return 0;
    mode->parity = parity;
    if (!readNumber(&p, 8, &v) || v < 5 || *p++ != ',')
        return 0;
    mode->dataBits = (int)v;
    if (!readNumber(&p, 2, &v) || v < 1 || *p != '\0')
        return 0;
    mode->stopBits = (int)v;
    return 1;
}

/* ---- reports -------------------------------------------------------------- */

static void printable(const char *text, char *out, size_t size)
{
    size_t n = 0;
    for (; text && *text && n + 1 < size; ++text)
        out[n++] = (*text >= 32 && *text < 127) ? *text : '?';
    out[n] = '\0';
}

static void reportOpenFailure(int port, const char *device, const char *reason, int err)
{
    const char *hint = err == EACCES
        ? " (add the user to the group 'dialout': sudo usermod -aG dialout $USER, then log in again)"
        : "";
    fprintf(stderr, SERIALPORT_NAME ": OPENCOM COM%d: %s: %s%s\n", port, device, reason, hint);
    /* A program started from the desktop menu has no visible standard error:
     * the same line goes to the system log (the journal), under the program's
     * name unless the program chose another with openlog(). */
    syslog(LOG_USER | LOG_WARNING, SERIALPORT_NAME ": OPENCOM COM%d: %s: %s%s", port, device,
           reason, hint);
}

/* ---- the port ------------------------------------------------------------- */

static int readWaitMs(void)
{
    const char *text = getenv("RELAYBENCH_READ_WAIT_MS");
    if (!text || !*text)
        return kDefaultReadWaitMs;
    char *end = NULL;
    long v = strtol(text, &end, 10);
    if (*end != '\0' || v < 1 || v > kMaxReadWaitMs) {
        fprintf(stderr, SERIALPORT_NAME ": RELAYBENCH_READ_WAIT_MS must be 1 to %d ms; using %d\n",
                kMaxReadWaitMs, kDefaultReadWaitMs);
        return kDefaultReadWaitMs;
    }
    return (int)v;
}

static void configure(struct termios *t, const struct ModeText *mode)
{
    cfmakeraw(t);
    t->c_iflag &= ~(tcflag_t)(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    t->c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL);
    t->c_cflag |= CLOCAL | CREAD;
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t->c_cflag |= sizes[mode->dataBits - 5];
    if (mode->parity != 'N') {
        t->c_cflag |= PARENB;
        t->c_iflag |= INPCK;
        if (mode->parity == 'O')
            t->c_cflag |= PARODD;
    }
    if (mode->stopBits == 2)
        t->c_cflag |= CSTOPB;
    /* VMIN 1 with O_NONBLOCK: an empty queue reads as EAGAIN, so a read of 0
     * bytes can only mean the line hung up. */
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
    cfsetispeed(t, mode->speed);
    cfsetospeed(t, mode->speed);
}

static void releasePort(void)
{
    if (g_port.fd < 0)
        return;
    /* Let what was sent reach the line, but never hang on a stuck one. */
    int pending = 0;
    if (ioctl(g_port.fd, TIOCOUTQ, &pending) == 0 && pending > 0) {
        long byteUs = 1000000L * g_port.bitsPerByte / g_port.baud;
        long waitMs = 2L * pending * byteUs / 1000 + kMinDrainMs;
        if (waitMs > kMaxDrainMs)
            waitMs = kMaxDrainMs;
        struct timespec until = addMs(now(), waitMs);
        const struct timespec tick = {0, 1000000L};
        while (ioctl(g_port.fd, TIOCOUTQ, &pending) == 0 && pending > 0 && msUntil(until) > 0)
            nanosleep(&tick, NULL);
    }
    while (tcsetattr(g_port.fd, TCSANOW, &g_port.saved) != 0 && errno == EINTR) {
    }
    ioctl(g_port.fd, TIOCNXCL);
    flock(g_port.fd, LOCK_UN);
    close(g_port.fd); /* not retried on EINTR: on Linux the descriptor is gone */
    g_port.fd = -1;
    g_port.answerDue = 0;
}

int16_t OPENCOM(const char *modeText)
{
    releasePort();

    struct ModeText mode;
    if (!parseModeText(modeText, &mode)) {
        char shown[64];
        printable(modeText, shown, sizeof shown);
        fprintf(stderr, SERIALPORT_NAME ": OPENCOM: malformed mode text \"%s\" "
                        "(expected e.g. COM1:9600,N,8,2)\n", shown);
        return 0;
    }

    char variable[32];
    snprintf(variable, sizeof variable, "RELAYBENCH_COM%d", mode.port);
    const char *named = getenv(variable);
    char device[256];
    if (named && *named)
        snprintf(device, sizeof device, "%s", named);
    else
        snprintf(device, sizeof device, "/dev/ttyS%d", mode.port - 1);

    int fd;
    do {
        fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int err = errno;
        reportOpenFailure(mode.port, device, strerror(err), err);
        return 0;
    }
    const char *why = NULL;
    int err = 0;
    struct termios saved, wanted;
    if (!isatty(fd)) {
        why = "not a serial device";
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        err = errno;
        why = (err == EWOULDBLOCK) ? "in use by another program" : strerror(err);
    } else if (ioctl(fd, TIOCEXCL) != 0 || tcgetattr(fd, &saved) != 0) {
        err = errno;
        why = strerror(err);
    } else {
        wanted = saved;
        configure(&wanted, &mode);
        int rc;
        while ((rc = tcsetattr(fd, TCSANOW, &wanted)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            err = errno;
            why = strerror(err);
        }
    }
    if (why) {
        reportOpenFailure(mode.port, device, why, err);
        ioctl(fd, TIOCNXCL);
        close(fd);
        return 0;
    }
    /* Bytes that arrived before anyone listened are not answers to anything. */
    tcflush(fd, TCIOFLUSH);

    g_port.fd = fd;
    g_port.number = mode.port;
    snprintf(g_port.device, sizeof g_port.device, "%s", device);
    g_port.saved = saved;
    g_port.baud = mode.baud;
    g_port.bitsPerByte = 1 + mode.dataBits + (mode.parity != 'N') + mode.stopBits;
    g_port.readWaitMs = readWaitMs();
    g_port.answerDue = 0;
    g_port.stalled = 0;
    g_port.hungUpReported = 0;
    return (int16_t)mode.port;
}

int16_t CLOSECOM(void)
{
    releasePort();
    return 0;
}

static void reportHangUp(void)
{
    if (g_port.hungUpReported)
        return;
    g_port.hungUpReported = 1;
    fprintf(stderr, SERIALPORT_NAME ": COM%d: %s: line hung up (device gone?)\n",
            g_port.number, g_port.device);
}

int16_t SENDBYTE(int16_t value)
{
    if (g_port.fd < 0 || value < 0 || value > 255)
        return -1;
    const unsigned char byte = (unsigned char)value;
    /* A stalled line gets no further wait until it takes bytes again. */
    int waitMs = g_port.stalled ? 0 : kWriteWaitMs;
    for (;;) {
        ssize_t n = write(g_port.fd, &byte, 1);
        if (n == 1) {
            g_port.stalled = 0;
            g_port.answerDue = 1;
            g_port.deadline = addMs(now(), g_port.readWaitMs);
            return 0;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            struct pollfd p = {g_port.fd, POLLOUT, 0};
            int rc = poll(&p, 1, waitMs);
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc == 1 && (p.revents & POLLOUT)) {
                waitMs = 0;
                continue;
            }
            if (rc == 1 && (p.revents & (POLLHUP | POLLERR))) {
                reportHangUp();
                return -1;
            }
            if (!g_port.stalled)
                fprintf(stderr, SERIALPORT_NAME ": COM%d: %s: output stalled, bytes dropped\n",
                        g_port.number, g_port.device);
            g_port.stalled = 1;
            return -1;
        }
        reportHangUp(); /* EIO and the like: the device went away */
        return -1;
    }
}

int16_t READBYTE(void)
{
    if (g_port.fd < 0)
        return -1;
    for (;;) {
        unsigned char byte;
        ssize_t n = read(g_port.fd, &byte, 1);
        if (n == 1) {
            g_port.answerDue = 0;
            return byte;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN) {
            reportHangUp();
            return -1;
        }
        /* Nothing waiting: wait only while an answer to a send is due. */
        if (!g_port.answerDue)
            return -1;
        int waitMs = msUntil(g_port.deadline);
        if (waitMs == 0) {
            g_port.answerDue = 0;
            return -1;
        }
        struct pollfd p = {g_port.fd, POLLIN, 0};
        int rc = poll(&p, 1, waitMs);
        if (rc < 0 && errno != EINTR)
            return -1;
        if (rc == 1 && !(p.revents & POLLIN)) {
            reportHangUp();
            return -1;
        }
        /* A byte arrived, the wait ran out or a signal came: read again. */
    }
}
