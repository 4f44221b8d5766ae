/*
 * Holds helpers that relayctl's commands share: one-line complaints on stderr, optional timing
 * marks, ISO local timestamps, loading the bench file, reporting refused switches, and opening and
 * locking the line's state store. It also formats card bytes as text or JSON. Failures are
 * reported through complain(). The caller gets nullopt or nullptr back, and lineStore() and
 * lockedStore() also write the exit status the caller should use into failStatus.
 */
#include "relayctl/call_support.h"

#include "relayctl/exit_status.h"
#include "relayctl/json_text.h"
#include "relayctl/line_keys.h"
#include "relayctl/port_setup.h"
#include "relaylink/shown_text.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace relayctl {

void complain(const std::string& text)
{
    // Paths, ports, script names and what the system said come from outside:
    // no byte of them reaches the terminal or a log as a control sequence,
    // and one complaint stays one line.
    std::fprintf(stderr, "relayctl: %s\n", relaylink::shownText(text).c_str());
    std::fflush(stderr);
}

Times::Times(bool enabled)
    : m_enabled(enabled)
{
    // Records "start" at construction, so later marks can be read against it. When disabled, no
    // mark is ever stored.
    mark("start");
}

long long Times::nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

void Times::mark(const char* name)
{
    if (m_enabled)
        m_marks.emplace_back(name, nowNs());
}

void Times::print() const
{
    if (!m_enabled)
        return;
    std::string line = "times";
    for (const auto& [name, ns] : m_marks)
        line += std::string(" ") + name + "=" + std::to_string(ns);
    // Prints everything on one line, for example "times start=123 open=456", with monotonic
    // nanoseconds.
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

std::string isoLocalTime(const timespec& realtime)
{
    tzset(); // the zone as the environment names it now
    tm local{};
    localtime_r(&realtime.tv_sec, &local);
    // Zones lie within a day of UTC.
    const int offsetMinutes = static_cast<int>(local.tm_gmtoff / 60 % (24 * 60));
    const int size = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                  local.tm_min, local.tm_sec, static_cast<int>(realtime.tv_nsec / 1000000),
                  offsetMinutes < 0 ? '-' : '+', size / 60, size % 60);
    return text;
}

std::optional<benchfile::BenchFile> benchOf(const Invocation& inv)
{
    std::string path;
    // An explicit bench option wins over a non-empty RELAYBENCH_BENCH. With neither, an empty
    // default BenchFile is returned, so nullopt means only that loading failed.
    if (inv.bench) {
        path = *inv.bench;
    } else if (const char* named = std::getenv("RELAYBENCH_BENCH"); named && *named) {
        path = named;
    } else {
        return benchfile::BenchFile{};
    }
    auto loaded = benchfile::BenchFile::load(path);
    if (const auto* error = std::get_if<benchfile::BenchFileError>(&loaded)) {
        complain(error->text());
        return std::nullopt;
    }
    return std::move(std::get<benchfile::BenchFile>(loaded));
}

void complainAboutInterlocks(const benchfile::BenchFile& bench,
                             const std::vector<benchfile::InterlockBreak>& breaks,
                             const std::string& note)
{
    for (const auto& b : breaks) {
        std::string hint;
        // A break that is not broken was refused only because some cards' bytes are not known. The
        // hint names each such card once, for example "give card 2, 3".
        if (!b.broken()) {
            std::string cards;
            for (const auto& relay : b.unknown) {
                const std::string card = std::to_string(relay.card);
                if (cards.find(card) == std::string::npos)
                    cards += (cards.empty() ? "" : ", ") + card;
            }
            hint = " (give card " + cards
                + " its whole state first: CARD=BYTE, pattern or off; or --assume-off)";
        }
        complain(bench.path() + ": refused: " + bench.describe(b) + hint);
    }
    if (!note.empty())
        complain(note);
    // Ends every report with this line, even when breaks is empty.
    complain("nothing was sent");
}

std::unique_ptr<StateStore> lineStore(const Invocation& inv, int& failStatus)
{
    std::string error;
    const auto keys = lineKeys(inv.port, error);
    if (!keys) {
        complain("port " + describePort(inv.port) + ": " + error);
        // A port without line keys gives kExitPortNotOpened, and an unusable state folder gives
        // kExitStateUnusable.
        failStatus = kExitPortNotOpened;
        return nullptr;
    }
    const auto dir = stateDirectory(error);
    if (!dir) {
        complain(error);
        failStatus = kExitStateUnusable;
        return nullptr;
    }
    return std::make_unique<StateStore>(*dir, *keys);
}

std::unique_ptr<StateStore> lockedStore(const Invocation& inv, int& failStatus)
{
    auto store = lineStore(inv, failStatus);
    if (!store)
        return nullptr;
    std::string error;
    // On a failed lock, the store is destroyed on return, and the caller only gets the status.
    if (!store->lock(error)) {
        complain(error);
        failStatus = kExitStateUnusable;
        return nullptr;
    }
    return store;
}

std::string describeCard(int card, const std::optional<int>& byte)
{
    std::string line = "card " + std::to_string(card) + "  ";
    if (!byte)
        return line + "unknown";
    char hex[8];
    // For example, 0x05 gives "card 1  0x05  00000101  on: 1 3", and 0 gives "on: none".
    std::snprintf(hex, sizeof hex, "0x%02x", *byte);
    line += hex;
    line += "  ";
    // Relay 8 at the left, relay 1 at the right, as a row of the panel's grid.
    for (int bit = 7; bit >= 0; --bit)
        line += (*byte >> bit) & 1 ? '1' : '0';
    line += "  on:";
    bool any = false;
    for (int relay = 1; relay <= 8; ++relay)
        if ((*byte >> (relay - 1)) & 1) {
            line += " " + std::to_string(relay);
            any = true;
        }
    if (!any)
        line += " none";
    return line;
}

std::string cardsJson(const CardStates& cards, const std::string& extraMembers)
{
    // extraMembers goes in before "cards" as ready-made JSON members. For example, "\"port\": 1"
    // gives {"port": 1, "cards": [...]}.
    std::string out = "{" + extraMembers + (extraMembers.empty() ? "" : ", ") + "\"cards\": [";
    for (int c = 0; c < kCards; ++c)
        out += (c ? ", " : "") + jsonByte(cards[c]);
    return out + "]}";
}

} // namespace relayctl
