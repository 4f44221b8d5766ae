/*
 * Reads a bench file written in TOML into a BenchFile: names for relays given as card.relay, names
 * for inputs 1 to 30, interlocks that allow at most one of their relays on, and an optional safe
 * pattern. load reads the file itself within a size limit and hands the text to parse, which runs
 * the TOML reader and then the private Reader over the root table. Reader fills the BenchFile's
 * vectors through references and stops at the first fault, giving path, line and column. Once
 * loaded, a BenchFile turns names and numbers into each other, checks card states against the
 * interlocks, and searches for a card sending order that never passes a forbidden state.
 */
#include "benchfile/bench_file.h"

#include "relaypanel/core/script_item.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace benchfile {

namespace {

// Exact length of the safe pattern string; readSafe rejects any other length before the text
// reaches readPattern.
constexpr std::size_t kPatternPositions = 32;

Place placeOf(const toml::source_region& region)
{
    return {static_cast<std::size_t>(region.begin.line),
            static_cast<std::size_t>(region.begin.column)};
}

// A table's entries in the order the file has them (the TOML reader keeps
// them sorted by key), so names, interlocks and the first error follow the file.
std::vector<std::pair<const toml::key*, const toml::node*>> inFileOrder(const toml::table& table)
{
    // Pointers point into the table, so the result is valid only while that table lives.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (auto&& [key, node] : table)
        entries.emplace_back(&key, &node);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    return entries;
}

// Gives the type with its article, for messages such as "x is a string, not a table"; a node of no
// type reads "nothing".
const char* typeName(const toml::node& node)
{
    switch (node.type()) {
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a floating-point number";
    case toml::node_type::boolean:
        return "a boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
        return "a date or time";
    case toml::node_type::none:
        break;
    }
    return "nothing";
}

// Keeps at most the first 80 bytes, turns control bytes and DEL into '?' so one message stays on
// one line, and marks a cut with "...". Example: a 100-byte key prints as its first 80 bytes
// followed by ...".
std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text.substr(0, 80))
        out += (c < 32 || c == 127) ? '?' : static_cast<char>(c);
    return out + (text.size() > 80 ? "...\"" : "\"");
}

// Example: {"a", "b", "c"} gives "a, b and c"; one word stands alone and an empty list gives "".
std::string joined(const std::vector<std::string>& words)
{
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            out += i + 1 == words.size() ? " and " : ", ";
        out += words[i];
    }
    return out;
}

// Reads one bench file's tables into a BenchFile; the first fault ends it.
class Reader {
public:
    // Every member but the path refers into the BenchFile that parse is building, so that
    // BenchFile must outlive the Reader's use.
    Reader(std::string path, std::vector<NamedRelay>& relays, std::vector<NamedInput>& inputs,
           std::vector<Interlock>& interlocks, std::array<int, kCards>& safe, bool& safeGiven)
        : m_path(std::move(path))
        , m_relays(relays)
        , m_inputs(inputs)
        , m_interlocks(interlocks)
        , m_safe(safe)
        , m_safeGiven(safeGiven)
    { }

    // The first pass only checks top-level keys and their types, in file order, so the earliest
    // such fault in the file is the one reported; the tables are then read in a fixed order.
    std::optional<BenchFileError> read(const toml::table& root)
    {
        for (const auto& [keyAt, nodeAt] : inFileOrder(root)) {
            const toml::key& key = *keyAt;
            const toml::node& node = *nodeAt;
            const std::string_view k = key.str();
            if (k != "relays" && k != "inputs" && k != "interlocks" && k != "safe")
                return fail(placeOf(key.source()),
                            "unknown key " + quoted(k)
                                + " (a bench file has the tables [relays], [inputs], "
                                  "[interlocks] and [safe])");
            if (!node.is_table())
                return fail(placeOf(key.source()),
                            quoted(k) + " is " + typeName(node) + ", not a table");
        }
        // Names first: interlocks and the safe state refer to them, wherever
        // they stand in the file.
        if (const auto* t = root["relays"].as_table())
            if (auto e = readRelays(*t))
                return e;
        if (const auto* t = root["inputs"].as_table())
            if (auto e = readInputs(*t))
                return e;
        // Interlocks come after relays because relayOf finds names only in m_relays as readRelays
        // has filled it.
        if (const auto* t = root["interlocks"].as_table())
            if (auto e = readInterlocks(*t))
                return e;
        // The safe state comes last because its check, through checkAll, uses the interlocks
        // already read.
        if (const auto* t = root["safe"].as_table())
            if (auto e = readSafe(*t))
                return e;
        return std::nullopt;
    }

