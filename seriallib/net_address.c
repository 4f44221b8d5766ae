/* Network line names and the connection to them; see net_address.h. */
#define _GNU_SOURCE
#include "seriallib/net_address.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* A host name or an IPv6 zone is made of these characters; the first character outside them ends
   the host, and readPort then rejects whatever follows unless it is ":PORT". */
static int isHostNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
        || c == '.' || c == '_';
}

static int isIpv6Char(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':'
        || c == '.';
}

/* Reads ":PORT" up to the end of the text. */
static int readPort(const char* p, char* out, const char** why)
{
    if (*p != ':') {
        *why = *p ? "expected :PORT after the host" : "no port (expected HOST:PORT)";
        return 0;
    }
    ++p;
    size_t n = 0;
    long value = 0;
    /* Counting stops at a sixth digit so that value cannot grow without bound; n > 5 then rejects
       it. For example ":65536" fails on value, ":080" on the leading zero, and ":8080x" because
       p[n] is 'x'. */
    while (p[n] >= '0' && p[n] <= '9') {
        value = value * 10 + (p[n] - '0');
        if (++n > 5)
            break;
    }
    if (n == 0 || p[n] != '\0' || n > 5 || value < 1 || value > 65535 || p[0] == '0') {
        *why = "port must be a number from 1 to 65535 with nothing after it";
        return 0;
    }
    /* Up to five digits plus the terminator fill the six bytes of port. */
    memcpy(out, p, n);
    out[n] = '\0';
    return 1;
}

int netAddressParse(const char* name, struct NetAddress* address, const char** why)
{
    static const struct {
        const char* prefix;
        enum NetScheme scheme;
    } schemes[] = {{"rfc2217://", kNetRfc2217}, {"tcp://", kNetRaw}};
    enum NetScheme scheme = kNetNotNetwork;
    const char* p = name;
    for (size_t i = 0; p && i < sizeof schemes / sizeof schemes[0]; ++i) {
        const size_t n = strlen(schemes[i].prefix);
        if (strncasecmp(p, schemes[i].prefix, n) == 0) {
            scheme = schemes[i].scheme;
            p += n;
            break;
        }
    }
    if (scheme == kNetNotNetwork)
        return kNetNotNetwork;

    /* The address is built in a local so that *address stays untouched on every error; the memset
       also terminates host. */
    struct NetAddress a;
    memset(&a, 0, sizeof a);
    a.scheme = scheme;
    size_t n = 0;
    if (*p == '[') {
        ++p;
        while (isIpv6Char(p[n]))
            ++n;
        size_t zone = 0;
        /* For "[fe80::1%eth0]:80", n is 7 ("fe80::1") and zone becomes 5 ("%eth0"), so host holds
           "fe80::1%eth0" and p moves on to ":80". */
        if (p[n] == '%') {
            /* An interface name: letters, digits and the few marks they use. */
            ++zone;
            while (isHostNameChar(p[n + zone]))
                ++zone;
            /* A zone of 1 means a bare '%' with no interface name after it. */
            if (zone == 1) {
                *why = "empty zone after % in the IPv6 address";
                return -1;
            }
        }
        if (n == 0 || p[n + zone] != ']' || !memchr(p, ':', n)) {
            *why = "malformed IPv6 address (expected [ADDRESS]:PORT)";
            return -1;
        }
        n += zone;
        if (n > kNetHostMax) {
            *why = "host too long";
            return -1;
        }
        memcpy(a.host, p, n);
        a.ipv6Literal = 1;
        /* Skips the address and its closing bracket, leaving p on the colon. */
        p += n + 1;
    } else {
        while (isHostNameChar(p[n]))
            ++n;
        if (n == 0) {
            *why = "no host (expected HOST:PORT)";
            return -1;
        }
        if (p[n] == ':' && memchr(p + n + 1, ':', strlen(p + n + 1))) {
            *why = "an IPv6 address goes in brackets: [ADDRESS]:PORT";
            return -1;
        }
        /* host has kNetHostMax + 1 bytes, so a host of exactly kNetHostMax characters still leaves
           room for the terminator. */
        if (n > kNetHostMax) {
            *why = "host too long";
            return -1;
        }
        memcpy(a.host, p, n);
        p += n;
    }
    if (!readPort(p, a.port, why))
        return -1;
    *address = a;
    return scheme;
}

