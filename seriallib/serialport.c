/* Serial port library on POSIX termios; see serialport.h for the contract. */
#define _GNU_SOURCE
#include "seriallib/serialport.h"

#include "seriallib/burst_queue.h"
#include "seriallib/net_line.h"
#include "seriallib/trace.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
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
    kBurstPauseUs = 500, /* a pause at least this long, slept by the caller, ends a burst */
    kQueueMs = 300, /* the send queue holds this much line time ... */
    kMinQueueBytes = 64, /* ... but never fewer bytes than this */
    kAheadBytes = 24, /* a burst may begin while the driver holds at most this much ... */
    kBurstBytes = 40, /* ... and the driver takes at most this much more of it at once */
    kRecheckMs = 10, /* how often a full driver, or one that holds too much, is tried again */
    kStallGapMs = 2000, /* drops this long apart, the line caught up between, are two stalls */
    kCloseMs = 250, /* CLOSECOM returns within this */
    kReadChunk = 4096, /* READBYTE takes what waits in reads of up to this many bytes */
    /* A network line: the time to connect (the host lookup included) and,
     * for RFC 2217, to negotiate. Together they bound a failed OPENCOM, so
     * the programs' start-up search over four ports stays short. */
    kConnectMs = 1500,
    kNegotiateMs = 1500,
    /* On a network line the writer gathers a new burst this long after its
     * last byte and sends it in one segment, not one segment per byte: the
     * programs' bytes come back to back, microseconds apart. */
    kGatherUs = 300,
    kGatherMaxUs = 2000 /* ... but never longer than this after its first byte */
};

struct ModeText {
    int port; /* n of COMn */
    speed_t speed;
    int baud;
    char parity; /* 'N', 'E' or 'O' */
    int dataBits; /* 5..8 */
    int stopBits; /* 1 or 2 */
};

/* The open port. fd, number, device, saved, baud, bitsPerByte, byteNs, aheadNs
 * and readWaitMs are written only by OPENCOM and CLOSECOM, while no writer
 * thread runs; the fields from queue to emptied are shared with the writer
 * thread and guarded by g_lock; the rest belong to the caller's thread. */
struct Port {
    int fd; /* -1 while no port is open */
    int number;
    char device[PATH_MAX];
    struct termios saved;
    int baud;
    int bitsPerByte;
    long long byteNs; /* line time of one character: bitsPerByte / baud */
    long long aheadNs; /* line time of kAheadBytes */
    long long burstNs; /* line time of kBurstBytes */
    int readWaitMs;
    int net; /* the line is netLine, a connection, not a device */
    struct NetLine netLine; /* guarded by g_lock, like the queue */

    struct BurstQueue queue; /* bytes not handed to the driver yet */
    int wakeFd; /* eventfd: SENDBYTE and CLOSECOM wake the writer */
    pthread_t writer;
    int writerRunning;
    int stopping; /* CLOSECOM asked the writer to finish */
    struct timespec drainUntil; /* ... by this time at the latest */
    struct timespec lineFreeAt; /* by the line's clock, when all bytes handed over have left */
    int driverFull; /* the driver took no more: the writer waits for room */
    int answerWanted; /* READBYTE waits: a connection's burst goes without gathering */
    struct timespec gatherFrom; /* when a byte came to a connection's empty queue */
    size_t closeDropped; /* bytes of bursts not begun, thrown away by CLOSECOM */
    int hungUp;
    int hungUpReported;
    int droppedAny; /* a burst was dropped since the port opened */
    unsigned long droppedBefore; /* bursts dropped up to the last look */
    struct timespec lastDrop; /* when the last burst was dropped */
    struct timespec lastSend; /* when the last SENDBYTE was called */
    struct timespec emptied; /* when the queue last ran empty */

    int answerDue; /* a SENDBYTE is waiting for its answer */
    int sentAny; /* a byte was sent since the port opened */
    struct timespec sendReturned; /* when the last SENDBYTE returned ... */
    long sendReturnedSleeps; /* ... and the caller's voluntary switches then */
    unsigned char input[kReadChunk]; /* received, not yet given out: input[inputAt, inputEnd) */
    size_t inputAt, inputEnd;
};