    // Set once the file is read, for the safe state's own check.
    std::function<std::vector<InterlockBreak>(const CardStates&)> checkAll;
    // parse sets both before read runs; readSafe calls them with no test for an empty function.
    std::function<std::string(const InterlockBreak&)> describeBreak;

private:
    BenchFileError fail(Place place, std::string message) const
    {
        return BenchFileError{m_path, place, std::move(message)};
    }

    std::optional<BenchFileError> checkName(const toml::key& key, const char* what) const
    {
        if (isName(key.str()))
            return std::nullopt;
        return fail(placeOf(key.source()),
                    std::string(what) + " name " + quoted(key.str())
                        + " is not a name: it begins with a letter or _ and holds only letters, "
                          "digits, _ and - (at most 64)");
    }

    // Two names for one relay are caught with the map keyed by relay. Example: a = "2.3" and b =
    // "2.3" gives "relay 2.3 is named twice: "a" and "b"", the earlier name first because emplace
    // leaves the existing entry in place.
    std::optional<BenchFileError> readRelays(const toml::table& table)
    {
        std::map<RelayRef, std::string> named;
        for (const auto& [keyAt, nodeAt] : inFileOrder(table)) {
            const toml::key& key = *keyAt;
            const toml::node& node = *nodeAt;
            if (auto e = checkName(key, "relay"))
                return e;
            const auto* text = node.as_string();
            if (!text)
                return fail(placeOf(node.source()),
                            "relay " + quoted(key.str()) + " is " + typeName(node)
                                + ", not a string \"card.relay\" such as \"2.3\"");
            const auto relay = parseRelayRef(text->get());
            if (!relay)
                return fail(placeOf(node.source()),
                            "relay " + quoted(key.str()) + ": " + quoted(text->get())
                                + " is not card.relay with card 1 to 4 and relay 1 to 8");
            const auto [at, fresh] = named.emplace(*relay, std::string(key.str()));
            if (!fresh)
                return fail(placeOf(node.source()),
                            "relay " + relay->text() + " is named twice: " + quoted(at->second)
                                + " and " + quoted(key.str()));
            m_relays.push_back({std::string(key.str()), *relay});
        }
        return std::nullopt;
    }

    // Only an integer from 1 to kInputs is accepted; the string "5" is rejected as a string, and 0
    // or 31 is rejected with its value in the message. As with relays, a second name for one input
    // is an error.
    std::optional<BenchFileError> readInputs(const toml::table& table)
    {
        std::map<int, std::string> named;
        for (const auto& [keyAt, nodeAt] : inFileOrder(table)) {
            const toml::key& key = *keyAt;
            const toml::node& node = *nodeAt;
            if (auto e = checkName(key, "input"))
                return e;
            const auto* number = node.as_integer();
            if (!number || number->get() < 1 || number->get() > kInputs)
                return fail(placeOf(node.source()),
                            "input " + quoted(key.str()) + " is "
                                + (number ? std::to_string(number->get()) : typeName(node))
                                + ", not an input number 1 to 30");
            const int input = static_cast<int>(number->get());
            const auto [at, fresh] = named.emplace(input, std::string(key.str()));
            if (!fresh)
                return fail(placeOf(node.source()),
                            "input " + std::to_string(input) + " is named twice: "
                                + quoted(at->second) + " and " + quoted(key.str()));
            m_inputs.push_back({std::string(key.str()), input});
        }
        return std::nullopt;
    }

    // card.relay text is tried first; a name can never read as one, since isName needs a leading
    // letter or _.
    std::optional<RelayRef> relayOf(std::string_view text) const
    {
        if (const auto ref = parseRelayRef(text))
            return ref;
        for (const NamedRelay& r : m_relays)
            if (r.name == text)
                return r.relay;
        return std::nullopt;
    }

