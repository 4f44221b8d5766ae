#include "relayctl/line_keys.h"

#include "seriallib/line_rules.h"
#include "seriallib/net_address.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace relayctl {

namespace {

// As long as the library gives its own lookup and connect together.
constexpr int kLookupMs = 1500;

// ThreadSanitizer cannot follow the helper thread glibc starts for
// getaddrinfo_a (it is made by glibc's own internal call), and its allocator
// crashes in it; built with it, a name is looked up directly, bounded by the
// resolver's own time-outs.
#if defined(__SANITIZE_THREAD__)
#define RELAYCTL_LOOKUP_DIRECT 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RELAYCTL_LOOKUP_DIRECT 1
#endif
#endif

std::string lookupReason(const std::string& host, int rc)
{
    return (rc == EAI_NONAME || rc == EAI_NODATA)
        ? "host " + host + " not found"
        : "host lookup of " + host + ": " + ::gai_strerror(rc);
}

std::string realOrAbsolute(const std::string& path)
{
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved))
        return resolved;
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd))
        return std::string(cwd) + "/" + path;
    return path;
}

std::string addressKey(const sockaddr* address, const std::string& port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return "net:" + std::string(text) + ":" + port;
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
        // ::ffff:a.b.c.d reaches a.b.c.d.
        in_addr v4{};
        std::memcpy(&v4, v6->sin6_addr.s6_addr + 12, sizeof v4);
        ::inet_ntop(AF_INET, &v4, text, sizeof text);
        return "net:" + std::string(text) + ":" + port;
    }
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    std::string key = "net:[" + std::string(text);
    if (v6->sin6_scope_id != 0)
        key += "%" + std::to_string(v6->sin6_scope_id);
    return key + "]:" + port;
}

std::vector<std::string> keysOf(const addrinfo* found, const std::string& port)
{
    std::vector<std::string> keys;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next)
        if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6)
            keys.push_back(addressKey(ai->ai_addr, port));
    return keys;
}

// A lookup handed to glibc's resolver thread. It owns what the request points
// at; a lookup that overran its time and could not be cancelled is left to
// that thread (a few bytes, once, in a process about to end).
struct PendingLookup {
    std::string host;
    std::string port;
    addrinfo hints{};
    gaicb request{};
};

} // namespace

std::optional<std::vector<std::string>> lookUpHost(const std::string& host, const std::string& port,
                                                   std::string& error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo* found = nullptr;
    // An address written out needs no resolver.
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
        auto keys = keysOf(found, port);
        ::freeaddrinfo(found);
        return keys;
    }
    hints.ai_flags = AI_NUMERICSERV;
#ifdef RELAYCTL_LOOKUP_DIRECT
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        error = lookupReason(host, rc);
        return std::nullopt;
    }
    auto direct = keysOf(found, port);
    ::freeaddrinfo(found);
    return direct;
#else
    auto* pending = new PendingLookup{host, port, hints, {}};
    pending->request.ar_name = pending->host.c_str();
    pending->request.ar_service = pending->port.c_str();
    pending->request.ar_request = &pending->hints;
    gaicb* list[1] = {&pending->request};
    if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
        delete pending;
        error = "host lookup of " + host + " could not start";
        return std::nullopt;
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += kLookupMs / 1000;
    deadline.tv_nsec += (kLookupMs % 1000) * 1'000'000L;
    if (deadline.tv_nsec >= 1'000'000'000L) {
        deadline.tv_nsec -= 1'000'000'000L;
        ++deadline.tv_sec;
    }
    int rc;
    while ((rc = ::gai_error(&pending->request)) == EAI_INPROGRESS) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long leftNs
            = (deadline.tv_sec - now.tv_sec) * 1'000'000'000LL + (deadline.tv_nsec - now.tv_nsec);
        if (leftNs <= 0)
            break;
        const timespec wait{static_cast<time_t>(leftNs / 1'000'000'000LL),
                            static_cast<long>(leftNs % 1'000'000'000LL)};
        ::gai_suspend(list, 1, &wait);
    }
    if (rc == EAI_INPROGRESS) {
        if (::gai_cancel(&pending->request) == EAI_CANCELED)
            delete pending;
        error = "host lookup of " + host + " not answered within 1.5 s";
        return std::nullopt;
    }
    found = pending->request.ar_result;
    delete pending;
    if (rc != 0) {
        error = lookupReason(host, rc);
        return std::nullopt;
    }
    auto keys = keysOf(found, port);
    ::freeaddrinfo(found);
    return keys;
#endif
}

std::optional<std::vector<std::string>> lineKeys(const PortName& port, std::string& error,
                                                 const HostLookup& lookUp)
{
    std::string named;
    if (port.kind == PortName::Kind::Com) {
        // The device the library opens for COMn. A name too long for it is
        // still a name: the library refuses the open, and the key is only a key.
        char buffer[PATH_MAX];
        const char* tooLong = nullptr;
        const char* device = lineDeviceOf(port.com, buffer, sizeof buffer, &tooLong);
        named = device ? device : tooLong ? tooLong : "";
    } else {
        named = port.target;
    }
    NetAddress address{};
    const char* why = nullptr;
    const int scheme = netAddressParse(named.c_str(), &address, &why);
    if (scheme == kNetNotNetwork)
        return std::vector<std::string>{"device:" + realOrAbsolute(named)};
    if (scheme < 0) {
        error = why;
        return std::nullopt;
    }
    std::string lookupError;
    auto keys = lookUp(address.host, address.port, lookupError);
    if (!keys || keys->empty()) {
        error = keys ? "host " + std::string(address.host) + " has no address" : lookupError;
        return std::nullopt;
    }
    std::sort(keys->begin(), keys->end());
    keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
    return keys;
}

} // namespace relayctl