static struct Port g_port = {.fd = -1, .wakeFd = -1};
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

/* ---- time ---------------------------------------------------------------- */

static struct timespec now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

static struct timespec addNs(struct timespec t, long long ns)
{
    t.tv_sec += (time_t)(ns / 1000000000LL);
    t.tv_nsec += (long)(ns % 1000000000LL);
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

static struct timespec addMs(struct timespec t, long ms)
{
    return addNs(t, ms * 1000000LL);
}

static long long nsBetween(struct timespec from, struct timespec to)
{
    return (long long)(to.tv_sec - from.tv_sec) * 1000000000LL + (to.tv_nsec - from.tv_nsec);
}

static struct timespec later(struct timespec a, struct timespec b)
{
    return nsBetween(a, b) > 0 ? b : a;
}

/* Milliseconds from now until t, rounded up; 0 when t has passed. */
static int msUntil(struct timespec t)
{
    long long ns = nsBetween(now(), t);
    if (ns <= 0)
        return 0;
    long long ms = (ns + 999999LL) / 1000000LL;
    return ms > 0x7fffffff ? 0x7fffffff : (int)ms;
}

/* ---- mode text ------------------------------------------------------------ */

/* Reads an unsigned decimal number without sign or leading zero; advances *p. */
static int readNumber(const char** p, long max, long* out)
{
    const char* s = *p;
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

static int speedFor(long baud, speed_t* speed)
{
    static const struct {
        long baud;
        speed_t speed;
    } table[] = {{110, B110},     {300, B300},     {600, B600},      {1200, B1200},
                 {2400, B2400},   {4800, B4800},   {9600, B9600},    {19200, B19200},
                 {38400, B38400}, {57600, B57600}, {115200, B115200}};
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i)
        if (table[i].baud == baud) {
            *speed = table[i].speed;
            return 1;
        }
    return 0;
}

static int parseModeText(const char* text, struct ModeText* mode)
{
    long v;
    const char* p = text;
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

static void printable(const char* text, char* out, size_t size)
{
    size_t n = 0;
    for (; text && *text && n + 1 < size; ++text)
        out[n++] = (*text >= 32 && *text < 127) ? *text : '?';
    out[n] = '\0';
}

static void reportOpenFailure(int port, const char* device, const char* reason, int err)
{
    const char* hint = err == EACCES ? " (add the user to the group 'dialout': sudo usermod -aG "
                                       "dialout $USER, then log in again)"
                                     : "";
    fprintf(stderr, SERIALPORT_NAME ": OPENCOM COM%d: %s: %s%s\n", port, device, reason, hint);
    /* A program started from the desktop menu has no visible standard error:
     * the same line goes to the system log (the journal), under the program's
     * name unless the program chose another with openlog(). */
    syslog(LOG_USER | LOG_WARNING, SERIALPORT_NAME ": OPENCOM COM%d: %s: %s%s", port, device,
           reason, hint);
    traceNamed(port, "refused", device, reason);
}

/* Called with g_lock held, from either thread. */
static void reportHangUp(void)
{
    if (g_port.hungUpReported)
        return;
    g_port.hungUpReported = 1;
    traceEvent(g_port.number, "hangup", NULL);
    fprintf(stderr, SERIALPORT_NAME ": COM%d: %s: line hung up (%s)\n", g_port.number,
            g_port.device, g_port.net ? "connection closed or lost" : "device gone?");
}

/* Called with g_lock held after each byte queued at t. A stall's first drop is
 * reported. A drop starts a new stall only when the queue ran empty since the
 * last drop (the line caught up) and kStallGapMs have passed since then: a
 * line that lets a few bytes through in the middle of a stall, as a
 * pseudo-terminal does while its buffers settle, does not make it two. */
static void reportDrops(struct timespec t)
{
    if (g_port.queue.droppedBursts == g_port.droppedBefore)
        return;
    g_port.droppedBefore = g_port.queue.droppedBursts;
    const int newStall = !g_port.droppedAny
        || (nsBetween(g_port.lastDrop, g_port.emptied) > 0
            && nsBetween(g_port.lastDrop, t) >= kStallGapMs * 1000000LL);
    g_port.droppedAny = 1;
    g_port.lastDrop = t;
    if (!newStall)
        return;
    fprintf(stderr,
            SERIALPORT_NAME ": COM%d: %s: the line does not keep up (stalled, or sent to "
                            "faster than it carries); dropping the oldest bursts whole, "
                            "keeping the newest %zu bytes\n",
            g_port.number, g_port.device, g_port.queue.capacity);
}

/* ---- the port ------------------------------------------------------------- */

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
        char shown[48];
        printable(text, shown, sizeof shown);
        fprintf(stderr,
                SERIALPORT_NAME ": RELAYBENCH_READ_WAIT_MS \"%s\" refused: a whole number of "
                                "ms from 1 to %d, digits only; using %d\n",
                shown, kMaxReadWaitMs, kDefaultReadWaitMs);
        return kDefaultReadWaitMs;
    }
    return (int)v;
}

