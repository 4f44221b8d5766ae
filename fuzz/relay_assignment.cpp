// Fuzz target: the bridge's relay assignment on any texts and input states.
//
// The first four bytes are the input table (bit i of the 32 is entry i; entry
// 30 is never written by the bridge, but the step must not care), the rest is
// split at NUL bytes into the eight assignment texts. Checked: an entry named
// is always inside the table; it is the one the leading number names (n = t - 1
// taken half to even, only for n > -1); the relay byte is the sum of the
// weights of the relays whose entry is on, and a byte.

#include "fuzz/fuzz_check.h"
#include "relaylink/leading_number.h"
#include "inputbridge/core/relay_assignment.h"

#include <cmath>
#include <cstdint>
#include <string_view>

using inputbridge::AssignmentTexts;
using inputbridge::InputState;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 4)
        return 0;
    const std::uint32_t bits
        = data[0] | data[1] << 8 | data[2] << 16 | std::uint32_t(data[3]) << 24;
    InputState table;
    for (int i = 0; i < 30; ++i)
        if ((bits >> i) & 1)
            table.applyEvent(inputbridge::classifyEventByte(129 + i));

    std::string_view rest(reinterpret_cast<const char*>(data + 4), size - 4);
    AssignmentTexts texts{};
    for (std::size_t k = 0; k < texts.size(); ++k) {
        const std::size_t end = rest.find('\0');
        texts[k] = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }

    int expected = 0;
    for (std::size_t k = 0; k < texts.size(); ++k) {
        const auto entry = inputbridge::assignedEntry(texts[k]);
        if (entry) {
            FUZZ_CHECK(*entry >= 0 && *entry <= 30);
            const double n = relaylink::leadingNumber(texts[k]) - 1.0;
            FUZZ_CHECK(n > -1.0);
            FUZZ_CHECK(std::fabs(n - *entry) <= 0.5);
            if (table.isOn(*entry))
                expected += 1 << k;
        }
    }
    const int relayByte = inputbridge::assignedRelayByte(texts, table);
    FUZZ_CHECK(relayByte >= 0 && relayByte <= 255);
    FUZZ_CHECK(relayByte == expected);
    return 0;
}
