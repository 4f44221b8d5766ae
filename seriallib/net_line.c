/* A serial line over the network; see net_line.h. */
#define _GNU_SOURCE
#include "seriallib/net_line.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum {
    /* The socket's send buffer: as small as the kernel allows (it doubles the
     * value and keeps a floor of about 4.5 KiB), so the library's queue,
     * which keeps or drops whole bursts, holds what the far line cannot
     * take. */
    kSendBufferBytes = 2048,
    /* Raw bytes escaped per write (a burst of 9600 baud's 300 ms queue fits):
     * what a partial write leaves in the wire buffer stays below 2 x this. */
    kEscapeChunk = 512,
    kReceiveChunk = 256,
    kReadsPerCall = 16,
    /* A connection whose peer vanished without a word (cable, power) hangs
     * up after this long with bytes unacknowledged, or idle after the
     * keep-alive probes: 5 s idle + 3 probes 2 s apart. */
    kUserTimeoutMs = 10000,
    kKeepIdleS = 5,
    kKeepIntervalS = 2,
    kKeepCount = 3
};

static long long nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void tuneSocket(int fd)
{
    const int on = 1;
    const int sendBuffer = kSendBufferBytes;
    const unsigned userTimeout = kUserTimeoutMs;
    const int idle = kKeepIdleS, interval = kKeepIntervalS, count = kKeepCount;
    /* A frame goes out when it is sent, not when the previous one is acknowledged. */
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

/* Sends what the wire buffer holds, without waiting. Gives 0, or -1 when the
 * connection is gone. */
static int flushWire(struct NetLine* line)
{
    while (line->wireStart < line->wireEnd) {
        const ssize_t sent = send(line->fd, line->wire + line->wireStart,
                                  line->wireEnd - line->wireStart, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            line->wireStart += (size_t)sent;
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        line->hungUp = 1; /* EPIPE, ECONNRESET, ETIMEDOUT: the far end is gone */
        return -1;
    }
    line->wireStart = line->wireEnd = 0;
    return 0;
}

/* Appends bytes to the wire buffer; gives 0 when there was no room. */
static int appendWire(struct NetLine* line, const unsigned char* bytes, size_t n)
{
    if (line->wireStart > 0) {
        memmove(line->wire, line->wire + line->wireStart, line->wireEnd - line->wireStart);
        line->wireEnd -= line->wireStart;
        line->wireStart = 0;
    }
    if (n > sizeof line->wire - line->wireEnd)
        return 0;
    memcpy(line->wire + line->wireEnd, bytes, n);
    line->wireEnd += n;
    return 1;
}

/* Reads what the socket holds behind what the input buffer holds. Gives the
 * number of bytes received (telnet commands included), 0 when none were
 * there or the input buffer has no room, -1 when the connection is gone. */
static int receive(struct NetLine* line)
{
    if (line->inputStart > 0) {
        memmove(line->input, line->input + line->inputStart, line->inputEnd - line->inputStart);
        line->inputEnd -= line->inputStart;
        line->inputStart = 0;
    }
    size_t room = sizeof line->input - line->inputEnd;
    if (room > kReceiveChunk)
        room = kReceiveChunk;
    if (room == 0)
        return 0;
    unsigned char raw[kReceiveChunk];
    ssize_t n;
    do {
        n = recv(line->fd, raw, room, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    if (n <= 0) {
        line->hungUp = 1;
        return -1;
    }
    if (!line->telnet) {
        memcpy(line->input + line->inputEnd, raw, (size_t)n);
        line->inputEnd += (size_t)n;
        return (int)n;
    }
    unsigned char replies[kReceiveChunk + kTelnetOpeningRoom];
    size_t dataLength, replyLength;
    telnetSessionReceive(&line->session, raw, (size_t)n, line->input + line->inputEnd, &dataLength,
                         replies, &replyLength);
    line->inputEnd += dataLength;
    if (replyLength > 0) {
        /* Answers go out ahead of nothing: they join the wire bytes in order. */
        appendWire(line, replies, replyLength);
        if (flushWire(line) < 0)
            return -1;
    }
    return (int)n;
}

static int negotiate(struct NetLine* line, const struct TelnetLineSettings* settings,
                     int negotiateMs, const int* cancel, const char** why)
{
    const long long deadline = nowMs() + negotiateMs;
    unsigned char opening[kTelnetOpeningRoom];
    const size_t n = telnetSessionStart(&line->session, settings, opening);
    appendWire(line, opening, n);
    for (;;) {
        if (flushWire(line) < 0 || line->hungUp) {
            *why = "server closed the connection during negotiation";
            return 0;
        }
        if (line->session.state == kTelnetReady)
            break;
        if (line->session.state == kTelnetRefused) {
            *why = line->session.refusal;
            return 0;
        }
        if (netCancelled(cancel)) {
            *why = "open cancelled";
            return 0;
        }
        const int left = netWaitSliceMs(deadline, cancel);
        if (left <= 0) {
            *why = "negotiation not answered within the negotiation time";
            return 0;
        }
        struct pollfd p = {line->fd, POLLIN, 0};
        if (line->wireStart < line->wireEnd)
            p.events |= POLLOUT;
        const int rc = poll(&p, 1, left);
        if (rc < 0 && errno != EINTR) {
            *why = strerror(errno);
            return 0;
        }
        /* A server that never stops sending holds this no longer than the
         * negotiation time. */
        if (rc > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)))
            do {
                /* Data before the line is ready is dropped as it comes, so
                 * the input buffer never fills and the answers behind it are
                 * read. */
                line->inputStart = line->inputEnd = 0;
            } while (nowMs() < deadline && receive(line) > 0);
    }
    /* Bytes that came before the line was ready are not answers to anything. */
    line->inputStart = line->inputEnd = 0;
    line->answersSeen = line->session.baudAnswers;
    return 1;
}

int netLineOpen(struct NetLine* line, const struct NetAddress* address,
                const struct TelnetLineSettings* settings, int connectMs, int negotiateMs,
                const int* cancel, const char** why, int* err)
{
    memset(line, 0, sizeof *line);
    line->fd = -1;
    const int fd = netConnect(address, connectMs, cancel, why, err);
    if (fd < 0)
        return 0;
    tuneSocket(fd);
    line->fd = fd;
    line->telnet = address->scheme == kNetRfc2217;
    if (line->telnet && !negotiate(line, settings, negotiateMs, cancel, why)) {
        *err = 0;
        netLineClose(line, 1);
        return 0;
    }
    return 1;
}

/* Asks the server to confirm what it has read so far, unless a query is
 * under way already (its answer leads to the next one). */
static void askConfirmation(struct NetLine* line)
{
    if (!line->telnet || line->queryOut || line->unconfirmed == 0)
        return;
    unsigned char query[kTelnetBaudQueryLength];
    if (!appendWire(line, query, telnetBaudQuery(query)))
        return; /* the wire buffer is full: the next write asks */
    line->queryOut = 1;
    line->beforeQuery = line->unconfirmed;
}

/* Takes the server's answers to the queries: what the answered query
 * followed is confirmed. */
static void takeConfirmations(struct NetLine* line)
{
    if (line->session.baudAnswers == line->answersSeen)
        return;
    line->answersSeen = line->session.baudAnswers;
    if (!line->queryOut)
        return; /* a report of its own accord: it confirms nothing we can place */
    line->queryOut = 0;
    line->confirms = 1;
    line->unconfirmed -= line->beforeQuery;
    line->beforeQuery = 0;
    askConfirmation(line);
    flushWire(line); /* a failure is seen as a hang-up by the next call */
}

ssize_t netLineWrite(struct NetLine* line, const unsigned char* data, size_t n)
{
    if (line->hungUp || flushWire(line) < 0)
        return -1;
    if (line->wireStart < line->wireEnd || n == 0)
        return 0;
    if (n > kEscapeChunk)
        n = kEscapeChunk;
    if (line->telnet) {
        line->wireEnd = telnetEscape(data, n, line->wire);
    } else {
        memcpy(line->wire, data, n);
        line->wireEnd = n;
    }
    line->wireStart = 0;
    if (line->telnet) {
        line->unconfirmed += n;
        askConfirmation(line);
    }
    /* Taken: what the socket does not take now waits here, in order. */
    if (flushWire(line) < 0)
        return -1;
    return (ssize_t)n;
}

ssize_t netLineRead(struct NetLine* line, unsigned char* out, size_t size)
{
    /* Telnet commands alone are read on, a few reads' worth: a server that
     * sends nothing else cannot hold the caller. */
    for (int reads = 0; reads < kReadsPerCall; ++reads) {
        if (line->inputStart < line->inputEnd) {
            size_t n = line->inputEnd - line->inputStart;
            if (n > size)
                n = size;
            memcpy(out, line->input + line->inputStart, n);
            line->inputStart += n;
            return (ssize_t)n;
        }
        if (line->hungUp)
            return 0;
        const int rc = receive(line);
        takeConfirmations(line);
        if (rc < 0)
            return 0;
        if (rc == 0) {
            errno = EAGAIN;
            return -1;
        }
        /* Commands alone, no data: read on. */
    }
    errno = EAGAIN;
    return -1;
}

size_t netLineWaiting(const struct NetLine* line)
{
    return line->wireEnd - line->wireStart;
}

size_t netLinePending(struct NetLine* line)
{
    /* Not yet sent, as a serial driver's count: bytes on their way but not
     * acknowledged have left (over a slow network they would hold the next
     * burst back by a round trip); the far end's receive buffer is invisible
     * here (see net_line.h). */
    int unsent = 0;
    if (line->fd < 0 || line->hungUp || ioctl(line->fd, SIOCOUTQNSD, &unsent) != 0 || unsent < 0)
        unsent = 0;
    const size_t local = (line->wireEnd - line->wireStart) + (size_t)unsent;
    if (!line->telnet || line->fd < 0 || line->hungUp)
        return local;
    /* Answers that came: read them now, the program may never read. */
    if (line->queryOut) {
        for (int reads = 0; reads < kReadsPerCall && receive(line) > 0; ++reads)
            takeConfirmations(line);
        takeConfirmations(line);
        if (line->hungUp)
            return local;
    }
    /* A server that never answered a query (not every one does) is not held
     * to it; nor is one whose answers wait behind input the program leaves
     * unread, for which the input buffer has no room. */
    if (!line->confirms || line->inputEnd - line->inputStart >= sizeof line->input)
        return local;
    return line->unconfirmed > local ? line->unconfirmed : local;
}

void netLineClose(struct NetLine* line, int dropUnsent)
{
    if (line->fd < 0)
        return;
    if (dropUnsent) {
        const struct linger reset = {1, 0};
        setsockopt(line->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    close(line->fd);
    line->fd = -1;
    line->wireStart = line->wireEnd = 0;
    line->inputStart = line->inputEnd = 0;
    line->unconfirmed = line->beforeQuery = 0;
    line->queryOut = 0;
}