static void configure(struct termios* t, const struct ModeText* mode)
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

/* The line went away: nothing waiting can ever leave. Called with g_lock held. */
static void lineHungUp(void)
{
    g_port.hungUp = 1;
    burstQueueClear(&g_port.queue);
    reportHangUp();
}

/* Bytes the driver reports as not yet sent (TIOCOUTQ); 0 where it reports
 * nothing, as on a pseudo-terminal, which always says 0. */
static int bytesInDriver(void)
{
    if (g_port.net)
        return (int)netLinePending(&g_port.netLine);
    int waiting = 0;
    if (ioctl(g_port.fd, TIOCOUTQ, &waiting) != 0 || waiting < 0)
        return 0;
    return waiting;
}

/* The line time the driver still holds at t: by the line's clock (works on
 * every device), or by the driver's own count where that is more (covers a
 * line that stopped). *byCount tells which. Called with g_lock held. */
static long long heldNs(struct timespec t, int* byCount)
{
    long long held = nsBetween(t, g_port.lineFreeAt);
    if (held < 0)
        held = 0;
    const long long counted = bytesInDriver() * g_port.byteNs;
    *byCount = counted > held;
    return *byCount ? counted : held;
}

/* How long until the driver holds no more than limitNs; 0 when it does now. A
 * driver held back by its own count is asked again every kRecheckMs at most. */
static long long waitUntilHolds(long long held, int byCount, long long limitNs)
{
    long long wait = held - limitNs;
    if (wait <= 0)
        return 0;
    if (byCount && wait < kRecheckMs * 1000000LL)
        wait = kRecheckMs * 1000000LL;
    return wait;
}

/* Hands waiting bytes to the driver without waiting, keeping pace with the
 * line: a burst begins only while the driver holds at most kAheadBytes of
 * line time, and the driver is given at most kBurstBytes more of it at once;
 * the rest of a longer burst follows as the line takes it (a tick, 20 bytes,
 * goes at once). While stopping, bursts not begun are thrown away and the one
 * under way is finished without pacing. Gives how long until more may go
 * (ns), or 0 when nothing waits for the clock: the queue is empty, the driver
 * is full (driverFull; the writer waits for room) or the line hung up. Called
 * with g_lock held. */