    // Each member is a relay name from [relays] or card.relay text. Duplicates are compared by
    // relay, not by text, so "load_a" and "2.3" count as twice when load_a is 2.3. An empty or
    // one-member list is rejected after its members are checked.
    std::optional<BenchFileError> readInterlocks(const toml::table& table)
    {
        for (const auto& [keyAt, nodeAt] : inFileOrder(table)) {
            const toml::key& key = *keyAt;
            const toml::node& node = *nodeAt;
            if (auto e = checkName(key, "interlock"))
                return e;
            const auto* list = node.as_array();
            if (!list)
                return fail(placeOf(node.source()),
                            "interlock " + quoted(key.str()) + " is " + typeName(node)
                                + ", not a list of relays such as [\"load_a\", \"2.3\"]");
            // The interlock keeps its key's place, for later messages about it.
            Interlock lock{std::string(key.str()), {}, placeOf(key.source())};
            for (const toml::node& member : *list) {
                const auto* text = member.as_string();
                if (!text)
                    return fail(placeOf(member.source()),
                                "interlock " + quoted(key.str()) + ": a member is "
                                    + typeName(member) + ", not a relay name or \"card.relay\"");
                const auto relay = relayOf(text->get());
                if (!relay)
                    return fail(placeOf(member.source()),
                                "interlock " + quoted(key.str()) + ": " + quoted(text->get())
                                    + " is no relay of [relays] and not card.relay");
                if (std::find(lock.members.begin(), lock.members.end(), *relay)
                    != lock.members.end())
                    return fail(placeOf(member.source()),
                                "interlock " + quoted(key.str()) + " names relay " + relay->text()
                                    + " twice");
                lock.members.push_back(*relay);
            }
            if (lock.members.size() < 2)
                return fail(placeOf(node.source()),
                            "interlock " + quoted(key.str())
                                + " needs at least two relays (at most one of them may be on)");
            m_interlocks.push_back(std::move(lock));
        }
        return std::nullopt;
    }

    // Only the key pattern is allowed; a missing pattern is reported at the [safe] table's own
    // place.
    std::optional<BenchFileError> readSafe(const toml::table& table)
    {
        for (const auto& [key, node] : inFileOrder(table))
            if (key->str() != "pattern")
                return fail(placeOf(key->source()),
                            "unknown key " + quoted(key->str())
                                + " in [safe] (it has pattern = \"0000...\", 32 positions)");
        const toml::node* node = table.get("pattern");
        if (!node)
            return fail(placeOf(table.source()), "[safe] has no pattern");
        const auto* text = node->as_string();
        if (!text)
            return fail(placeOf(node->source()),
                        std::string("the safe pattern is ") + typeName(*node)
                            + ", not a string of 32 positions 0 and 1");
        const std::string& bits = text->get();
        // The length test comes first; an empty string fails it, and find_first_not_of then
        // rejects any character other than 0 and 1.
        if (bits.size() != kPatternPositions || bits.find_first_not_of("01") != std::string::npos)
            return fail(placeOf(node->source()),
                        "the safe pattern " + quoted(bits)
                            + " is not 32 positions of 0 and 1 (position 1 is relay 1.8, "
                              "position 32 relay 4.1)");
        // The switching script's own pattern reading: the safe pattern means
        // what the same text means in Pendrel.txt.
        m_safe = relaypanel::readPattern(bits).relayBytes;
        m_safeGiven = true;
        // Each card's byte from the safe pattern is put into CardStates, so every card state is
        // known and a break found here is a real one, never an unknown.
        CardStates state;
        for (int c = 0; c < kCards; ++c)
            state[c] = m_safe[c];
        // checkAll frames all cards, so every interlock is checked; only the first break goes into
        // the message.
        const auto breaks = checkAll(state);
        if (!breaks.empty())
            return fail(placeOf(node->source()),
                        "the safe pattern breaks an interlock: " + describeBreak(breaks.front()));
        return std::nullopt;
    }

    std::string m_path;
    std::vector<NamedRelay>& m_relays;
    std::vector<NamedInput>& m_inputs;
    std::vector<Interlock>& m_interlocks;
    std::array<int, kCards>& m_safe;
    bool& m_safeGiven;
};

} // namespace

std::string RelayRef::text() const
{
    // Example: card 2, relay 3 gives "2.3", the form parseRelayRef reads back.
    return std::to_string(card) + "." + std::to_string(relay);
}

// Accepts exactly digit, dot, digit. Example: "2.3" gives {2, 3}; "02.3", "2.10", "0.1" and "2,3"
// give nothing.
std::optional<RelayRef> parseRelayRef(std::string_view text)
{
    if (text.size() != 3 || text[1] != '.' || text[0] < '1' || text[0] > '0' + kCards
        || text[2] < '1' || text[2] > '0' + kRelaysPerCard)
        return std::nullopt;
    return RelayRef{text[0] - '0', text[2] - '0'};
}

// Length 1 to kMaxNameLength, first character an ASCII letter or _, then letters, digits, _ or -;
// "7up" and "a b" are not names.
bool isName(std::string_view text)
{
    if (text.empty() || text.size() > kMaxNameLength)
        return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(text[0]) && text[0] != '_')
        return false;
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::string BenchFileError::text() const
{
    if (place.line == 0)
        return path + ": error: " + message;
    return path + ":" + std::to_string(place.line) + ":" + std::to_string(place.column)
        + ": error: " + message;
}

