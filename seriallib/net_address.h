#ifndef RELAYBENCH_NET_ADDRESS_H
#define RELAYBENCH_NET_ADDRESS_H
/*
 * Network line names and the connection to them.
 *
 * How it works: a port's name is a network line when it starts with
 * "rfc2217://" (Telnet with the COM port option: the library sets the far
 * port's baud rate, data bits, parity and stop bits) or "tcp://" (raw bytes;
 * the server has set the far port up), followed by HOST:PORT. HOST is a host
 * name, an IPv4 address or an IPv6 address in brackets ("[::1]", with an
 * optional zone "[fe80::1%eth0]"); PORT is 1 to 65535. Nothing may follow.
 *
 * netConnect looks the host up (getaddrinfo of that name alone, no search of
 * its own) and tries the host's addresses in the order the resolver gives
 * them, all within one time limit that covers the lookup too. It never
 * listens and never connects anywhere else.
 */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum NetScheme { kNetNotNetwork = 0, kNetRaw = 1, kNetRfc2217 = 2 };

enum { kNetHostMax = 255 };

struct NetAddress {
    enum NetScheme scheme;
    char host[kNetHostMax + 1]; /* without the brackets of an IPv6 literal */
    char port[6]; /* decimal, 1..65535, no leading zero */
    int ipv6Literal;
};

/* Reads a port's name. Gives kNetNotNetwork when the name has neither scheme
 * (a device path; *address untouched), the scheme when it is a well-formed
 * network name, and -1 when it has a scheme but is malformed: then *why says
 * what is wrong (static text). */
int netAddressParse(const char* name, struct NetAddress* address, const char** why);

/* Connects to the address within timeoutMs, the host lookup included. Gives a
 * connected, non-blocking, close-on-exec TCP socket, or -1 with *why (static
 * text: "connection refused", "unreachable", "no answer within the connect
 * time", "host not found", ...) and *err (errno, or 0) set; then nothing is
 * left open. cancel (NULL: none) is looked at every kNetCancelMs at most
 * while waiting: once it reads non-zero, the connect gives up at once with
 * ECANCELED ("open cancelled"). */
int netConnect(const struct NetAddress* address, int timeoutMs, const int* cancel, const char** why,
               int* err);

enum { kNetCancelMs = 20 };

/* 1 once *cancel (read atomically; NULL: never) asks to give up. */
int netCancelled(const int* cancel);

/* How long to wait for now: what is left until deadline (ms, from
 * CLOCK_MONOTONIC), but at most kNetCancelMs when there is a cancel to look
 * at. 0 when the deadline has passed. */
int netWaitSliceMs(long long deadline, const int* cancel);

#ifdef __cplusplus
}
#endif

#endif
