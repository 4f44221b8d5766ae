#ifndef RELAYBENCH_NETWORK_LINE_H
#define RELAYBENCH_NETWORK_LINE_H
/*
 * A port served over the network as a line of the serial library
 * (line_transport.h): "rfc2217://HOST:PORT" (Telnet with the COM port option)
 * or "tcp://HOST:PORT" (raw bytes), over the connection of net_line.h.
 *
 * How it works: open reads the address (net_address.h), connects within
 * kNetworkConnectMs, the host lookup included, and for RFC 2217 negotiates
 * the mode's baud rate, data bits, parity and stop bits within
 * kNetworkNegotiateMs; together they bound a failed OPENCOM, so the
 * programs' start-up search over four ports stays short. Bytes travel
 * escaped; a burst is gathered before it goes (gatherUs), so a tick is one
 * segment and not twenty. The connection is watched for its end at all
 * times, so a program that only sends learns of a hang-up at once, and the
 * bytes received before it go with it. pending is the socket's unsent bytes
 * with the transport's own backlog.
 *
 * Operations (each as line_transport.h describes it):
 *   claims  a name with a network scheme, well-formed or not
 *   open    on failure nothing is left open; *why names the address's fault,
 *           the connection's or the negotiation's
 *   write   escapes and sends; what the socket does not take waits in backlog
 *   read    data bytes only; the server's commands are answered on the way
 *   pending SIOCOUTQNSD plus backlog; 0 once hung up
 *   watch   always the connection's end (POLLRDHUP), plus what is asked for
 *   close   a connection that holds bytes, or took no more, is reset, so
 *           they never reach the far line late
 *   returnRule  always by name: the address is connected to again
 */
#include "seriallib/line_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { kNetworkConnectMs = 1500, kNetworkNegotiateMs = 1500 };

extern const struct LineTransport kNetworkLine;

#ifdef __cplusplus
}
#endif

#endif
