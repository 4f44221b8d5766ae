// The Telnet command and option bytes under the short names the tests write a
// server's and the line's bytes with.
#pragma once

#include "seriallib/telnet.h"

namespace seriallibtest {

inline constexpr unsigned char IAC = kTelnetIac, SB = kTelnetSb, SE = kTelnetSe;
inline constexpr unsigned char WILL = kTelnetWill, WONT = kTelnetWont, DO = kTelnetDo,
                               DONT = kTelnetDont;
inline constexpr unsigned char BINARY = kTelnetBinary, SGA = kTelnetSuppressGoAhead,
                               COMPORT = kTelnetComPort;

} // namespace seriallibtest
