/*
 * Keeps the 30 inputs as flags, input n at index n-1, and derives answers and the digit string
 * from them.
 */
#include "benchsim/simcore/input_module.h"

namespace benchsim {

bool InputModule::input(int n) const
{
    return n >= 1 && n <= kInputs && m_on[n - 1];
}

std::optional<int> InputModule::setInput(int n, bool on)
{
    if (n < 1 || n > kInputs || m_on[n - 1] == on)
        return std::nullopt;
    m_on[n - 1] = on;
    return eventByte(n, on);
}

int InputModule::answer(int queryByte) const
{
    if (!isQuery(queryByte))
        return 0;
    // Example: query 35 is group 3, so bits 0..5 are inputs 25..30; n reaches 31 and 32 for bits 6
    // and 7, and the bound skips them.
    const int group = queryByte - 32;
    int bits = 0;
    for (int k = 0; k < 8; ++k) {
        const int n = 8 * group + k + 1;
        if (n <= kInputs && m_on[n - 1])
            bits |= 1 << k;
    }
    return bits;
}

std::string InputModule::digits() const
{
    std::string out;
    for (bool on : m_on)
        out += on ? '1' : '0';
    return out;
}

} // namespace benchsim