static long long pump(void)
{
    if (g_port.net && !g_port.hungUp && netLineWaiting(&g_port.netLine) > 0) {
        /* Escaped bytes the socket had no room for go first. */
        if (netLineWrite(&g_port.netLine, NULL, 0) < 0)
            lineHungUp();
        g_port.driverFull = netLineWaiting(&g_port.netLine) > 0;
        if (g_port.driverFull)
            return 0;
    }
    while (!g_port.hungUp && burstQueueSize(&g_port.queue) > 0) {
        const struct timespec t = now();
        const int started = burstQueueHeadStarted(&g_port.queue);
        size_t n = burstQueueHeadSize(&g_port.queue);
        if (g_port.stopping && !started) {
            g_port.closeDropped += burstQueueDropUnstarted(&g_port.queue);
            continue;
        }
        if (!g_port.stopping) {
            int byCount;
            const long long held = heldNs(t, &byCount);
            const long long limit
                = started ? g_port.aheadNs + g_port.burstNs - g_port.byteNs : g_port.aheadNs;
            const long long wait = waitUntilHolds(held, byCount, limit);
            if (wait > 0)
                return wait;
            const size_t room = (size_t)((g_port.aheadNs + g_port.burstNs - held) / g_port.byteNs);
            if (n > room)
                n = room;
        }
        const unsigned char* data;
        burstQueuePeek(&g_port.queue, &data);
        const ssize_t written
            = g_port.net ? netLineWrite(&g_port.netLine, data, n) : write(g_port.fd, data, n);
        if (written > 0) {
            burstQueueConsume(&g_port.queue, (size_t)written);
            g_port.lineFreeAt = addNs(later(g_port.lineFreeAt, t), written * g_port.byteNs);
            if (burstQueueSize(&g_port.queue) == 0)
                g_port.emptied = t;
            g_port.driverFull
                = (size_t)written < n || (g_port.net && netLineWaiting(&g_port.netLine) > 0);
            if (g_port.driverFull)
                return 0;
            continue;
        }
        if (written < 0 && !g_port.net && errno == EINTR)
            continue;
        if (written == 0 || (!g_port.net && errno == EAGAIN)) {
            g_port.driverFull = 1;
            return 0;
        }
        lineHungUp(); /* EIO and the like: the device went away; the connection ended */
    }
    return 0;
}

static void wakeWriter(void)
{
    const uint64_t one = 1;
    while (write(g_port.wakeFd, &one, sizeof one) < 0 && errno == EINTR) { }
}

/* The writer thread: hands bursts over as the line's clock allows, sleeping
 * until the next may go, or in poll() until the driver has room again; no call
 * from the program is needed. When CLOSECOM asks it to stop, it finishes the
 * burst that has begun to leave (until drainUntil at the latest) and ends. */
static void* writerMain(void* unused)
{
    (void)unused;
    pthread_mutex_lock(&g_lock);
    for (;;) {
        /* A connection's new burst is gathered first (see kGatherUs). */
        long long gatherNs = 0;
        if (g_port.net && !g_port.stopping && !g_port.answerWanted
            && burstQueueSize(&g_port.queue) > 0 && !burstQueueHeadStarted(&g_port.queue)) {
            const struct timespec t = now();
            gatherNs = kGatherUs * 1000LL - nsBetween(g_port.lastSend, t);
            /* A caller that never pauses still gets its bytes out. */
            const long long capNs = kGatherMaxUs * 1000LL - nsBetween(g_port.gatherFrom, t);
            if (capNs < gatherNs)
                gatherNs = capNs;
        }
        const long long paceNs = gatherNs > 0 ? gatherNs : pump();
        if (gatherNs <= 0)
            g_port.answerWanted = 0;
        const int pending = !g_port.hungUp
            && (burstQueueSize(&g_port.queue) > 0
                || (g_port.net && netLineWaiting(&g_port.netLine) > 0));
        /* A full driver is also tried again every kRecheckMs: a pseudo-terminal
         * wakes its writer only once its reader has taken nearly all it holds,
         * though it has room again as soon as the reader takes some. */
        long long timeoutNs = !pending           ? -1
            : g_port.driverFull && gatherNs <= 0 ? kRecheckMs * 1000000LL
                                                 : paceNs;
        if (g_port.stopping) {
            const long long leftNs = nsBetween(now(), g_port.drainUntil);
            if (!pending || leftNs <= 0)
                break;
            if (timeoutNs < 0 || leftNs < timeoutNs)
                timeoutNs = leftNs;
        }
        /* Only a full driver is watched for room: a hung-up line stays
         * readable for poll(), and a writable one would wake it at once. */
        struct pollfd fds[2] = {{pending && g_port.driverFull ? g_port.fd : -1, POLLOUT, 0},
                                {g_port.wakeFd, POLLIN, 0}};
        /* A connection is watched for its end all the time: a program that
         * only sends learns of it at once, not at its next send. */
        if (g_port.net && !g_port.hungUp) {
            fds[0].fd = g_port.fd;
            fds[0].events = (short)((pending && g_port.driverFull ? POLLOUT : 0) | POLLRDHUP);
        }
        const struct timespec timeout
            = {(time_t)(timeoutNs / 1000000000LL), (long)(timeoutNs % 1000000000LL)};
        pthread_mutex_unlock(&g_lock);
        const int rc = ppoll(fds, 2, timeoutNs < 0 ? NULL : &timeout, NULL);
        if (rc > 0 && (fds[1].revents & POLLIN)) {
            uint64_t count;
            while (read(g_port.wakeFd, &count, sizeof count) < 0 && errno == EINTR) { }
        }
        pthread_mutex_lock(&g_lock);
        if (rc > 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)))
            lineHungUp();
    }
    pthread_mutex_unlock(&g_lock);
    return NULL;
}