std::variant<BenchFile, BenchFileError> BenchFile::parse(std::string_view text,
                                                         const std::string& path)
{
    toml::table root;
    try {
        // A syntax error is reported at the place the TOML reader gives, with its description.
        root = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        return BenchFileError{path, placeOf(e.source()), std::string(e.description())};
    }
    BenchFile bench;
    bench.m_path = path;
    Reader reader(path, bench.m_relays, bench.m_inputs, bench.m_interlocks, bench.m_safe,
                  bench.m_safeGiven);
    // The lambdas capture bench by reference; they run only inside reader.read, before bench is
    // returned, so the reference is still live.
    reader.checkAll = [&bench](const CardStates& state) {
        // All four cards framed, so no interlock is skipped.
        return bench.check(state, {true, true, true, true});
    };
    reader.describeBreak = [&bench](const InterlockBreak& b) { return bench.describe(b); };
    if (auto error = reader.read(root))
        return *error;
    return bench;
}

// Reads the whole file before parsing. Every error here has an empty place, so its text has no
// line or column.
std::variant<BenchFile, BenchFileError> BenchFile::load(const std::string& path)
{
    const auto fail = [&](const std::string& why) {
        return BenchFileError{path, {}, "cannot read the bench file: " + why};
    };
    // O_NONBLOCK keeps the open from waiting on a FIFO or device, which fstat then turns away as
    // not a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return fail(std::strerror(errno));
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // errno is saved before close, which may change it.
            const int error = errno;
            ::close(fd);
            return fail(std::strerror(error));
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        // The limit is tested after each append, so at most kMaxFileBytes plus one buffer's 8192
        // bytes are read before giving up.
        if (text.size() > kMaxFileBytes) {
            ::close(fd);
            return fail("larger than " + std::to_string(kMaxFileBytes) + " bytes");
        }
    }
    ::close(fd);
    return parse(text, path);
}

// Sets error only on failure, choosing among text that is no name at all, a name with no bench
// file loaded (empty path), and a name not in this file.
std::optional<RelayRef> BenchFile::relayOf(std::string_view text, std::string& error) const
{
    if (const auto ref = parseRelayRef(text))
        return ref;
    for (const NamedRelay& r : m_relays)
        if (r.name == text)
            return r.relay;
    if (!isName(text))
        error = quoted(text) + " is not card.relay (card 1 to 4, relay 1 to 8) or a relay name";
    else if (m_path.empty())
        error = "relay name " + quoted(text) + " needs a bench file";
    else
        error = "no relay named " + quoted(text) + " in " + m_path;
    return std::nullopt;
}

std::optional<int> BenchFile::inputOf(std::string_view text, std::string& error) const
{
    // One or two digits with no leading zero; stoi cannot overflow here. Example: "7" gives 7;
    // "31" fails the range and falls through to the names; "07" is neither number nor name.
    if (!text.empty() && text.size() <= 2
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })
        && text[0] != '0') {
        const int n = std::stoi(std::string(text));
        if (n >= 1 && n <= kInputs)
            return n;
    }
    for (const NamedInput& i : m_inputs)
        if (i.name == text)
            return i.input;
    if (!isName(text))
        error = quoted(text) + " is not an input number 1 to 30 or an input name";
    else if (m_path.empty())
        error = "input name " + quoted(text) + " needs a bench file";
    else
        error = "no input named " + quoted(text) + " in " + m_path;
    return std::nullopt;
}

// Returns the first match; readRelays lets each relay have at most one name.
std::optional<std::string> BenchFile::nameOf(RelayRef relay) const
{
    for (const NamedRelay& r : m_relays)
        if (r.relay == relay)
            return r.name;
    return std::nullopt;
}

std::optional<std::string> BenchFile::nameOfInput(int input) const
{
    for (const NamedInput& i : m_inputs)
        if (i.input == input)
            return i.name;
    return std::nullopt;
}

// Example: "load_a (2.3)" for a named relay, plain "2.3" otherwise.
std::string BenchFile::describe(RelayRef relay) const
{
    if (const auto name = nameOf(relay))
        return *name + " (" + relay.text() + ")";
    return relay.text();
}