/* ---- connecting ------------------------------------------------------------ */

static long long nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    /* Milliseconds on the monotonic clock, so a change of the wall clock moves no deadline. */
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static int remainingMs(long long deadline)
{
    const long long left = deadline - nowMs();
    /* Clamped to 0 once the deadline has passed; callers take 0 to mean no time is left. */
    return left > 0 ? (int)left : 0;
}

int netCancelled(const int* cancel)
{
    return cancel && __atomic_load_n(cancel, __ATOMIC_ACQUIRE) != 0;
}

int netWaitSliceMs(long long deadline, const int* cancel)
{
    const int left = remainingMs(deadline);
    /* With a cancel flag and 95 ms left, this gives 20; without one it gives 95; with 7 ms left it
       gives 7 either way. */
    return cancel && left > kNetCancelMs ? kNetCancelMs : left;
}

/* ThreadSanitizer cannot follow the helper thread that glibc starts for
 * getaddrinfo_a: glibc makes it with its own internal call, which the
 * sanitizer never sees, and the sanitizer's allocator crashes in it. Built
 * with ThreadSanitizer, a host name is therefore looked up directly, bounded
 * by the resolver's own time-outs instead of the time left. */
#if defined(__SANITIZE_THREAD__)
#define NET_LOOKUP_DIRECT 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NET_LOOKUP_DIRECT 1
#endif
#endif

/* The reason of a failed lookup. */
static const char* lookUpReason(int rc)
{
    /* Both "no such name" codes give the same text; every other code uses the resolver's own
       message. */
    return (rc == EAI_NONAME || rc == EAI_NODATA) ? "host not found" : gai_strerror(rc);
}

/* Looks the host up within the time left. A name that needs the resolver is
 * looked up asynchronously, so a resolver that does not answer cannot hold the
 * caller past the deadline; its request is cancelled, or, when it is already
 * running, left to end on its own (its little memory is then not freed). */
static struct addrinfo* lookUp(const struct NetAddress* address, long long deadline,
                               const int* cancel, const char** why, int* err)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    /* The port was already checked to be digits, so the service is never looked up by name. */
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo* found = NULL;

    /* The numeric attempt comes first, so a literal address needs no resolver traffic and cannot
       wait on one. */
    hints.ai_flags |= AI_NUMERICHOST;
    int rc = getaddrinfo(address->host, address->port, &hints, &found);
    if (rc == 0)
        return found;
    /* A bracketed literal that fails to parse as a number is never sent on to a name lookup. */
    if (address->ipv6Literal) {
        *why = "malformed IPv6 address";
        *err = 0;
        return NULL;
    }
    hints.ai_flags &= ~AI_NUMERICHOST;
#ifdef NET_LOOKUP_DIRECT
    (void)deadline;
    (void)cancel;
    rc = getaddrinfo(address->host, address->port, &hints, &found);
    if (rc != 0) {
        *why = lookUpReason(rc);
        *err = 0;
        return NULL;
    }
    return found;
#else
    /* The request, its hints and its strings live on the heap because a lookup that cannot be
       cancelled keeps using them after this function returns. */
    struct gaicb* request = calloc(1, sizeof *request);
    struct addrinfo* requestHints = malloc(sizeof *requestHints);
    if (!request || !requestHints) {
        free(request);
        free(requestHints);
        *why = strerror(ENOMEM);
        *err = ENOMEM;
        return NULL;
    }
    *requestHints = hints;
    request->ar_name = strdup(address->host);
    request->ar_service = strdup(address->port);
    request->ar_request = requestHints;
    struct gaicb* list[1] = {request};
    if (!request->ar_name || !request->ar_service
        || getaddrinfo_a(GAI_NOWAIT, list, 1, NULL) != 0) {
        free((char*)request->ar_name);
        free((char*)request->ar_service);
        free(requestHints);
        free(request);
        *why = "host lookup could not start";
        *err = 0;
        return NULL;
    }
    /* The wait is split into slices so the cancel flag is checked between them; gai_suspend
       returns early once the lookup finishes. */
    for (;;) {
        rc = gai_error(request);
        if (rc != EAI_INPROGRESS || netCancelled(cancel))
            break;
        const int left = netWaitSliceMs(deadline, cancel);
        if (left == 0)
            break;
        /* For example, left = 1250 becomes {1 s, 250000000 ns}. */
        const struct timespec wait = {left / 1000, (left % 1000) * 1000000L};
        gai_suspend((const struct gaicb* const*)list, 1, &wait);
    }
    if (rc == EAI_INPROGRESS) {
        /* The memory is freed only when the cancel succeeded; a lookup that is still running keeps
           its request. */
        if (gai_cancel(request) == EAI_CANCELED) {
            free((char*)request->ar_name);
            free((char*)request->ar_service);
            free(requestHints);
            free(request);
        }
        *why = netCancelled(cancel) ? "open cancelled"
                                    : "host lookup not answered within the connect time";
        *err = netCancelled(cancel) ? ECANCELED : ETIMEDOUT;
        return NULL;
    }
    /* The result list now belongs to the caller, and netConnect frees it with freeaddrinfo. */
    found = request->ar_result;
    free((char*)request->ar_name);
    free((char*)request->ar_service);
    free(requestHints);
    free(request);
    if (rc != 0) {
        *why = lookUpReason(rc);
        *err = 0;
        return NULL;
    }
    return found;