static int startWriter(void)
{
    /* Signals stay with the program's own threads. */
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int rc = pthread_create(&g_port.writer, NULL, writerMain, NULL);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    g_port.writerRunning = rc == 0;
    return rc;
}

/* Stops the writer: bursts not begun go, the one begun gets until drainUntil
 * to reach the driver; then the writer ends. Bounded: every wait in the writer
 * is a poll() with that deadline. */
static void stopWriter(void)
{
    if (!g_port.writerRunning)
        return;
    pthread_mutex_lock(&g_lock);
    g_port.stopping = 1;
    wakeWriter();
    pthread_mutex_unlock(&g_lock);
    pthread_join(g_port.writer, NULL);
    g_port.writerRunning = 0;
}

static void sleepNs(long long ns)
{
    if (ns <= 0)
        return;
    const struct timespec pause = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
    nanosleep(&pause, NULL);
}

static void releasePort(void)
{
    if (g_port.fd < 0)
        return;
    /* The burst on the line finishes, nothing later goes out, and close never
     * hangs on a stuck line: everything below ends by kCloseMs from here. */
    const struct timespec deadline = addMs(now(), kCloseMs);
    pthread_mutex_lock(&g_lock);
    g_port.drainUntil = deadline;
    pthread_mutex_unlock(&g_lock);
    stopWriter();

    /* What the driver holds leaves the line: wait for it, by the line's clock
     * and by the driver's own count, until the deadline. */
    int inDriver = 0;
    while (!g_port.hungUp) {
        const struct timespec t = now();
        inDriver = bytesInDriver();
        long long waitNs = nsBetween(t, g_port.lineFreeAt);
        if (inDriver * g_port.byteNs > waitNs)
            waitNs = inDriver * g_port.byteNs;
        const long long leftNs = nsBetween(t, deadline);
        if (waitNs <= 0 || leftNs <= 0)
            break;
        waitNs += 1000000LL; /* past the last stop bit, by the clock */
        sleepNs(waitNs < leftNs ? waitNs : leftNs);
    }
    /* Stuck: the driver took no more, or still holds bytes at the deadline. A
     * line that moves loses only the bursts not begun, by design, unreported. */
    const size_t unsent = burstQueueSize(&g_port.queue);
    if (!g_port.hungUp && (unsent > 0 || inDriver > 0 || g_port.driverFull))
        fprintf(stderr, SERIALPORT_NAME ": COM%d: %s: closed on a stuck line: %zu bytes not sent\n",
                g_port.number, g_port.device, g_port.closeDropped + unsent + (size_t)inDriver);
    /* A driver still holding bytes by now is stuck: throwing them away keeps
     * close() out of its closing wait (30 s on serial ports). Nothing is thrown
     * away otherwise: on a pseudo-terminal, whose driver counts nothing, a
     * flush would cut into the bytes the reader has not taken yet. */
    traceEvent(g_port.number, "close", NULL);
    if (g_port.net) {
        /* A connection still holding bytes by now is stuck too: they go with
         * a reset rather than reach the line later. */
        netLineClose(&g_port.netLine, inDriver > 0 || g_port.driverFull);
        g_port.net = 0;
    } else {
        if (inDriver > 0)
            tcflush(g_port.fd, TCOFLUSH);
        while (tcsetattr(g_port.fd, TCSANOW, &g_port.saved) != 0 && errno == EINTR) { }
        ioctl(g_port.fd, TIOCNXCL); /* we set it at open; nobody else could have */
        flock(g_port.fd, LOCK_UN);
        close(g_port.fd); /* not retried on EINTR: on Linux the descriptor is gone */
    }
    close(g_port.wakeFd);
    burstQueueFree(&g_port.queue);
    g_port.fd = -1;
    g_port.wakeFd = -1;
    g_port.answerDue = 0;
    g_port.inputAt = g_port.inputEnd = 0;
}

