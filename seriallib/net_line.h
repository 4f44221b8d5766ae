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
};

/* Connects (within connectMs) and, for rfc2217://, negotiates (within
 * negotiateMs). Gives 1 when the line is ready; 0 with *why (static text) and
 * *err (errno or 0) when not, and then nothing is left open. */
int netLineOpen(struct NetLine* line, const struct NetAddress* address,
                const struct TelnetLineSettings* settings, int connectMs, int negotiateMs,
                const char** why, int* err);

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

/* Bytes taken but not yet sent: the wire buffer and the socket's unsent bytes. */
size_t netLinePending(const struct NetLine* line);

/* Closes the connection at once. With dropUnsent, bytes the far end has not
 * taken are thrown away (a reset) instead of being delivered after close. */
void netLineClose(struct NetLine* line, int dropUnsent);

#ifdef __cplusplus
}
#endif

#endif
