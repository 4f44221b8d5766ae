#pragma once
// How relayctl names its port to the serial library, which knows only mode
// texts "COMn:9600,N,8,S".
//
// COM1..COM4 go to the library as they are: it maps COMn through
// RELAYBENCH_COMn (else /dev/ttyS(n-1)), as it does for the windows. A device
// path or a URL is put into relayctl's own environment as RELAYBENCH_COM1 and
// the library is asked for "COM1:...": the library then opens that path or
// network line itself, with all its checks (exclusive use, termios, network
// lines as it supports them). Only relayctl's own environment changes.

#include "relayctl/command_line.h"
#include "relaylink/library_binding.h"
#include "seriallib/line_rules.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace relayctl {

inline constexpr int kRelayStopBits = 2; // relay cards, as the panel sends
inline constexpr int kInputStopBits = 1; // the input module, as the bridge reads

// The line relayctl opens: the programs' own mode (9600 baud, 8 data bits, no
// parity) with the given stop bits, on COMn, or on COM1 for a path or URL.
LineMode lineMode(const PortName& port, int stopBits);
// Its mode text for OPENCOM.
std::string modeText(const PortName& port, int stopBits);
// Sets RELAYBENCH_COM1 for a device path or URL; does nothing for COMn.
void pointLibraryAt(const PortName& port);
// How long bytes take on relayctl's line with the given stop bits.
long long lineTimeNs(int bytes, int stopBits);
// Sleeps until bytes sent at sentAtNs (CLOCK_MONOTONIC) have had their line
// time. The library drains what it can see before it closes, but the last
// bytes may sit where it cannot look (a USB adapter's chip, the far side of a
// pseudo-terminal) and the close throws those away.
void waitForLineTime(long long sentAtNs, int bytes, int stopBits);
// Waits until what was sent since the open has left the line, before the
// close (which throws away what has not begun to leave). With the library's
// DRAINCOM and LINEREPORT: for the library's own account, queued bytes
// included, at most their line time and 2 s more; gives why, when some bytes
// did not go out or the line hung up. Bytes lost and hang-ups count from
// `since`, a report taken before the bytes in question were sent (nothing:
// from the open). Without them: sleeps for the line time of the bytes from
// sentAtNs and gives nullopt.
std::optional<std::string> finishSending(relaylink::LibraryBinding& line, long long sentAtNs,
                                         int bytes, int stopBits,
                                         const std::optional<SerialLineReport>& since = {});
// The same for a line reached through other bindings: drain is DRAINCOM,
// report LINEREPORT (each nothing without the routine); bytes the report
// counted lost up to lostBefore, and hang-ups up to lossesBefore, came
// before these were sent.
std::optional<std::string>
finishSending(const std::function<std::optional<int>(int timeoutMs)>& drain,
              const std::function<std::optional<SerialLineReport>()>& report, long long sentAtNs,
              int bytes, int stopBits, std::uint64_t lostBefore = 0,
              std::uint32_t lossesBefore = 0);
// The port as the operator named it, for messages.
std::string describePort(const PortName& port);

} // namespace relayctl
