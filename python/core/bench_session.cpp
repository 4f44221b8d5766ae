/*
 * Runs one bench session on the relay line for a Python caller. The constructor claims the
 * process-wide flag, takes the state file's lock, reads the recorded card bytes and opens the
 * port; every later call passes requireOpen first. Switching calls build a plan and hand it to
 * send, which checks it, marks the state file unknown, takes waiting input bytes, sends the frames
 * and waits for the line to be free. Event bytes from the input module go through recordByte into
 * a bounded queue that nextEvent, waitFor and takeEvents read. runScript drives a whole switching
 * script through SessionHooks and finishRun, and close or the destructor ends in release, which
 * writes the state back, unlocks and clears the flag.
 */
#include "python/core/bench_session.h"

#include "inputbridge/core/bridge_link.h"
#include "inputbridge/core/input_module.h"
#include "inputbridge/core/input_state.h"
#include "python/core/session_error.h"
#include "relayctl/counting_line.h"
#include "relayctl/line_keys.h"
#include "relayctl/port_setup.h"
#include "relayctl/script_run.h"
#include "relaypanel/core/step_words.h"
#include "scriptcheck/listing.h"
#include "scriptcheck/script_check.h"
#include "relaylink/relay_frame.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sstream>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace pybench {

namespace {

// The serial library holds one port: one session at a time in a process.
std::atomic<bool> g_sessionOpen{false};

// Bytes taken from the line before a query round, at most: a line that never
// stops sending must not keep the caller here for ever.
constexpr int kMaxWaitingBytes = 4096;
// Events kept for the caller, at most (the oldest go first).
constexpr std::size_t kMaxEvents = 10000;

// CLOSECOM_MONOTONIC is the clock sleepUntil waits on, so a value from here can be handed back as
// a deadline; 3 s and 250 ns read as 3'000'000'250.
std::int64_t nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The wait is absolute, so repeating it after a signal (EINTR) adds no time; a deadline already
// past returns at once.
void sleepUntil(std::int64_t ns)
{
    const timespec t{static_cast<time_t>(ns / 1'000'000'000),
                     static_cast<long>(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) { }
}

// Only trailing newlines and spaces go, so "busy \n\n" becomes "busy" and leading or inner text
// stays.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Runs call with standard error caught in a memory file, and gives what was
// written there: the serial library says why a port did not open on
// standard error only, and the caller wants it in the exception.
std::string stderrOf(const std::function<void()>& call)
{
    // Flushed before the swap, so text stdio already holds goes to the real standard error and not
    // into the caught text.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int caught = ::memfd_create("relaybench-open", MFD_CLOEXEC);
    // If any descriptor cannot be had, call still runs once, with standard error as it was, and no
    // reason comes back.
    if (saved < 0 || caught < 0 || ::dup2(caught, STDERR_FILENO) < 0) {
        if (saved >= 0)
            ::close(saved);
        if (caught >= 0)
            ::close(caught);
        call();
        return {};
    }
    // Flushes again before stderr is put back, so what the library wrote through stdio lands in
    // the memory file and not on the terminal.
    const auto restore = [&] {
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    };
    // On an exception standard error is restored and the memory file closed before the rethrow;
    // the caught text is dropped.
    try {
        call();
    } catch (...) {
        restore();
        ::close(caught);
        throw;
    }
    restore();
    std::string text;
    char buffer[4096];
    ::lseek(caught, 0, SEEK_SET);
    // The size check comes before each read, so the text can grow past 65536 bytes by at most one
    // 4096-byte read.
    for (ssize_t n; (n = ::read(caught, buffer, sizeof buffer)) > 0 && text.size() < 65536;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(caught);
    // Trimmed so the library's closing newline does not end up inside the parentheses of the
    // PortBusy message.
    return trimmed(text);
}

// The separator goes only between items: {"a", "b"} with "; " gives "a; b", and an empty list
// gives "".
std::string joined(const std::vector<std::string>& lines, const char* between)
{
    std::string out;
    for (const auto& line : lines)
        out += (out.empty() ? "" : between) + line;
    return out;
}

} // namespace

// Everything that can fail without side effects runs before g_sessionOpen is claimed, so those
// throws need no undo.
BenchSession::BenchSession(SessionOptions options, WhileWaiting whileWaiting)
    : m_options(std::move(options))
    , m_whileWaiting(std::move(whileWaiting))
    , m_line(m_options.library)
{
    std::string error;
    // A name relayctl cannot parse is a Usage error with its own text.
    const auto port = relayctl::parsePortName(m_options.port, error);
    if (!port)
        throw SessionError(ErrorKind::Usage, error);
    m_portName = *port;
    // With no bench file given, m_bench keeps its default and relays cannot be named by the bench
    // file.
    if (!m_options.benchFile.empty()) {
        auto loaded = benchfile::BenchFile::load(m_options.benchFile);
        // A bench-file error carries its path, line and column into the SessionError for the
        // caller to show.
        if (const auto* e = std::get_if<benchfile::BenchFileError>(&loaded)) {
            SessionError failure(ErrorKind::BenchFile, e->text());
            failure.path = e->path;
            failure.line = e->place.line;
            failure.column = e->place.column;
            throw failure;
        }
        m_bench = std::move(std::get<benchfile::BenchFile>(loaded));
    }
    m_mode = relayctl::modeText(m_portName, relayctl::kRelayStopBits);
    // The keys name the line in the state directory; a failure here is reported as PortBusy with
    // the port as given.
    auto keys = relayctl::lineKeys(m_portName, error);
    if (!keys)
        throw SessionError(ErrorKind::PortBusy, "port " + m_options.port + ": " + error);
    m_keys = std::move(*keys);

    // exchange returns the old value: true means another session holds it, and the flag is left
    // set for that one.
    if (g_sessionOpen.exchange(true))
        throw SessionError(ErrorKind::Other,
                           "another Bench of this process holds a line: the serial library "
                           "holds one port at a time, close that Bench first");
    // Any failure from here on drops the store and gives the flag back, so a later session in this
    // process can try again.
    try {
        takeLock();
        m_cards = m_store->read();
        openPort();
    } catch (...) {
        m_store.reset();
        g_sessionOpen = false;
        throw;
    }
    // Set only once the port is open; release and requireOpen both go by it.
    m_open = true;
}

BenchSession::~BenchSession()
{
    // release is noexcept and its error text is dropped here; only close() reports a state file
    // that could not be written.
    release();
}

// With neither a timeout nor a waiting function the store's blocking lock is used; otherwise
// tryLock is polled every 20 ms.
void BenchSession::takeLock()
{
    std::string error;
    const auto dir = relayctl::stateDirectory(error);
    if (!dir)
        throw SessionError(ErrorKind::StateUnusable, error);
    m_store = std::make_unique<relayctl::StateStore>(*dir, m_keys);
    if (!m_options.lockTimeoutSeconds && !m_whileWaiting) {
        if (!m_store->lock(error))
            throw SessionError(ErrorKind::StateUnusable, error);
        return;
    }
    // Waits in steps, so the caller can give up (Ctrl-C) and a timeout holds.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (;;) {
        // tryLock failing with an empty error means another session holds the lock; a non-empty
        // error means the state cannot be used at all.
        if (m_store->tryLock(error))
            return;
        if (!error.empty())
            throw SessionError(ErrorKind::StateUnusable, error);
        // The time is measured after a failed try, so a timeout of 0 still makes exactly one try
        // before LineBusy.
        const double waited = std::chrono::duration<double>(Clock::now() - start).count();
        if (m_options.lockTimeoutSeconds && waited >= *m_options.lockTimeoutSeconds)
            throw SessionError(ErrorKind::LineBusy,
                               "line " + m_options.port
                                   + " is held by another session (relayctl "
                                     "or another Bench) beyond the lock timeout of "
                                   + std::to_string(*m_options.lockTimeoutSeconds) + " s");
        // Called between tries, so an exception from it (Ctrl-C) leaves takeLock and the
        // constructor's catch undoes the store and flag.
        if (m_whileWaiting)
            m_whileWaiting();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void BenchSession::openPort()
{
    // A device path or a URL is COM1 to the library, named through
    // RELAYBENCH_COM1 for the moment of the open; the caller's environment is
    // as it was afterwards.
    std::optional<std::string> previous;
    // Only a port that is not a plain COMn needs RELAYBENCH_COM1 set for the open.
    const bool named = m_portName.kind != relayctl::PortName::Kind::Com;
    if (named) {
        if (const char* v = std::getenv("RELAYBENCH_COM1"))
            previous = v;
        relayctl::pointLibraryAt(m_portName);
    }
    int opened = 0;
    std::string reason;
    try {
        // Only what OPENCOM writes to standard error is caught; it becomes the reason in the
        // PortBusy text.
        reason = stderrOf([&] { opened = m_line.OPENCOM(m_mode.c_str()); });
    } catch (...) {
        // The variable is put back on both the throwing and the normal path, or removed when the
        // caller had none.
        if (named)
            previous ? ::setenv("RELAYBENCH_COM1", previous->c_str(), 1)
                     : ::unsetenv("RELAYBENCH_COM1");
        throw;
    }
    if (named)
        previous ? ::setenv("RELAYBENCH_COM1", previous->c_str(), 1)
                 : ::unsetenv("RELAYBENCH_COM1");
    // OPENCOM gives 0 when the port did not open; the library's reason is added in parentheses
    // when it wrote one.
    if (opened == 0)
        throw SessionError(ErrorKind::PortBusy,
                           "port busy or not opened: " + m_options.port
                               + (reason.empty() ? "" : " (" + reason + ")"));
}

// Closed is checked before running, so a closed Bench always reports Closed.
void BenchSession::requireOpen() const
{
    if (!m_open)
        throw SessionError(ErrorKind::Closed, "the Bench is closed");
    if (m_running)
        throw SessionError(ErrorKind::Other,
                           "a switching script runs on this Bench (run_script() in another "
                           "thread): the line is the run's until it ends");
}

// Each name is resolved through the bench file to a card and relay, switched on as 1 and off as 0;
// an unknown name is refused before anything is planned.
SwitchReport BenchSession::set(const std::vector<std::pair<std::string, bool>>& relays)
{
    requireOpen();
    std::vector<relayctl::SwitchWord> words;
    for (const auto& [name, on] : relays) {
        std::string error;
        const auto relay = m_bench.relayOf(name, error);
        if (!relay)
            throw SessionError(ErrorKind::Usage, error);
        words.push_back({relay->card, relay->relay, on ? 1 : 0});
    }
    // An empty list is refused only after the loop, with nothing sent.
    if (words.empty())
        throw SessionError(ErrorKind::Usage, "no relay given");
    return send(relayctl::planSet(m_cards, words, m_options.assumeOff));
}

// Each pair sets a card's whole byte, with no relay given; (2, 15) plans card 2 with relays 1 to 4
// on, if bit 0 is relay 1.
SwitchReport BenchSession::setCards(const std::vector<std::pair<int, int>>& cards)
{
    requireOpen();
    std::vector<relayctl::SwitchWord> words;
    for (const auto& [card, byte] : cards) {
        if (card < 1 || card > benchfile::kCards || byte < 0 || byte > 255)
            throw SessionError(ErrorKind::Usage,
                               "card " + std::to_string(card) + ", relay byte "
                                   + std::to_string(byte) + ": cards are 1 to 4, bytes 0 to 255");
        words.push_back({card, std::nullopt, byte});
    }
    if (words.empty())
        throw SessionError(ErrorKind::Usage, "no card given");
    return send(relayctl::planSet(m_cards, words, m_options.assumeOff));
}

// All four cards get byte 0, whatever their recorded state.
SwitchReport BenchSession::off()
{
    requireOpen();
    return send(relayctl::planAllCards({0, 0, 0, 0}));
}

// patternBytes turns the text into one byte per card; a text it cannot read is a Usage error
// quoting it.
SwitchReport BenchSession::pattern(const std::string& bits)
{
    requireOpen();
    std::string error;
    const auto bytes = relayctl::patternBytes(bits, error);
    if (!bytes)
        throw SessionError(ErrorKind::Usage, "pattern \"" + bits + "\": " + error);
    return send(relayctl::planAllCards(*bytes));
}

// The safe bytes come from the bench file, so they depend on which bench file was loaded.
SwitchReport BenchSession::safe()
{
    requireOpen();
    return send(relayctl::planAllCards(m_bench.safeState()));
}

// Sends a plan: refused, unknown or interlocked plans throw with nothing sent; a lost line leaves
// the cards sent to as unknown; success records the new bytes and the report.
SwitchReport BenchSession::send(const relayctl::SwitchPlan& plan)
{
    // A card whose byte is unknown and only partly given cannot be planned; the cards are listed
    // as "1, 3" and kept in failure.cards.
    if (!plan.refusedCards.empty()) {
        std::string cards;
        for (int c : plan.refusedCards)
            cards += (cards.empty() ? "" : ", ") + std::to_string(c);
        SessionError failure(ErrorKind::UnknownState,
                             "card " + cards
                                 + ": its relay byte is not known (the cards cannot be read back); "
                                   "give all 8 relays, the card's whole byte, off(), pattern(), or "
                                   "assume_off=True; nothing was sent");
        failure.cards = plan.refusedCards;
        throw failure;
    }
    // The order may split the frames so that no interlock of the bench file is broken on the way;
    // if it cannot, order.breaks says why.
    const benchfile::SendingOrder order
        = relayctl::orderFrames(m_bench, m_cards, plan, m_options.assumeOff);
    if (!order.allowed()) {
        std::vector<std::string> lines, rules;
        // Each broken interlock gives one line of text and its rule name, which the caller can
        // match.
        for (const auto& b : order.breaks) {
            lines.push_back(m_bench.path() + ": refused: " + m_bench.describe(b));
            rules.push_back(m_bench.interlocks().at(b.interlock).name);
        }
        if (const std::string note = relayctl::orderNote(plan, order); !note.empty())
            lines.push_back(note);
        lines.push_back("nothing was sent");
        SessionError failure(ErrorKind::Interlock, joined(lines, "; "));
        failure.rules = std::move(rules);
        throw failure;
    }
    // Written once per run of switching; finishRun clears m_recordedUnknown again after a script.
    if (!m_recordedUnknown) {
        // From the first frame on, the file says "unknown" until close():
        // a session killed on the way leaves no state that may not hold.
        std::string error;
        if (!m_store->write({}, error))
            throw SessionError(ErrorKind::StateUnusable, error + "; nothing was sent");
        m_recordedUnknown = true;
    }

    // Bytes the module sent before the switch are stamped now, so none of
    // them is taken for an answer to this switch later.
    takeWaitingBytes();
    // Taken after the waiting bytes and before the first frame, so a rise in lost can only come
    // from these frames.
    const auto reportBefore = m_line.lineReport();

    SwitchReport report;
    report.cards = order.cards;
    // Stamped before the first sendByte; the estimate without the library's report counts from
    // here.
    report.firstByteNs = nowNs();
    int bytes = 0;
    bool lost = false;
    for (int card : order.cards) {
        const auto frame = relaylink::relayFrame(card, *plan.after[card - 1]);
        // Every byte of every frame is still tried after a failure; lost only says at least one
        // did not go.
        for (std::uint8_t b : *frame)
            lost |= m_line.sendByte(b) != 0;
        bytes += static_cast<int>(frame->size());
    }
    if (lost) {
        // What reached the cards is not known any more.
        for (int card : order.cards)
            m_cards[card - 1].reset();
        throw SessionError(ErrorKind::LineLost,
                           "line " + m_options.port
                               + " took no frame: it hung up (device gone), or the serial "
                                 "library dropped the frame; the cards sent to are unknown now");
    }
    // An empty text means every frame left the line and report.lineFreeNs holds when.
    const std::string notOut = waitForLine(report, bytes, reportBefore);
    if (!notOut.empty()) {
        for (int card : order.cards)
            m_cards[card - 1].reset();
        m_lastSwitch.reset();
        throw SessionError(ErrorKind::LineLost,
                           "line " + m_options.port + ": " + notOut
                               + "; the cards sent to are unknown now");
    }
    // Only after the line confirmed the frames are the planned bytes taken as the cards' state.
    for (int card : order.cards)
        m_cards[card - 1] = plan.after[card - 1];
    // Kept for recordByte's delays and waitFor's filter of events that came too early.
    m_lastSwitch = report;
    return report;
}

// Returns an empty text once the frames have left, or says how they did not; report gets
// lineFreeNs either way when it succeeds.
std::string BenchSession::waitForLine(SwitchReport& report, int bytes,
                                      const std::optional<SerialLineReport>& before)
{
    // The time the frames need at the relay line's stop bits, counted for bytes in all frames
    // together.
    const long long lineNs = relayctl::lineTimeNs(bytes, relayctl::kRelayStopBits);
    if (before) {
        // The library's own line clock: DRAINCOM returns once every byte has
        // left, LINEREPORT says when the last one did and whether any was
        // thrown away. A line that takes nothing for a second beyond the
        // frames' own time is stalled: what reaches the cards is not known.
        const int drainMs = 1000 + static_cast<int>(lineNs / 1'000'000);
        // drainMs is the frames' time plus one second: a line time of 21'500'000 ns allows 1021
        // ms.
        const auto drained = m_line.drain(drainMs);
        const auto after = m_line.lineReport();
        // drain gives 1 on timeout and a negative value when the line is gone; anything else with
        // the line up counts as drained.
        if (drained && after) {
            if (*drained == 1)
                return "the frames had not left the line after " + std::to_string(drainMs)
                    + " ms (line stalled)";
            if (*drained < 0 || after->state != kSerialLineUp)
                return "the line hung up (device gone) while the frames went out";
            // A higher lost count than before the switch means the library threw away that many
            // bytes of these frames.
            if (after->lost > before->lost)
                return std::to_string(after->lost - before->lost)
                    + " bytes of the frames did not go out (the serial library dropped them)";
            report.lineFreeNs = after->lineFreeNs;
            report.lineFreeFromLibrary = true;
            return {};
        }
    }
    // Without the library's report: the frames' own line time from the first
    // byte; the library sends at once when nothing waits ahead, which is the
    // case between two calls.
    report.lineFreeNs = report.firstByteNs + lineNs;
    report.lineFreeFromLibrary = false;
    // Without the library's report the call sleeps until the estimated free time, so the caller
    // never gets control before it.
    sleepUntil(report.lineFreeNs);
    return {};
}

// Subtracted from a stamp because a byte is stamped only once all of it has arrived.
std::int64_t BenchSession::eventByteNs()
{
    // The session's line is 8N2 both ways: an event byte takes 11 bit times.
    return relayctl::lineTimeNs(1, relayctl::kRelayStopBits);
}

// Bytes that are not events are dropped; an event's entry counts from 0, its input from 1.
void BenchSession::recordByte(int byte, std::optional<std::int64_t> receivedNs)
{
    const auto event = inputbridge::classifyEventByte(byte);
    if (event.kind == inputbridge::EventKind::None)
        return;
    InputEvent e{event.entry + 1, event.kind == inputbridge::EventKind::On, receivedNs, {}};
    // Delay only with a stamp and a previous switch: received 1'005'000'000, byte time 1'000'000
    // and line free 1'000'000'000 give 4'000'000 ns.
    if (receivedNs && m_lastSwitch)
        e.delayNs = *receivedNs - eventByteNs() - m_lastSwitch->lineFreeNs;
    // At 10000 events the oldest is dropped before the new one goes in.
    if (m_events.size() >= kMaxEvents)
        m_events.erase(m_events.begin());
    m_events.push_back(e);
}

void BenchSession::takeWaitingBytes()
{
    // At most kMaxWaitingBytes bytes are taken, so a line that keeps sending cannot hold the call.
    for (int n = 0; n < kMaxWaitingBytes; ++n) {
        std::int64_t at = 0;
        // Stamped where the library can; READBYTE does not wait here either,
        // as no answer is due between two calls.
        if (const auto b = m_line.readByteAt(0, &at)) {
            // A negative byte means nothing is waiting, so the loop ends early.
            if (*b < 0)
                return;
            recordByte(*b, at);
            continue;
        }
        const int b = m_line.READBYTE();
        if (b < 0)
            return;
        recordByte(b, std::nullopt);
    }
}

void BenchSession::requireLineUp()
{
    // No report at all counts as a lost line here as well.
    const auto report = m_line.lineReport();
    if (!report || report->state != kSerialLineUp)
        throw SessionError(ErrorKind::LineLost,
                           "line " + m_options.port
                               + " hung up (device gone) while waiting for "
                                 "the input module");
}

// Events already queued come first, oldest first; only an empty queue reads the line.
std::optional<InputEvent> BenchSession::nextEvent(std::int64_t deadlineNs,
                                                  const WhileWaiting& whileWaiting)
{
    requireOpen();
    for (;;) {
        if (!m_events.empty()) {
            InputEvent e = m_events.front();
            m_events.erase(m_events.begin());
            return e;
        }
        // Waits in steps of at most 50 ms, so the caller can give up (Ctrl-C);
        // once the deadline has passed, only what is already there is taken.
        const std::int64_t leftNs = deadlineNs - nowNs();
        // The wait is rounded up to whole milliseconds and capped at 50: 120'000'000 ns left gives
        // 50 ms, 1'500'000 ns gives 2 ms, a past deadline gives 0, a single poll.
        const int waitMs = leftNs <= 0
            ? 0
            : static_cast<int>(std::min<std::int64_t>(50, (leftNs + 999'999) / 1'000'000));
        std::int64_t at = 0;
        const auto b = m_line.readByteAt(waitMs, &at);
        // nextEvent needs stamps, so a library without READBYTEAT is refused with LibraryMissing
        // instead of read without them.
        if (!b)
            throw SessionError(ErrorKind::LibraryMissing,
                               "the serial library " + m_line.bareName()
                                   + " has no READBYTEAT: input events cannot be stamped");
        if (*b >= 0) {
            recordByte(*b, at);
            continue;
        }
        // Nothing came: the line is checked before giving up or waiting again, so a vanished
        // device throws LineLost instead of waiting out the deadline.
        requireLineUp();
        if (leftNs <= 0)
            return std::nullopt;
        if (whileWaiting)
            whileWaiting();
    }
}

// Events taken here that do not match are consumed and gone; the first match at or after the last
// switch's line-free time is returned, or nothing at the deadline.
std::optional<InputEvent> BenchSession::waitFor(int input, bool on, std::int64_t deadlineNs,
                                                const WhileWaiting& whileWaiting)
{
    requireOpen();
    if (input < 1 || input > benchfile::kInputs)
        throw SessionError(ErrorKind::Usage,
                           "input " + std::to_string(input) + " is not 1 to "
                               + std::to_string(benchfile::kInputs));
    for (;;) {
        auto e = nextEvent(deadlineNs, whileWaiting);
        if (!e)
            return std::nullopt;
        // An event that came before the switch's frames had left the line is
        // no answer to it.
        const bool afterSwitch
            = !m_lastSwitch || (e->receivedNs && *e->receivedNs >= m_lastSwitch->lineFreeNs);
        if (e->input == input && e->on == on && afterSwitch)
            return e;
    }
}

std::pair<SwitchReport, std::optional<InputEvent>>
BenchSession::switchAndExpect(const std::vector<std::pair<std::string, bool>>& relays, int input,
                              bool on, double withinSeconds, const WhileWaiting& whileWaiting)
{
    requireOpen();
    // The negated test also refuses NaN; both checks run before set, so a bad argument sends
    // nothing.
    if (!(withinSeconds >= 0) || withinSeconds > 3600)
        throw SessionError(ErrorKind::Usage, "within is 0 to 3600 seconds");
    if (input < 1 || input > benchfile::kInputs)
        throw SessionError(ErrorKind::Usage,
                           "input " + std::to_string(input) + " is not 1 to "
                               + std::to_string(benchfile::kInputs));
    const SwitchReport report = set(relays);
    // The answer may take its own byte time on top of within: line free at 2'000'000'000 and
    // within 0.5 give 2'500'000'000 plus one byte time.
    const std::int64_t deadline
        = report.lineFreeNs + eventByteNs() + static_cast<std::int64_t>(withinSeconds * 1e9);
    return {report, waitFor(input, on, deadline, whileWaiting)};
}

// Asks the module for every input and throws ModuleSilent, listing the query bytes, if any went
// unanswered.
std::array<bool, benchfile::kInputs> BenchSession::inputs()
{
    requireOpen();
    // Event bytes already waiting would be taken as the answers.
    takeWaitingBytes();
    // CountingLine stands between the query and the line so the query bytes that got no answer can
    // be listed afterwards.
    relayctl::CountingLine counting(m_line);
    inputbridge::InputState table;
    inputbridge::BridgeLink(counting).queryAllInputs(table);
    if (!counting.unanswered().empty()) {
        std::string list;
        for (int q : counting.unanswered())
            list += (list.empty() ? "" : ", ") + std::to_string(q);
        SessionError failure(ErrorKind::ModuleSilent,
                             "no answer from the input module to query byte"
                                 + std::string(counting.unanswered().size() > 1 ? "s " : " ") + list
                                 + " on " + m_options.port + " (module silent, or the line lost)");
        failure.queries = counting.unanswered();
        throw failure;
    }
    std::array<bool, benchfile::kInputs> on{};
    // isOn turns each entry into on or off; the caller gets no third value.
    for (int i = 0; i < benchfile::kInputs; ++i)
        on[i] = table.isOn(i);
    return on;
}

// Unlike the other calls, this one works on a closed Bench, so events can still be taken after
// close().
std::vector<InputEvent> BenchSession::takeEvents()
{
    if (m_running)
        requireOpen(); // refused: the run adds to the events
    std::vector<InputEvent> out;
    out.swap(m_events);
    return out;
}

// A second close returns at once; while a script runs, requireOpen refuses.
void BenchSession::close()
{
    if (!m_open)
        return;
    requireOpen(); // not while a run has the line
    // If the closing switch throws, the line is still closed, the state written and the lock
    // released, and the switch's error goes to the caller.
    try {
        switch (m_options.onClose) {
        case OnClose::Keep:
            break;
        case OnClose::Safe:
            safe();
            break;
        case OnClose::Off:
            off();
            break;
        }
    } catch (...) {
        release();
        throw;
    }
    if (const std::string error = release(); !error.empty())
        throw SessionError(ErrorKind::StateUnusable,
                           error + "; the cards' state is not recorded for relayctl");
}

// m_open is cleared first, so a second call returns at once and the destructor after close() does
// nothing.
std::string BenchSession::release() noexcept
{
    if (!m_open)
        return {};
    m_open = false;
    // An exception from CLOSECOM is swallowed so release stays noexcept.
    try {
        m_line.CLOSECOM();
    } catch (...) {
        // The library lost CLOSECOM: nothing to close with.
    }
    std::string error;
    // The state is written only after a switch that marked it unknown; a write that fails without
    // a reason still gets a text.
    if (m_recordedUnknown && !m_store->write(m_cards, error) && error.empty())
        error = "cannot write the state file";
    m_store->unlock();
    // The flag is given back last, after the lock, so a new session cannot open this library's
    // port before the store is unlocked.
    g_sessionOpen = false;
    return error;
}

namespace {

using relayctl::ScriptClock;

// The session's waits between two steps: the module's event bytes are taken
// (stamped) as they come, and the caller is asked between slices of at most
// 50 ms whether to go on; the last 10 ms before a step are slept through, so
// the caller's check (which may wait for Python's GIL) never makes it late.
class SessionHooks final : public relayctl::RunHooks {
public:
    using WhileWaiting = BenchSession::WhileWaiting;
    // m_whileWaiting is held by reference, so the hooks must not outlive the caller's function;
    // runScript keeps both in one scope.
    SessionHooks(LibraryLine& line, const WhileWaiting& whileWaiting,
                 std::function<void(int, std::int64_t)> byte,
                 std::function<void(const relayctl::RunStep&)> stepped)
        : m_line(line)
        , m_whileWaiting(whileWaiting)
        , m_byte(std::move(byte))
        , m_stepped(std::move(stepped))
    { }

    // Waits for step time t, passing each event byte to m_byte as it comes and calling the
    // caller's check after each slice; it always returns true.
    bool waitUntil(ScriptClock::time_point t) override
    {
        constexpr std::int64_t kQuietNs = 10'000'000;
        constexpr std::int64_t kSliceNs = 50'000'000;
        const std::int64_t until
            = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        for (;;) {
            const std::int64_t now = nowNs();
            // With 10 ms or less left the rest is slept through, so the check is never called
            // close to a step.
            if (until - now <= kQuietNs) {
                sleepUntil(until);
                return true;
            }
            // Slices end 50 ms ahead or 10 ms before t, whichever is sooner: with 75 ms left, one
            // slice of 50 ms, then one of 15 ms, then the last 10 ms slept.
            const std::int64_t sliceEnd = std::min(until - kQuietNs, now + kSliceNs);
            std::int64_t at = 0;
            const int waitMs = static_cast<int>((sliceEnd - now) / 1'000'000);
            // A slice under 1 ms rounds to 0, is not read and only slept, since a 0 ms read would
            // not wait.
            const auto b = waitMs > 0 ? m_line.readByteAt(waitMs, &at) : std::optional<int>(-1);
            // A byte ends the slice at once, so a flood of event bytes is taken without sleeping
            // between them.
            if (b && *b >= 0)
                m_byte(*b, at);
            else if (!b || nowNs() < sliceEnd)
                sleepUntil(sliceEnd); // no READBYTEAT, or it came back early
            if (m_whileWaiting)
                m_whileWaiting();
        }
    }

    void stepped(const relayctl::RunStep& step) override { m_stepped(step); }

private:
    LibraryLine& m_line;
    const WhileWaiting& m_whileWaiting;
    std::function<void(int, std::int64_t)> m_byte;
    std::function<void(const relayctl::RunStep&)> m_stepped;
};

// Running and StopAsked, and any end not named here, report as "interrupted".
const char* endWord(relayctl::ScriptRun::End end)
{
    using End = relayctl::ScriptRun::End;
    switch (end) {
    case End::Running:
    case End::StopAsked:
        break;
    case End::Stopped:
        return "stop";
    case End::EndOfFile:
        return "end of file";
    case End::Stalled:
        return "stalled";
    case End::OpenFailed:
        return "open failed";
    case End::LoopsDone:
        return "loops";
    case End::TimeUp:
        return "timeout";
    }
    return "interrupted";
}

// SCHED_FIFO (priority 10, as relayctl run asks) for the calling thread while
// a run goes; the policy it had comes back with the destructor.
class RealtimeWhileRunning {
public:
    explicit RealtimeWhileRunning(std::vector<std::string>& notes)
    {
        // The old policy and parameters are read first; without them there is nothing to restore,
        // so the policy is left as is.
        m_policy = sched_getscheduler(0);
        if (m_policy < 0 || sched_getparam(0, &m_param) != 0) {
            notes.push_back(std::string("SCHED_FIFO not asked for: ") + std::strerror(errno));
            return;
        }
        sched_param param{};
        param.sched_priority = 10;
        // SCHED_RESET_ON_FORK keeps a child process from starting with the real-time policy.
        if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0) {
            notes.push_back(std::string("SCHED_FIFO refused (") + std::strerror(errno)
                            + "); running at normal priority");
            return;
        }
        m_changed = true;
    }
    ~RealtimeWhileRunning()
    {
        // Restored only when the change went through, so a refused request changes nothing on the
        // way out either.
        if (m_changed)
            sched_setscheduler(0, m_policy, &m_param);
    }
    RealtimeWhileRunning(const RealtimeWhileRunning&) = delete;
    RealtimeWhileRunning& operator=(const RealtimeWhileRunning&) = delete;

private:
    int m_policy = 0;
    sched_param m_param{};
    bool m_changed = false;
};

SessionError scriptError(const std::string& text)
{
    return SessionError(ErrorKind::Script, text);
}

} // namespace

ScriptRunReport BenchSession::runScript(const ScriptRunOptions& options,
                                        const WhileWaiting& whileWaiting)
{
    requireOpen();
    // An absent loops means no bound on passes; a given one must be at least 1.
    if (options.loops && *options.loops < 1)
        throw SessionError(ErrorKind::Usage, "loops is 1 or more");
    // The negated test also refuses NaN; the bound is 365 days in seconds.
    if (options.timeoutSeconds
        && !(*options.timeoutSeconds >= 0 && *options.timeoutSeconds <= 365.0 * 24 * 3600))
        throw SessionError(ErrorKind::Usage, "timeout is 0 or more seconds (at most a year)");
    ScriptRunReport report;
    report.path = options.path;
    // Each refusal carries the path and a copy of the report as it stands then, with the warnings
    // gathered so far.
    const auto refuse = [&](SessionError e) {
        e.path = options.path;
        e.run = std::make_shared<const ScriptRunReport>(report);
        throw e;
    };

    // Refused before anything is sent, as relayctl run refuses.
    if (const auto notRegular = relayctl::notARegularFile(options.path))
        refuse(scriptError("cannot run " + options.path + ": " + *notRegular));
    std::string reason;
    // The script is checked against this line's mode and the bench file before anything is sent.
    const auto check = scriptcheck::checkScript(
        options.path, &reason, relayctl::lineMode(m_portName, relayctl::kRelayStopBits), &m_bench);
    if (!check)
        refuse(scriptError("cannot read the script " + options.path + ": " + reason));
    {
        // The warning text is split into lines, empty lines dropped, so each warning is one entry
        // of report.warnings.
        std::istringstream lines(scriptcheck::warningLines(*check, options.path));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                report.warnings.push_back(line);
    }
    // An interlock refusal lists each interlock warning as line:column: text before the refusal's
    // own text.
    if (const auto refusal = relayctl::interlockRefusal(*check, m_bench)) {
        std::string text;
        for (const auto& w : check->warnings)
            if (w.interlock)
                text += std::to_string(w.place.line) + ":" + std::to_string(w.place.column) + ": "
                    + w.message + "; ";
        SessionError failure(ErrorKind::Interlock, options.path + ": " + text + refusal->text);
        failure.rules = refusal->rules;
        refuse(failure);
    }
    if (options.strict && !check->warnings.empty())
        refuse(
            scriptError("not run: the script has warnings (strict): " + report.warnings.front()));
    // A run that would never end is a hang to a test: it needs a bound.
    if (!options.loops && !options.timeoutSeconds) {
        // Only a script that loops with neither loops nor timeout given is refused here.
        if (check->loopPeriodMs) {
            SessionError failure = scriptError(
                "not run: " + options.path + " loops for ever (Endl, a pass every "
                + std::to_string(*check->loopPeriodMs)
                + " ms): give loops= (passes through the file) or timeout= (seconds)");
            refuse(failure);
        }
        // The check gave up before the end, so the script's length is unknown and a bound is asked
        // for as well.
        if (check->stepLimitReached)
            refuse(scriptError("not run: the check of " + options.path + " stopped after "
                               + std::to_string(scriptcheck::kMaxSteps)
                               + " steps without seeing its end: give loops= or timeout="));
    }

    // Marked unknown before the first frame, as send does.
    if (!m_recordedUnknown) {
        // While the run changes the cards, the file says unknown.
        std::string error;
        if (!m_store->write({}, error))
            refuse(SessionError(ErrorKind::StateUnusable, error + "; nothing was sent"));
        m_recordedUnknown = true;
    }
    // Bytes the module sent before the run are not answers to it.
    takeWaitingBytes();
    const auto reportBefore = m_line.lineReport();
    // With no line report the lost baseline is 0.
    const std::uint64_t lostBefore = reportBefore ? reportBefore->lost : 0;

    relaypanel::SwitchingScript script(m_line, options.path);
    relayctl::RunBounds bounds;
    bounds.loops = options.loops;
    // Seconds become whole nanoseconds: 1.5 gives 1'500'000'000.
    if (options.timeoutSeconds)
        bounds.timeout
            = std::chrono::nanoseconds(static_cast<std::int64_t>(*options.timeoutSeconds * 1e9));
    relayctl::ScriptRun run(script, bounds);
    const ScriptClock::time_point start = ScriptClock::now();
    // A script that does not open is refused before the real-time policy and m_running are set.
    if (const auto failure = script.start(start))
        refuse(scriptError("cannot open the script " + failure->path + ": " + failure->reason));

    std::optional<RealtimeWhileRunning> realtime;
    // Notes from the real-time request go into the report's warnings.
    if (options.realtime)
        realtime.emplace(report.warnings);
    // From here requireOpen refuses every other call on this Bench until the run ends.
    m_running = true;
    SessionHooks hooks(
        m_line, whileWaiting, [this](int b, std::int64_t at) { recordByte(b, at); },
        [&](const relayctl::RunStep& step) {
            // Only steps that sent a pattern move m_lastSwitch, so events after them are measured
            // against that pattern.
            const auto& r = step.outcome;
            if (!r.pattern)
                return;
            // Events that come now are answers to this pattern: its frames
            // leave the line when the library's clock says.
            SwitchReport sent;
            // A pattern step covers all four cards.
            sent.cards = {1, 2, 3, 4};
            // The pattern's first byte went at the step's onset plus what it was held back.
            sent.firstByteNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   (step.onset + r.heldBack).time_since_epoch())
                                   .count();
            if (const auto line = m_line.lineReport()) {
                sent.lineFreeNs = line->lineFreeNs;
                sent.lineFreeFromLibrary = true;
            } else {
                // Without the library's report the free time is guessed from twenty bytes' line
                // time, the count finishRun also hands finishSending.
                sent.lineFreeNs
                    = sent.firstByteNs + relayctl::lineTimeNs(20, relayctl::kRelayStopBits);
            }
            m_lastSwitch = sent;
            // Only steps later than the tolerance are kept, and at most kKeptLateSteps of them.
            if (step.late > relaypanel::StepSchedule::kLateTolerance
                && report.late.size() < ScriptRunReport::kKeptLateSteps)
                report.late.push_back(
                    {step.number, r.item ? r.item->line : 0, r.item ? r.item->column : 0,
                     std::chrono::duration_cast<std::chrono::nanoseconds>(step.late).count()});
        });
    // Copies the run's counters into the report; used on both the normal and the interrupted path.
    const auto collect = [&] {
        report.end = endWord(run.end());
        report.steps = run.steps();
        report.patterns = run.patterns();
        report.loops = run.endls();
        report.latePatterns = run.latePatterns();
        report.longestLateNs
            = std::chrono::duration_cast<std::chrono::nanoseconds>(run.longestLate()).count();
        report.lateSummary = run.lateSummary();
        report.lastPattern = run.lastPattern();
    };
    try {
        // A throw here (Ctrl-C or the caller's check) is cleaned up and then passed on unchanged;
        // finishRun's own error on that path is dropped.
        run.run(start, hooks);
    } catch (...) {
        // Ctrl-C (or what the caller's check threw): the step under way went
        // out whole; the run ends here with its state recorded.
        script.close();
        m_running = false;
        realtime.reset();
        collect();
        report.end = "interrupted";
        // The state file is still brought up to date, so an interrupted run does not leave it
        // marked unknown.
        finishRun(report, run.lastSendNs(), lostBefore);
        throw;
    }
    m_running = false;
    realtime.reset();
    collect();
    // A send or state-file failure from finishRun takes the place of the report.
    if (auto failure = finishRun(report, run.lastSendNs(), lostBefore))
        refuse(*failure);
    const auto& last = run.lastOutcome();
    // A stalled run is an error that points at the interval that stalled, where the script shows
    // one.
    if (run.end() == relayctl::ScriptRun::End::Stalled && last) {
        SessionError failure
            = scriptError(options.path + ": the run stalls: " + relaypanel::intervalClause(*last)
                          + "; the relays keep the last pattern");
        if (last->intervalItem) {
            failure.line = last->intervalItem->line;
            failure.column = last->intervalItem->column;
        }
        failure.path = options.path;
        failure.run = std::make_shared<const ScriptRunReport>(report);
        throw failure;
    }
    // A failure to reopen the script after Endl is reported with the path and reason of that open.
    if (run.end() == relayctl::ScriptRun::End::OpenFailed && last && last->openFailure)
        refuse(scriptError("cannot open the script again after Endl: " + last->openFailure->path
                           + ": " + last->openFailure->reason));
    // Every other end, among them loops done and time up, comes back as a report.
    return report;
}

// With lastSendNs 0 nothing was sent, so the cards keep their recorded bytes and only the file is
// written.
std::optional<SessionError> BenchSession::finishRun(ScriptRunReport& report, long long lastSendNs,
                                                    std::uint64_t lostBefore)
{
    std::optional<SessionError> failure;
    if (lastSendNs) {
        // Every frame of the run must have left the line before the cards'
        // state can be known, as relayctl run waits before its close.
        const auto unsent
            = relayctl::finishSending([this](int timeoutMs) { return m_line.drain(timeoutMs); },
                                      [this] { return m_line.lineReport(); }, lastSendNs, 20,
                                      relayctl::kRelayStopBits, lostBefore);
        if (unsent) {
            // All four cards become unknown and the last pattern is dropped, so no later call
            // relies on them.
            m_cards = relayctl::CardStates{};
            m_lastSwitch.reset();
            report.lastPattern.reset();
            failure = SessionError(ErrorKind::LineLost,
                                   "frames not sent whole to " + m_options.port + ": " + *unsent
                                       + "; all four cards are recorded as unknown");
        } else if (report.lastPattern) {
            // Each card takes the last pattern's byte, as the run left the relays.
            for (int c = 0; c < benchfile::kCards; ++c)
                m_cards[c] = (*report.lastPattern)[c];
            // The library's free time replaces the one the step set, now that every frame has
            // left.
            if (const auto line = m_line.lineReport(); line && m_lastSwitch) {
                m_lastSwitch->lineFreeNs = line->lineFreeNs;
                m_lastSwitch->lineFreeFromLibrary = true;
            }
        }
    }
    // The state file gets what the run left, as after relayctl run; the next
    // switch marks it unknown again.
    std::string error;
    // A successful write clears m_recordedUnknown, so release writes nothing more unless a later
    // switch marks it again.
    if (m_store->write(m_cards, error)) {
        m_recordedUnknown = false;
    } else if (!failure) {
        failure = SessionError(ErrorKind::StateUnusable,
                               error + "; the cards' state is not recorded for relayctl");
    }
    // The report rides along with the error so the caller still sees how far the run got.
    if (failure)
        failure->run = std::make_shared<const ScriptRunReport>(report);
    return failure;
}

} // namespace pybench
