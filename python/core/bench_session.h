#pragma once
// A bench session: one line held open for a test's or a test run's life, as
// the Python package's Bench works it. No Qt, no Python: the module in
// python/module binds it.
//
// How it works: the session takes the line's lock (relayctl's lock file, so a
// relayctl call on the same line waits for the session, and a second session
// for the first, as relayctl calls wait for one another), reads the state
// relayctl keeps, and opens the port through our serial library, loaded by
// its bare name (TALVO), in the relay panel's mode: 9600 baud, 8N2. Relay
// card frames and the input module's bytes share that one line: a receiver
// set to one stop bit takes frames with two, so the input module understands
// them, and the relay cards get the mode they are made for; the module's
// bytes with one stop bit are read at 8N2 too (a UART checks the first stop
// bit only).
//
// Switching works as relayctl's set: the unknown-state rule (single relays of
// a card whose byte is not known are refused unless all eight are given, or
// assumeOff), then the bench file's interlocks before anything is sent, the
// frames of several cards in an order that passes no forbidden state, then
// the frames, and the call returns once they have left the line. The state
// file: while the session has switched anything, it says "unknown" for all
// cards (written once, before the first frame, as relayctl run does), so a
// session that is killed leaves no guess behind; close() writes the state the
// cards hold. So relayctl sees what the session switched once it is over, and
// the session starts from what relayctl left.
//
// Reading inputs: the bridge's query round, after every byte already waiting
// has been taken as an event (the module's event bytes would otherwise be
// read as answers); a query without an answer is an error, not "off".
//
// Running a switching script: relayctl run's engine (relayctl/script_run.h)
// on the session's line, refused before anything is sent as relayctl refuses
// it; the state file gets the last pattern that went out whole when the run
// ends, also when Ctrl-C ended it. While a run goes, the session takes the
// module's event bytes between the steps, and every other call on it is
// refused (another thread's call would share the line with the run).
//
// One session per process: the library holds one port.

#include "benchfile/bench_file.h"
#include "python/core/library_line.h"
#include "python/core/run_report.h"
#include "relayctl/command_line.h"
#include "relayctl/relay_plan.h"
#include "relayctl/state_store.h"

#include "python/core/session_error.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pybench {

enum class OnClose { Keep, Safe, Off };

struct SessionOptions {
    std::string port = "COM1"; // COM1..COM4, a device path, or a URL
    std::string benchFile; // empty: none
    OnClose onClose = OnClose::Keep;
    bool assumeOff = false; // an unknown card counts as all off
    std::string library = "TALVO"; // the serial library's bare name
    std::optional<double> lockTimeoutSeconds; // nothing: wait as long as it takes
};

// An input change the module reported with its event byte.
struct InputEvent {
    int input = 0; // 1..30
    bool on = false;
    std::optional<std::int64_t> receivedNs; // CLOCK_MONOTONIC, when the library knows it
    // From the moment the last switch's frames had left the line to the
    // moment the event byte began to arrive (receivedNs less the byte's own
    // line time); nothing before the first switch or without a time stamp.
    std::optional<std::int64_t> delayNs;
};

// What one switch sent.
// A switching script run.
struct ScriptRunOptions {
    std::string path = "Pendrel.txt";
    std::optional<int> loops; // end at the loops-th "Endl"
    std::optional<double> timeoutSeconds; // end this long after the start
    bool strict = false; // a script with warnings is not run
    bool realtime = false; // SCHED_FIFO for the calling thread while it runs
};

struct SwitchReport {
    std::vector<int> cards; // the cards whose frames went out, in the order sent
    std::int64_t firstByteNs = 0; // CLOCK_MONOTONIC, the first SENDBYTE
    // When the last frame's last byte had left the line: by the library's own
    // line clock (LINEREPORT's lineFreeNs after DRAINCOM) when it has both,
    // else the first byte's time plus the frames' line time (the session
    // waited until then).
    std::int64_t lineFreeNs = 0;
    bool lineFreeFromLibrary = false;
};

class BenchSession {
public:
    // Called about every 50 ms while the session waits for the line's lock;
    // it may throw to give up (the Python module checks for Ctrl-C there).
    using WhileWaiting = std::function<void()>;

    // Reads the bench file, takes the lock, opens the port. Throws
    // SessionError (BenchFile, LineBusy, StateUnusable, LibraryMissing,
    // PortBusy, Usage).
    explicit BenchSession(SessionOptions options, WhileWaiting whileWaiting = {});
    // Closes like close() without its on-close switch; never throws.
    ~BenchSession();
    BenchSession(const BenchSession&) = delete;
    BenchSession& operator=(const BenchSession&) = delete;

    // Applies the on-close choice (the safe state, all off, or nothing), then
    // closes the port, writes the state file and gives the lock back. The
    // port and the lock go back even when the switch fails (its error is
    // thrown then). Again: nothing.
    void close();
    bool isOpen() const { return m_open; }

