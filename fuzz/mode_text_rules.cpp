// Fuzz target: the rules of a line on any text. A text that reads as a mode
// is written back as the same text (its parity in capitals), and that text
// reads as the same mode; a text that does not read leaves the mode alone;
// the byte time of every mode read is a whole positive number of nanoseconds.
//
// The text is handed over in a heap block exactly one byte longer than the
// text, so AddressSanitizer sees any read past its terminating zero.

#include "fuzz/fuzz_check.h"
#include "seriallib/line_rules.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <strings.h>

namespace {

bool same(const LineMode& a, const LineMode& b)
{
    return a.port == b.port && a.baud == b.baud && a.parity == b.parity && a.dataBits == b.dataBits
        && a.stopBits == b.stopBits;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    const LineMode untouched{-7, -7, '?', -7, -7};
    LineMode mode = untouched;
    if (!lineModeParse(text.get(), &mode)) {
        FUZZ_CHECK(same(mode, untouched));
        return 0;
    }
    char written[kLineModeTextMax];
    const std::size_t length = lineModeFormat(&mode, written, sizeof written);
    FUZZ_CHECK(length > 0 && length == std::strlen(written));
    FUZZ_CHECK(length == std::strlen(text.get()));
    FUZZ_CHECK(std::strncmp(written, "COM", 3) == 0 && std::strncmp(text.get(), "COM", 3) == 0);
    FUZZ_CHECK(strcasecmp(written, text.get()) == 0);
    LineMode again = untouched;
    FUZZ_CHECK(lineModeParse(written, &again) == 1 && same(again, mode));
    FUZZ_CHECK(lineByteNs(&mode) > 0);
    FUZZ_CHECK(lineTimeNs(&mode, 1) == lineByteNs(&mode));
    return 0;
}
