#pragma once
// The bench file: what the relays and inputs of one bench are called, which
// relays must never be on together, and the state the bench is left in when
// a test is over. relayctl, pendrel-check and the Python package all read it
// through this one class, so they never disagree on what a name means or
// whether a switch is allowed. No Qt.
//
// The file is TOML:
//
//     [relays]
//     dut_power = "2.3"              # card.relay: card 1..4, relay 1..8
//     [inputs]
//     dut_ready = 7                  # input 1..30
//     [interlocks]
//     loads = ["load_a", "load_b"]   # relay names or card.relay; at most one on
//     [safe]
//     pattern = "00000000000000000000000000000000"
//
// Every table is optional. A name begins with a letter or an underscore and
// goes on with letters, digits, underscores and dashes (at most 64 of them),
// so it can never be taken for "2.3" or an input number. A relay or an input
// has at most one name. An interlock lists at least two different relays; a
// state breaks it when two or more of them are on. The safe pattern has 32
// positions of 0 and 1 and is read as a switching script reads a pattern
// (position 1 is card 1's relay 8, position 32 card 4's relay 1); without
// [safe] the safe state is all relays off. The safe state itself must keep
// every interlock. Anything else (another table, another key in [safe], a
// value of the wrong type, an unknown name in an interlock) is an error with
// its line and column, so a slip in the file is never read as "no rule".
//
// Checking a switch: a relay card frame sets all eight relays of its card, so
// every interlock with a relay on a card that gets a frame is checked, against
// the state the cards hold once the frame is out. A relay whose card's state
// is not known counts as "unknown": an interlock with one relay on and another
// unknown cannot be shown to hold and is refused like a broken one. Frames go
// out one after another, so the state between two frames counts too:
// sendingOrder() finds an order of the frames in which no state on the way
// breaks a rule (card order when that one does), or says which rule every
// order breaks.

#include <array>
#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace benchfile {

inline constexpr int kCards = 4;
inline constexpr int kRelaysPerCard = 8;
inline constexpr int kInputs = 30;
inline constexpr std::size_t kMaxNameLength = 64;
// A bench file is a few dozen lines; anything larger is not one.
inline constexpr std::size_t kMaxFileBytes = 1 << 20;

// Relay `relay` (1..8, bit relay-1 of the relay byte) of card `card` (1..4).
struct RelayRef {
    int card = 0;
    int relay = 0;
    friend auto operator<=>(const RelayRef&, const RelayRef&) = default;
    // "2.3"
    std::string text() const;
};

// "2.3" with card 1..4 and relay 1..8, nothing else; nothing for any other text.
std::optional<RelayRef> parseRelayRef(std::string_view text);
// Whether text is a name as the bench file allows it.
bool isName(std::string_view text);

// Where something stands in the file: line and column from 1 (0 when the error
// is about the file as a whole).
struct Place {
    std::size_t line = 0;
    std::size_t column = 0;
    friend bool operator==(const Place&, const Place&) = default;
};

struct BenchFileError {
    std::string path;
    Place place;
    std::string message;
    // "bench.toml:3:12: error: ..." (or "bench.toml: error: ..." without a place),
    // as compilers and pendrel-check write theirs.
    std::string text() const;
};

struct NamedRelay {
    std::string name;
    RelayRef relay;
};

struct NamedInput {
    std::string name;
    int input = 0;
};

struct Interlock {
    std::string name;
    std::vector<RelayRef> members; // in the order written, at least two, no two alike
    Place place;
};

// The relay byte of cards 1..4 (index 0..3), nothing where it is not known.
using CardStates = std::array<std::optional<int>, kCards>;
// Which cards (index 0..3) get a frame.
using CardSet = std::array<bool, kCards>;

// One interlock that a state breaks, or cannot be shown to keep.
struct InterlockBreak {
    std::size_t interlock = 0; // index into interlocks()
    std::vector<RelayRef> on; // members on
    std::vector<RelayRef> unknown; // members whose card's state is not known
    // Two or more on; otherwise one is on and others are unknown.
    bool broken() const { return on.size() >= 2; }
    friend bool operator==(const InterlockBreak&, const InterlockBreak&) = default;
};

// How the frames of one switch go out.
struct SendingOrder {
    std::vector<int> cards; // card numbers in the order their frames go out; empty when refused
    // Why no order will do: the breaks of the state after the frame
    // `afterFrame` (1-based) of the card order, the last frame when the
    // switch itself breaks a rule.
    std::vector<InterlockBreak> breaks;
    std::size_t afterFrame = 0;
    bool allowed() const { return breaks.empty(); }
};

class BenchFile {
public:
    // A bench without names and interlocks, its safe state all off.
    BenchFile() = default;

    // Reads the text of a bench file; path names it in errors.
    static std::variant<BenchFile, BenchFileError> parse(std::string_view text,
                                                         const std::string& path);
    // Reads the file at path (a regular file of at most kMaxFileBytes).
    static std::variant<BenchFile, BenchFileError> load(const std::string& path);

    const std::string& path() const { return m_path; }
    const std::vector<NamedRelay>& relays() const { return m_relays; }
    const std::vector<NamedInput>& inputs() const { return m_inputs; }
    const std::vector<Interlock>& interlocks() const { return m_interlocks; }
    // The safe state's four relay bytes, and whether the file gave one.
    const std::array<int, kCards>& safeState() const { return m_safe; }
    bool safeGiven() const { return m_safeGiven; }

    // A relay named in text: a name of [relays] or "card.relay". Nothing, with
    // the reason in error, for anything else.
    std::optional<RelayRef> relayOf(std::string_view text, std::string& error) const;
    // An input named in text: a name of [inputs] or a number 1..30.
    std::optional<int> inputOf(std::string_view text, std::string& error) const;
    // The relay's name, or nothing when it has none.
    std::optional<std::string> nameOf(RelayRef relay) const;
    std::optional<std::string> nameOfInput(int input) const;
    // "load_a (1.1)" for a named relay, "1.1" for another.
    std::string describe(RelayRef relay) const;

    // The interlocks that `state` breaks or cannot be shown to keep, of those
    // with a relay on one of the cards in `framed`.
    std::vector<InterlockBreak> check(const CardStates& state, const CardSet& framed) const;
    // An order for the frames of the cards in `sent`, taking the cards from
    // `before` to `after`, in which the state after every frame keeps the
    // interlocks with a relay on that frame's card. Card order when it will do.
    SendingOrder sendingOrder(const CardStates& before, const CardStates& after,
                              const CardSet& sent) const;
    // "interlock \"loads\" broken: load_a (1.1) and load_b (2.1) on (at most
    // one of them may be on)", or "... cannot be checked: ... on and the state
    // of ... not known".
    std::string describe(const InterlockBreak& b) const;

private:
    std::string m_path;
    std::vector<NamedRelay> m_relays;
    std::vector<NamedInput> m_inputs;
    std::vector<Interlock> m_interlocks;
    std::array<int, kCards> m_safe{};
    bool m_safeGiven = false;
};

} // namespace benchfile