#endif
}

static const char* connectReason(int err)
{
    switch (err) {
    case ECANCELED:
        return "open cancelled";
    case ECONNREFUSED:
        return "connection refused (nothing listens there)";
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
        return "unreachable";
    case ETIMEDOUT:
        return "no answer within the connect time";
    default:
        return strerror(err);
    }
}

/* One address: gives the socket, or -1 with *err; ETIMEDOUT when the deadline came. */
static int connectOne(const struct addrinfo* ai, long long deadline, const int* cancel, int* err)
{
    /* The socket is non-blocking so that connect returns at once and the deadline can bound the
       wait. */
    const int fd
        = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
        return fd;
    /* On a non-blocking socket, EINPROGRESS, and also EINTR, mean the connect carries on in the
       background and must be waited for. */
    if (errno != EINPROGRESS && errno != EINTR) {
        *err = errno;
        close(fd);
        return -1;
    }
    for (;;) {
        if (netCancelled(cancel)) {
            *err = ECANCELED;
            close(fd);
            return -1;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        const int rc = poll(&p, 1, netWaitSliceMs(deadline, cancel));
        if (rc < 0 && errno == EINTR)
            continue;
        /* The slice ran out but the deadline has not, so the loop goes round again and checks the
           cancel flag first. */
        if (rc == 0 && remainingMs(deadline) > 0)
            continue;
        if (rc == 0) {
            *err = ETIMEDOUT;
            close(fd);
            return -1;
        }
        if (rc < 0) {
            *err = errno;
            close(fd);
            return -1;
        }
        break;
    }
    /* POLLOUT only says the attempt has ended; SO_ERROR says whether it succeeded. */
    int soError = 0;
    socklen_t length = sizeof soError;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0)
        soError = errno;
    if (soError != 0) {
        *err = soError;
        close(fd);
        return -1;
    }
    return fd;
}

int netConnect(const struct NetAddress* address, int timeoutMs, const int* cancel, const char** why,
               int* err)
{
    /* A single deadline covers the lookup and every address tried. */
    const long long deadline = nowMs() + timeoutMs;
    struct addrinfo* found = lookUp(address, deadline, cancel, why, err);
    if (!found)
        return -1;
    int fd = -1;
    /* Starting with ETIMEDOUT means that a deadline which runs out before any attempt is reported
       as a timeout. */
    int lastErr = ETIMEDOUT;
    for (const struct addrinfo* ai = found; ai; ai = ai->ai_next) {
        if (remainingMs(deadline) == 0) {
            lastErr = ETIMEDOUT;
            break;
        }
        fd = connectOne(ai, deadline, cancel, &lastErr);
        /* A refused or unreachable address moves on to the next one, but a timeout or a cancel
           ends the whole connect, because the deadline and the flag are shared by all addresses. */
        if (fd >= 0 || lastErr == ETIMEDOUT || lastErr == ECANCELED)
            break;
    }
    /* The list is freed whether or not a connection was made; the error reported is that of the
       last address tried. */
    freeaddrinfo(found);
    if (fd < 0) {
        *err = lastErr;
        *why = connectReason(lastErr);
        return -1;
    }
    return fd;
}
