/* A port over the network as a line; see network_line.h. */
#define _GNU_SOURCE
#include "seriallib/network_line.h"

#include "seriallib/net_address.h"
#include "seriallib/net_line.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

enum {
    /* The programs' bytes come back to back, microseconds apart: a new
     * burst is gathered this long after its last byte and sent in one
     * segment, but never longer than the second figure after its first. */
    kGatherUs = 300,
    kGatherMaxUs = 2000
};

static int networkClaims(const char* name)
{
    struct NetAddress address;
    const char* why;
    return netAddressParse(name, &address, &why) != kNetNotNetwork;
}

static void* networkOpen(const char* name, const struct LineMode* mode, const int* cancel,
                         const char** why, int* err)
{
    *why = NULL;
    *err = 0;
    struct NetAddress address;
    const int scheme = netAddressParse(name, &address, why);
    if (scheme == kNetNotNetwork)
        *why = "not a network address";
    if (scheme <= 0)
        return NULL; /* *why says what is wrong with the address */
    struct NetLine* line = malloc(sizeof *line);
    if (!line) {
        *err = ENOMEM;
        *why = strerror(*err);
        return NULL;
    }
    /* Bytes that came before the line was ready are dropped there. */
    const struct TelnetLineSettings settings
        = {(uint32_t)mode->baud, mode->dataBits, mode->parity, mode->stopBits};
    if (!netLineOpen(line, &address, &settings, kNetworkConnectMs, kNetworkNegotiateMs, cancel, why,
                     err)) {
        free(line);
        return NULL;
    }
    return line;
}

static ssize_t networkWrite(void* line, const unsigned char* data, size_t n)
{
    return netLineWrite(line, data, n);
}

static size_t networkBacklog(const void* line)
{
    return netLineWaiting(line);
}

static ssize_t networkRead(void* line, unsigned char* out, size_t size)
{
    const ssize_t n = netLineRead(line, out, size);
    if (n > 0)
        return n;
    if (n < 0 && errno == EAGAIN)
        return 0;
    return -1;
}

static size_t networkPending(const void* line)
{
    /* Reading the server's confirmations changes the line's state; the line
     * itself was never const (networkOpen allocated it). */
    return netLinePending((struct NetLine*)line);
}

static void networkWatch(const void* state, int what, struct pollfd* p)
{
    const struct NetLine* line = state;
    p->fd = line->fd;
    p->events = (short)(POLLRDHUP | ((what & kLineWatchInput) ? POLLIN : 0)
                        | ((what & kLineWatchRoom) ? POLLOUT : 0));
    p->revents = 0;
}

static int networkSeen(short revents)
{
    return ((revents & POLLIN) ? kLineSeenInput : 0) | ((revents & POLLOUT) ? kLineSeenRoom : 0)
        | ((revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) ? kLineSeenHangUp : 0);
}

static void networkClose(void* line, size_t held, int full)
{
    /* A connection still holding bytes by now is stuck: they go with a
     * reset rather than reach the line later. */
    netLineClose(line, held > 0 || full);
    free(line);
}

/* A server's address names the port whatever happened to the connection:
 * it is always connected to again. */
static int networkReturnRule(const void* line, const char* name, char* identity)
{
    (void)line;
    (void)name;
    identity[0] = '\0';
    return kLineReturnByName;
}

static int networkSameDevice(const char* name, const char* identity)
{
    (void)name;
    (void)identity;
    return 1;
}

const struct LineTransport kNetworkLine = {
    .hangUpCause = "connection closed or lost",
    .watchNameWhileAway = 0,
    .inputEndsAtHangUp = 1,
    .gatherUs = kGatherUs,
    .gatherMaxUs = kGatherMaxUs,
    .claims = networkClaims,
    .open = networkOpen,
    .write = networkWrite,
    .backlog = networkBacklog,
    .read = networkRead,
    .pending = networkPending,
    .watch = networkWatch,
    .seen = networkSeen,
    .close = networkClose,
    .returnRule = networkReturnRule,
    .sameDevice = networkSameDevice,
};
