#include "relaylink/relay_frame.h"

namespace relaylink {

namespace {

std::optional<std::uint8_t> frameByte(double value)
{
    // The library's SENDBYTE takes a 16-bit integer; a byte is what the line carries.
    const auto whole = toIntegerHalfEven<std::int16_t>(value);
    if (!whole || *whole < 0 || *whole > 255)
        return std::nullopt;
    return static_cast<std::uint8_t>(*whole);
}

} // namespace

std::optional<RelayFrame> relayFrame(double Adr, double Dat)
{
    const auto address = frameByte(Adr);
    const auto data = frameByte(Dat);
    if (!address || !data)
        return std::nullopt;
    return RelayFrame{kFrameLead, *address, kFrameFixed, *data, kFrameEnd};
}

void Relaisout(SerialLine& line, double Adr, double Dat)
{
    const auto frame = relayFrame(Adr, Dat);
    if (!frame)
        return;
    const WholeSend whole(line);
    for (std::uint8_t b : *frame)
        line.SENDBYTE(b);
}

} // namespace relaylink
