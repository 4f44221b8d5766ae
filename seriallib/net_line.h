#ifndef RELAYBENCH_NET_LINE_H
#define RELAYBENCH_NET_LINE_H
/*
 * A serial line served over the network: raw TCP, or Telnet with the COM
 * port option (see telnet.h). The serial library sends and reads through it
 * as it does through a device, byte for byte.
 *
 * How it works: netLineOpen connects within the connect time and, for
 * Telnet, negotiates within the negotiation time; bytes that arrive before
 * the line is ready are dropped, as a device's are at open. The socket keeps
 * only a small send buffer, so bytes the far line cannot take wait in the
 * library's own queue, where whole bursts are kept or dropped. Data bytes
 * go out escaped (a 255 doubled) through a small buffer of wire bytes that
 * also carries the answers to the server's option commands; received bytes
 * are parsed and only data bytes are given back. A connection the server
 * closed or reset is a hang-up.
 *
 * A server that stops reading (stopped, hung, stalled by its device) keeps
 * what came in its own receive buffer, and the kernel acknowledges it all
 * the same: the socket's counts stay at 0 and the window does not shrink
 * until tens of KiB are held, minutes of a slow line. So over Telnet each
 * write is followed by a baud rate query, one at a time; the server answers
 * it in turn, once it has read what came before. The bytes not yet confirmed
 * so count as pending, as a device driver's output queue does, and the
 * library's queue keeps or drops whole bursts while the server does not
 * read. Raw TCP has no such answer: there only the socket's own count is
 * known.
 *
 * Not thread-safe: the serial library holds its lock around every call.
 */
#include "seriallib/net_address.h"
#include "seriallib/telnet.h"

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { kNetWireRoom = 2048, kNetInputRoom = 512 };

struct NetLine {
    int fd; /* -1 while closed */
    int telnet;
    struct TelnetSession session;
    unsigned char
        wire[kNetWireRoom]; /* escaped bytes and answers not yet sent: [wireStart, wireEnd) */
    size_t wireStart, wireEnd;
    unsigned char
        input[kNetInputRoom]; /* data bytes received, not yet read: [inputStart, inputEnd) */
    size_t inputStart, inputEnd;
    int hungUp;
    /* Telnet only: the server's confirmation of what it has read. */
    size_t unconfirmed; /* data bytes taken that the server has not confirmed */
    size_t beforeQuery; /* ... of which the query under way confirms these */
    int queryOut; /* a baud rate query was sent and is not answered yet */
    int confirms; /* the server answered one: its confirmations count */
    unsigned long answersSeen; /* session.baudAnswers already accounted for */
};

/* Connects (within connectMs) and, for rfc2217://, negotiates (within
 * negotiateMs). Gives 1 when the line is ready; 0 with *why (static text) and
 * *err (errno or 0) when not, and then nothing is left open. cancel (NULL:
 * none) makes it give up within kNetCancelMs once it reads non-zero. */
int netLineOpen(struct NetLine* line, const struct NetAddress* address,
                const struct TelnetLineSettings* settings, int connectMs, int negotiateMs,
                const int* cancel, const char** why, int* err);

/* Takes up to n data bytes for the line without waiting. Gives how many it
 * took (0 when the connection has no room now), or -1 when it hung up. */
ssize_t netLineWrite(struct NetLine* line, const unsigned char* data, size_t n);

/* Reads received data bytes without waiting, as read(2) does: gives how many
 * (at most size), 0 when the connection hung up (bytes received before come
 * first), -1 with errno EAGAIN when none are there now. */
ssize_t netLineRead(struct NetLine* line, unsigned char* out, size_t size);

/* Escaped bytes taken that the socket had no room for yet: the caller
 * calls netLineWrite again (with n 0, or with more data) once the socket is
 * writable. */
size_t netLineWaiting(const struct NetLine* line);

/* Bytes taken that have not reached the far line as far as we can tell: the
 * wire buffer and the socket's unsent bytes; for Telnet, every data byte the
 * server has not confirmed reading yet (see net_line.c), for which it reads
 * what has come. */
size_t netLinePending(struct NetLine* line);

/* Closes the connection at once. With dropUnsent, bytes the far end has not
 * taken are thrown away (a reset) instead of being delivered after close. */
void netLineClose(struct NetLine* line, int dropUnsent);

#ifdef __cplusplus
}
#endif

#endif
