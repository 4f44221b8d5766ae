#pragma once
// What relayctl knows a line by: the key its state and lock are kept under.
// A key names the line, not the way the operator spelled it.
//
//   device   "device:" + the device's real path: COMn first resolved through
//            RELAYBENCH_COMn or /dev/ttyS(n-1), as the library does; symlinks
//            followed, so /dev/serial/by-id/... and /dev/ttyUSB0 are one line
//   network  "net:" + address + ":" + port for each address the host name
//            has (IPv4 dotted, IPv6 in brackets as inet_ntop writes it, an
//            IPv4-mapped IPv6 address as IPv4, a zone as its interface
//            number), so tcp://localhost:P and tcp://127.0.0.1:P share the
//            key net:127.0.0.1:P. The scheme is no part of it: rfc2217:// and
//            tcp:// to one address and port reach one server, one line.
// A host name is looked up as the library looks it up (getaddrinfo of that
// name alone, TCP), within 1.5 s; a name that cannot be looked up gives no
// keys and the reason: the library could not reach it either. A URL that the
// library takes for no network line (another scheme) is a device path to it,
// and so here.
//
// A line with several keys (a host name with an IPv4 and an IPv6 address)
// keeps its state in a file per key (state_store.h): a call on the name takes
// every key's lock and writes every file; a call on one address takes that
// one. The names of a host are taken to reach one server: a name whose
// addresses lead to different servers mixes their states up.

#include "relayctl/command_line.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace relayctl {

// The addresses of host for port, as keys ("net:ADDRESS:PORT"); nothing with
// the reason when the lookup fails or takes longer than its bound.
using HostLookup = std::function<std::optional<std::vector<std::string>>(
    const std::string& host, const std::string& port, std::string& error)>;

// The resolver's lookup, bounded to 1.5 s.
std::optional<std::vector<std::string>> lookUpHost(const std::string& host, const std::string& port,
                                                   std::string& error);

// The keys of a line, sorted and each once; nothing, with the reason, when a
// network line's name is malformed or its host cannot be looked up.
std::optional<std::vector<std::string>> lineKeys(const PortName& port, std::string& error,
                                                 const HostLookup& lookUp = lookUpHost);

} // namespace relayctl