/* At unload (dlclose, or the end of the program without CLOSECOM) the writer
 * thread must not outlive the code it runs. */
__attribute__((destructor)) static void unloadLibrary(void)
{
    releasePort();
    traceStop();
}

static const char* deviceOf(int port, char* buffer, size_t size, const char** tooLong)
{
    char variable[32];
    snprintf(variable, sizeof variable, "RELAYBENCH_COM%d", port);
    const char* named = getenv(variable);
    *tooLong = NULL;
    if (named && *named) {
        if (strlen(named) >= size) {
            *tooLong = named;
            return NULL;
        }
        memcpy(buffer, named, strlen(named) + 1);
    } else {
        snprintf(buffer, size, "/dev/ttyS%d", port - 1);
    }
    return buffer;
}

/* Takes the device for this program: flock, then the tty's exclusive mode.
 * Gives NULL, or the reason it was refused; *setExclusive tells whether this
 * call set the exclusive mode, so that only then is it cleared again. */
static const char* claim(int fd, int* err, int* setExclusive)
{
    *setExclusive = 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *err = errno;
        return (*err == EWOULDBLOCK) ? "in use by another program" : strerror(*err);
    }
    /* A holder that uses only the exclusive mode does not stop root from
     * opening the device; its mode is its claim, and it is left alone. */
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive)
        return "in use by another program (exclusive mode)";
    if (ioctl(fd, TIOCEXCL) != 0) {
        *err = errno;
        return strerror(*err);
    }
    *setExclusive = 1;
    return NULL;
}

