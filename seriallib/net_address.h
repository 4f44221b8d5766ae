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
 * left open. */
int netConnect(const struct NetAddress* address, int timeoutMs, const char** why, int* err);

#ifdef __cplusplus
}
#endif

#endif
