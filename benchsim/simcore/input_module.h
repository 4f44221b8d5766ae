#pragma once
// The input module's side of the line: 30 inputs, the answer to each query
// byte, and the event byte for each change.
//
// Query 32+g answers with group g's inputs, input 8g+k+1 in bit k; group 3
// holds inputs 25..30 in bits 0..5 and always leaves bits 6 and 7 clear.
// Input i going on is reported with 128+i, going off with 64+i.

#include <array>
#include <optional>
#include <string>

namespace benchsim {

class InputModule {
public:
    static constexpr int kInputs = 30;

    static bool isQuery(int byte) { return byte >= 32 && byte <= 35; }
    static int eventByte(int input, bool on) { return (on ? 128 : 64) + input; }

    // Input n (1..30); false for any other n.
    bool input(int n) const;
    // Sets input n (1..30). Gives the event byte when the input changed,
    // nothing when it already was in that state or n is out of range.
    std::optional<int> setInput(int n, bool on);
    // The answer byte to a query byte 32..35; 0 for any other byte.
    int answer(int queryByte) const;
    // "0100..." with input 1 first.
    std::string digits() const;

private:
    std::array<bool, kInputs> m_on{};
};

} // namespace benchsim