    // Relays by name or "card.relay", each on or off, applied in order.
    SwitchReport set(const std::vector<std::pair<std::string, bool>>& relays);
    // Whole relay bytes of some cards (card 1..4, byte 0..255).
    SwitchReport setCards(const std::vector<std::pair<int, int>>& cards);
    SwitchReport off();
    // 32 positions as in a switching script (the panel's pattern reading).
    SwitchReport pattern(const std::string& bits);
    // The bench file's safe state (all off without one).
    SwitchReport safe();

    // The relay bytes of cards 1..4 as far as they are known.
    relayctl::CardStates state() const { return m_cards; }
    // The 30 inputs, input 1 first, from one query round.
    std::array<bool, benchfile::kInputs> inputs();
    // Event bytes taken from the line so far, oldest first, and taken away.
    std::vector<InputEvent> takeEvents();

    // The next input event: the oldest one taken already, else the next event
    // byte the line brings before deadlineNs (CLOCK_MONOTONIC); nothing at the
    // deadline. The session waits in READBYTEAT, so each byte is stamped as it
    // comes; whileWaiting is called about every 50 ms. Throws LibraryMissing
    // without READBYTEAT, LineLost when the line hangs up meanwhile.
    std::optional<InputEvent> nextEvent(std::int64_t deadlineNs,
                                        const WhileWaiting& whileWaiting = {});
    // The first event saying that input (1..30) went on (or off) that came
    // after the last switch's frames had left the line; the events passed
    // over on the way are dropped. Nothing at the deadline.
    std::optional<InputEvent> waitFor(int input, bool on, std::int64_t deadlineNs,
                                      const WhileWaiting& whileWaiting = {});
    // Switches as set(), then waits for that input's event, at most until
    // within seconds of delay have passed (the deadline is the frames' line
    // free time, plus within, plus the event byte's own line time).
    std::pair<SwitchReport, std::optional<InputEvent>>
    switchAndExpect(const std::vector<std::pair<std::string, bool>>& relays, int input, bool on,
                    double withinSeconds, const WhileWaiting& whileWaiting = {});
    // Runs a switching script (ScriptRunOptions) and says what it did.
    // Throws SessionError before anything is sent: Script (not a regular
    // file, not readable, warnings with strict, a loop without a bound),
    // Interlock (the check found a step that breaks one). After the run:
    // Script for a stall or a file that did not open again, LineLost when
    // frames did not all leave the line (all four cards unknown), each with
    // the report; the state is recorded first. whileWaiting is called between
    // steps, at least every 50 ms of a wait, never within 10 ms of a step's
    // due time; what it throws ends the run there, and is thrown on once the
    // state is recorded.
    ScriptRunReport runScript(const ScriptRunOptions& options,
                              const WhileWaiting& whileWaiting = {});
    bool running() const { return m_running; }

    // The last switch, nothing before the first.
    const std::optional<SwitchReport>& lastSwitch() const { return m_lastSwitch; }
    // One event byte's time on the line in the session's mode (8N2: 1.146 ms).
    static std::int64_t eventByteNs();

    const benchfile::BenchFile& benchFile() const { return m_bench; }
    const std::string& port() const { return m_options.port; }
    // "COM1:9600,N,8,2"
    const std::string& modeText() const { return m_mode; }
    // The line's keys in the state folder ("device:/dev/pts/3"; a network
    // line: one for each address of its host).
    const std::vector<std::string>& lineKeys() const { return m_keys; }
    OnClose onClose() const { return m_options.onClose; }

private:
    void requireOpen() const;
    // Records the run's end in the state file and the session; the error to
    // throw for it, if any.
    std::optional<SessionError> finishRun(ScriptRunReport& report, long long lastSendNs,
                                          std::uint64_t lostBefore);
    void takeLock();
    void openPort();
    SwitchReport send(const relayctl::SwitchPlan& plan);
    // Waits until the frames have left the line and sets the report's line
    // free time; what did not go out, or nothing.
    std::string waitForLine(SwitchReport& report, int bytes,
                            const std::optional<SerialLineReport>& before);
    void takeWaitingBytes();
    // Keeps an event byte (others are passed over) with its time stamp.
    void recordByte(int byte, std::optional<std::int64_t> receivedNs);
    // LineLost when the line is not up any more.
    void requireLineUp();
    // Closes the port, writes the state file and gives the lock back; the
    // state file's error, if any.
    std::string release() noexcept;

    SessionOptions m_options;
    WhileWaiting m_whileWaiting;
    benchfile::BenchFile m_bench;
    relayctl::PortName m_portName;
    std::string m_mode;
    std::vector<std::string> m_keys;
    std::unique_ptr<relayctl::StateStore> m_store;
    LibraryLine m_line;
    relayctl::CardStates m_cards;
    bool m_open = false;
    bool m_recordedUnknown = false;
    std::atomic<bool> m_running{false};
    std::vector<InputEvent> m_events;
    std::optional<SwitchReport> m_lastSwitch;
};

} // namespace pybench
