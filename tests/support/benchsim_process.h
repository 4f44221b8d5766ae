#pragma once
// Runs the bench simulator (<build>/bin/benchsim) as a child process (a
// ChildProcess) for end to end tests and benchmarks: its stdin takes commands,
// its stdout is read on a thread of its own and parsed into events, so the
// simulator never stalls on a full pipe.
//
// Events are consumed in order: waitFor() looks at the events after the last
// one an earlier waitFor() returned, and the one it returns (with everything
// before it) is consumed. So "wait for frame 1 64, then wait for frame 1 0"
// never matches a frame from before the first one.

#include "tests/support/child_process.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace relaybench::testing {

struct SimEvent {
    double timeMs = 0;
    int line = 0;
    std::string kind; // frame, card, query, event, sent, error, hangup, bad, state
    std::vector<std::string> args; // the words after kind
    std::string raw; // the whole output line
};

// "1234.567 L1 frame 1 64" -> event; nothing for any other line.
std::optional<SimEvent> parseSimEvent(const std::string& text);

using SimEventMatch = std::function<bool(const SimEvent&)>;

// The one way tests match an event. An event matches when
//   - its kind is kind, the same word;
//   - its first args.size() words are args, word for word: args is a prefix,
//     so the event may carry more words ({"1"} matches every frame to card 1,
//     {"32"} the query 32 whatever its answer, {} every event of the kind);
//     to match an event whole, give all its words;
//   - its line is line; 0 matches every line.
SimEventMatch eventIs(std::string kind, std::vector<std::string> args = {}, int line = 0);

class BenchsimProcess {
public:
    // Starts benchsim with extraArgs and waits (up to 10 s) for "ready".
    // Throws std::runtime_error when it does not start.
    explicit BenchsimProcess(std::vector<std::string> extraArgs = {});
    // Sends quit, waits up to 5 s, kills it if it is still there.
    ~BenchsimProcess();
    BenchsimProcess(const BenchsimProcess&) = delete;
    BenchsimProcess& operator=(const BenchsimProcess&) = delete;

    const std::string& slavePath(int line = 1) const;
    // Writes one command line to its stdin.
    void command(const std::string& text);
    // Sends "L<line> state" and waits up to timeout for that line's answer
    // (consuming it and everything before it); nothing when it did not come.
    // benchsim carries out commands in order and writes a command's bytes
    // before it takes the next, so once the answer is back every earlier
    // command has had its effect on the line: "settled".
    std::optional<SimEvent> askState(int line = 1,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The first event after the consumed ones that satisfies pred, waiting up
    // to timeout for it; nothing on timeout (or when benchsim ended).
    std::optional<SimEvent> waitFor(const std::function<bool(const SimEvent&)>& pred,
                                    std::chrono::milliseconds timeout);
    // Waits until no event that satisfies pred has come for quiet, at most
    // limit in all (events that came before the call do not count); true once
    // it has been quiet that long, false when such events kept coming. Nothing
    // is consumed. For "nothing more arrives": what is still on its way
    // arrives first, then the quiet shows that nothing follows.
    bool quietFor(const std::function<bool(const SimEvent&)>& pred, std::chrono::milliseconds quiet,
                  std::chrono::milliseconds limit);
    // All events received so far, consumed or not.
    std::vector<SimEvent> events();
    // Marks every event received so far as consumed.
    void consumeAll();
    // Lines that were not events (start-up lines, anything unexpected).
    std::vector<std::string> otherLines();

    // Closes its stdin (end of input) without quitting first.
    void closeInput();
    // Waits up to timeout for the process to end; its exit status, or nothing.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);
    pid_t pid() const { return m_child ? m_child->pid() : -1; }

private:
    void readOutput();
    void shutdown();

    std::optional<ChildProcess> m_child;
    int m_stdin = -1;
    int m_stdout = -1;
    std::vector<std::string> m_slaves;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<SimEvent> m_events;
    std::vector<std::string> m_other;
    std::size_t m_consumed = 0;
    bool m_ready = false;
    bool m_outputEnded = false;
};

// Where the build put benchsim.
const char* benchsimPath();

} // namespace relaybench::testing