int16_t OPENCOM(const char* modeText)
{
    releasePort();
    traceConfigure(SERIALPORT_NAME);

    struct ModeText mode;
    if (!parseModeText(modeText, &mode)) {
        char shown[64];
        printable(modeText, shown, sizeof shown);
        fprintf(stderr,
                SERIALPORT_NAME ": OPENCOM: malformed mode text \"%s\" "
                                "(expected e.g. COM1:9600,N,8,2)\n",
                shown);
        return 0;
    }

    char buffer[PATH_MAX];
    const char* tooLong;
    const char* device = deviceOf(mode.port, buffer, sizeof buffer, &tooLong);
    if (!device) {
        char shown[64], reason[96];
        printable(tooLong, shown, 41);
        strcat(shown, "...");
        snprintf(reason, sizeof reason, "device path too long (%zu characters, at most %d)",
                 strlen(tooLong), PATH_MAX - 1);
        reportOpenFailure(mode.port, shown, reason, ENAMETOOLONG);
        return 0;
    }

    const char* why = NULL;
    int err = 0;
    int setExclusive = 0;
    struct termios saved, wanted;
    memset(&saved, 0, sizeof saved);
    struct NetAddress address;
    const int scheme = netAddressParse(device, &address, &why);
    if (scheme < 0) {
        reportOpenFailure(mode.port, device, why, 0);
        return 0;
    }
    int fd;
    if (scheme != kNetNotNetwork) {
        /* A connection: bytes that came before it was ready were dropped there. */
        const struct TelnetLineSettings settings
            = {(uint32_t)mode.baud, mode.dataBits, mode.parity, mode.stopBits};
        if (!netLineOpen(&g_port.netLine, &address, &settings, kConnectMs, kNegotiateMs, &why,
                         &err)) {
            reportOpenFailure(mode.port, device, why, err);
            return 0;
        }
        fd = g_port.netLine.fd;
        g_port.net = 1;
    } else {
        do {
            fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            err = errno;
            /* EBUSY: another program holds the tty in exclusive mode. */
            reportOpenFailure(mode.port, device,
                              err == EBUSY ? "in use by another program" : strerror(err), err);
            return 0;
        }
    }
    if (g_port.net) {
    } else if (!isatty(fd)) {
        why = "not a serial device";
    } else if ((why = claim(fd, &err, &setExclusive)) != NULL) {
    } else if (tcgetattr(fd, &saved) != 0) {
        err = errno;
        why = strerror(err);
    } else {
        wanted = saved;
        configure(&wanted, &mode);
        int rc;
        while ((rc = tcsetattr(fd, TCSANOW, &wanted)) != 0 && errno == EINTR) { }
        if (rc != 0) {
            err = errno;
            why = strerror(err);
        }
    }
    const int bitsPerByte = 1 + mode.dataBits + (mode.parity != 'N') + mode.stopBits;
    size_t queueBytes = (size_t)((long long)mode.baud * kQueueMs / (1000LL * bitsPerByte));
    if (queueBytes < kMinQueueBytes)
        queueBytes = kMinQueueBytes;
    if (!why && !burstQueueInit(&g_port.queue, queueBytes)) {
        err = ENOMEM;
        why = strerror(err);
    }
    if (!why && (g_port.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
        err = errno;
        why = strerror(err);
    }
    if (why) {
        reportOpenFailure(mode.port, device, why, err);
        if (setExclusive) {
            while (tcsetattr(fd, TCSANOW, &saved) != 0 && errno == EINTR) { }
            ioctl(fd, TIOCNXCL);
        }
        if (g_port.net)
            netLineClose(&g_port.netLine, 1);
        else
            close(fd); /* drops our flock, if we got it; a holder's stays */
        g_port.net = 0;
        burstQueueFree(&g_port.queue);
        g_port.wakeFd = -1;
        return 0;
    }
    /* Bytes that arrived before anyone listened are not answers to anything.
     * Output is left alone: on a pseudo-terminal a flush would cut into what an
     * earlier holder sent and the reader has not taken yet. */
    if (!g_port.net)
        tcflush(fd, TCIFLUSH);

    g_port.fd = fd;
    g_port.number = mode.port;
    memcpy(g_port.device, device, strlen(device) + 1);
    g_port.saved = saved;
    g_port.baud = mode.baud;
    g_port.bitsPerByte = bitsPerByte;
    g_port.byteNs = (long long)bitsPerByte * 1000000000LL / mode.baud;
    g_port.aheadNs = kAheadBytes * g_port.byteNs;
    g_port.burstNs = kBurstBytes * g_port.byteNs;
    g_port.readWaitMs = readWaitMs();
    g_port.stopping = 0;
    g_port.hungUp = 0;
    g_port.hungUpReported = 0;
    g_port.droppedAny = 0;
    g_port.droppedBefore = 0;
    g_port.driverFull = 0;
    g_port.answerWanted = 0;
    g_port.closeDropped = 0;
    g_port.answerDue = 0;
    g_port.sentAny = 0;
    g_port.inputAt = g_port.inputEnd = 0;
    g_port.emptied = now();
    g_port.lineFreeAt = g_port.emptied;
    const int rc = startWriter();
    if (rc != 0) {
        reportOpenFailure(mode.port, device, strerror(rc), rc);
        releasePort();
        return 0;
    }
    traceNamed(mode.port, "open", device, strchr(modeText, ':') + 1);
    return (int16_t)mode.port;
}

int16_t CLOSECOM(void)
{
    releasePort();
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
static int startsNewBurst(struct timespec calledAt, long sleeps)
{
    if (!g_port.sentAny)
        return 1;
    return nsBetween(g_port.sendReturned, calledAt) >= kBurstPauseUs * 1000LL
        && sleeps != g_port.sendReturnedSleeps;
}

int16_t SENDBYTE(int16_t value)
{
    if (g_port.fd < 0 || value < 0 || value > 255)
        return -1;
    const struct timespec calledAt = now();
    const long sleeps = callerSleeps();
    pthread_mutex_lock(&g_lock);
    if (g_port.hungUp) {
        reportHangUp();
        pthread_mutex_unlock(&g_lock);
        return -1;
    }
    if (startsNewBurst(calledAt, sleeps))
        burstQueueEndBurst(&g_port.queue);
    const int wasEmpty = burstQueueSize(&g_port.queue) == 0;
    const unsigned long droppedBefore = g_port.queue.droppedBytes;
    traceByte(g_port.number, "tx", (unsigned char)value);
    const int kept = burstQueuePush(&g_port.queue, (unsigned char)value);
    if (g_port.queue.droppedBytes != droppedBefore && traceOn()) {
        char count[32];
        snprintf(count, sizeof count, "%lu", g_port.queue.droppedBytes - droppedBefore);
        traceEvent(g_port.number, "drop", count);
    }
    reportDrops(calledAt);
    g_port.answerDue = 1;
    g_port.lastSend = calledAt;
    if (g_port.net) {
        /* A connection: the writer gathers the burst and sends it whole. */
        if (kept && wasEmpty) {
            g_port.gatherFrom = calledAt;
            wakeWriter();
        }
    } else if (kept && (wasEmpty || burstQueueHeadStarted(&g_port.queue))) {
        /* Nothing ahead of this byte, or it continues the burst under way:
         * hand it over here and now if the line allows. Otherwise the writer,
         * which keeps the time of what waits, takes over. */
        pump();
        if (wasEmpty && burstQueueSize(&g_port.queue) > 0)
            wakeWriter();
    }
    pthread_mutex_unlock(&g_lock);
    g_port.sentAny = 1;
    g_port.sendReturned = now();
    g_port.sendReturnedSleeps = callerSleeps();
    return kept ? 0 : -1;
}

/* Until when READBYTE may wait for an answer; called with g_lock held. The wait
 * counts from when the last byte sent left the library; while it still waits
 * in the queue, from the SENDBYTE call. */
static struct timespec answerDeadline(void)
{
    if (burstQueueSize(&g_port.queue) == 0)
        return addMs(later(g_port.lastSend, g_port.emptied), g_port.readWaitMs);
    return addMs(g_port.lastSend, g_port.readWaitMs);
}

int16_t READBYTE(void)
{
    /* A connection that ended gives -1 at once, even with bytes unread. */
    if (g_port.fd < 0 || (g_port.net && g_port.hungUp))
        return -1;
    for (;;) {
        if (g_port.inputAt < g_port.inputEnd) {
            if (g_port.answerDue) {
                pthread_mutex_lock(&g_lock);
                g_port.answerDue = 0;
                pthread_mutex_unlock(&g_lock);
            }
            traceByte(g_port.number, "rx", g_port.input[g_port.inputAt]);
            return g_port.input[g_port.inputAt++];
        }
        /* Whatever waits, in one read: a tick that reads until nothing waits
         * keeps up with far more than the line's rate. */
        ssize_t n;
        if (g_port.net) {
            pthread_mutex_lock(&g_lock); /* its answers to the server go out with the queue */
            n = netLineRead(&g_port.netLine, g_port.input, sizeof g_port.input);
            pthread_mutex_unlock(&g_lock);
        } else {
            n = read(g_port.fd, g_port.input, sizeof g_port.input);
        }
        if (n > 0) {
            g_port.inputAt = 0;
            g_port.inputEnd = (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN) {
            pthread_mutex_lock(&g_lock);
            lineHungUp();
            pthread_mutex_unlock(&g_lock);
            return -1;
        }
        /* Nothing waiting: wait only while an answer to a send is due. */
        pthread_mutex_lock(&g_lock);
        int waitMs = g_port.answerDue ? msUntil(answerDeadline()) : 0;
        if (waitMs == 0)
            g_port.answerDue = 0;
        if (waitMs > 0 && g_port.net && burstQueueSize(&g_port.queue) > 0 && !g_port.answerWanted) {
            /* The query waits in the queue, gathered: it need not wait for
             * more bytes, the caller waits for its answer. */
            g_port.answerWanted = 1;
            wakeWriter();
        }
        pthread_mutex_unlock(&g_lock);
        if (waitMs == 0)
            return -1;
        struct pollfd p = {g_port.fd, POLLIN, 0};
        int rc = poll(&p, 1, waitMs);
        if (rc < 0 && errno != EINTR)
            return -1;
        if (rc == 1 && !(p.revents & POLLIN)) {
            pthread_mutex_lock(&g_lock);
            lineHungUp();
            pthread_mutex_unlock(&g_lock);
            return -1;
        }
        /* A byte arrived, the wait ran out (the deadline may have moved on, if
         * the byte left the queue meanwhile) or a signal came: read again. */
    }
}