// An interlock is checked only when one of its members lies on a framed card. A member whose card
// state is unknown is listed as unknown; otherwise relay r is bit r-1 of the card byte, so relay 1
// is 0x01 and relay 8 is 0x80.
std::vector<InterlockBreak> BenchFile::check(const CardStates& state, const CardSet& framed) const
{
    std::vector<InterlockBreak> out;
    for (std::size_t i = 0; i < m_interlocks.size(); ++i) {
        const Interlock& lock = m_interlocks[i];
        if (std::none_of(lock.members.begin(), lock.members.end(),
                         [&](const RelayRef& m) { return framed[m.card - 1]; }))
            continue;
        InterlockBreak b;
        b.interlock = i;
        for (const RelayRef& m : lock.members) {
            const auto& byte = state[m.card - 1];
            if (!byte)
                b.unknown.push_back(m);
            else if ((*byte >> (m.relay - 1)) & 1)
                b.on.push_back(m);
        }
        // A break is two or more on, or one on with any member unknown. Example: members 1.1 and
        // 2.1, card 1 byte 0x01, card 2 unknown: one on, one unknown, reported as not checkable.
        if (b.on.size() >= 2 || (b.on.size() == 1 && !b.unknown.empty()))
            out.push_back(std::move(b));
    }
    return out;
}

// Tries sending the changed cards in numeric order first, then, if that passes a forbidden state
// and the end state is allowed, every other order. Example: interlock {1.1, 2.1}, before 2.1 on,
// after 1.1 on and 2.1 off: order 1, 2 has both on after frame 1, but 2, 1 passes and is returned.
SendingOrder BenchFile::sendingOrder(const CardStates& before, const CardStates& after,
                                     const CardSet& sent) const
{
    SendingOrder result;
    std::vector<int> order;
    for (int c = 1; c <= kCards; ++c)
        if (sent[c - 1])
            order.push_back(c);
    // The breaks on the way, for one order: the first state that breaks a
    // rule of its own frame's card.
    const auto walk = [&](const std::vector<int>& cards, std::vector<InterlockBreak>& breaks) {
        // Each step applies one card's new state and checks only interlocks on that card; the
        // result is the 1-based frame after which the first break shows, or 0 if none does.
        CardStates state = before;
        for (std::size_t k = 0; k < cards.size(); ++k) {
            const int c = cards[k];
            state[c - 1] = after[c - 1];
            CardSet framed{};
            framed[c - 1] = true;
            breaks = check(state, framed);
            if (!breaks.empty())
                return k + 1;
        }
        return std::size_t{0};
    };
    std::vector<InterlockBreak> cardOrderBreaks;
    const std::size_t cardOrderFails = walk(order, cardOrderBreaks);
    if (cardOrderFails == 0) {
        result.cards = order;
        return result;
    }
    // Card order passes a forbidden state. The switch itself may be
    // forbidden; then no order helps and that is what to say.
    CardStates final = before;
    for (int c : order)
        final[c - 1] = after[c - 1];
    // When the end state itself breaks an interlock, every order ends there, so the breaks are
    // reported as after the last frame.
    if (auto breaks = check(final, sent); !breaks.empty()) {
        result.breaks = std::move(breaks);
        result.afterFrame = order.size();
        return result;
    }
    std::vector<int> other = order;
    std::vector<InterlockBreak> ignored;
    // order is sorted, so next_permutation visits each other order once, at most 23 for four
    // cards, in lexicographic order.
    while (std::next_permutation(other.begin(), other.end()))
        if (walk(other, ignored) == 0) {
            result.cards = other;
            return result;
        }
    // With no passing order, the breaks reported are those of numeric card order.
    result.breaks = std::move(cardOrderBreaks);
    result.afterFrame = cardOrderFails;
    return result;
}

std::string BenchFile::describe(const InterlockBreak& b) const
{
    // Member names come without card.relay, while relays that are on or unknown are described with
    // both. Example: "interlock "pump" (at most one of a and b on) broken: a (1.1) and b (2.1)
    // on".
    const Interlock& lock = m_interlocks.at(b.interlock);
    std::vector<std::string> members, on, unknown;
    for (const RelayRef& m : lock.members)
        members.push_back(nameOf(m).value_or(m.text()));
    for (const RelayRef& m : b.on)
        on.push_back(describe(m));
    for (const RelayRef& m : b.unknown)
        unknown.push_back(describe(m));
    const std::string rule
        = "interlock " + quoted(lock.name) + " (at most one of " + joined(members) + " on)";
    if (b.broken())
        return rule + " broken: " + joined(on) + " on";
    return rule + " cannot be checked: " + joined(on) + " on, and the state of " + joined(unknown)
        + " is not known";
}

} // namespace benchfile
