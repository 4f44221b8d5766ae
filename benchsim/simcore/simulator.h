#pragma once
// The bench: N simulated lines, each with relay cards 1..4 and an input module,
// driven by commands and reporting every event to its listeners. It owns no
// event loop; the command line (poll) and the window (Qt) each drive it.

#include "benchsim/simcore/command.h"
#include "benchsim/simcore/options.h"
#include "benchsim/simcore/pty_line.h"
#include "benchsim/simcore/sim_event.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace benchsim {

class Simulator {
public:
    using Listener = std::function<void(const SimEvent&)>;

    // Opens the lines and their links; throws std::runtime_error on failure.
    explicit Simulator(const Options& options);
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Nanoseconds since the simulator started.
    TimeNs now() const;

    // Gives an id for removeListener.
    int addListener(Listener listener);
    void removeListener(int id);

    int lineCount() const { return static_cast<int>(m_lines.size()); }
    PtyLine& line(int number) { return *m_lines.at(static_cast<std::size_t>(number - 1)); }

    // Runs one command line of text; false when it asks to quit. A text that is
    // not a command is reported as a "bad" event.
    bool execute(const std::string& text);
    // Reports a command that was refused: "bad <text>", printable characters
    // only.
    void reportBad(const std::string& text);
    // Reports a command line that was too long to be a command and so was not
    // run at all: its length and its first characters.
    void refuseLongLine(const std::string& start, std::size_t length);

    // Handles everything due by now on every line.
    void service();
    // The earliest time a line has something due, if any.
    std::optional<TimeNs> nextDue() const;

private:
    void publish(const SimEvent& event);

    std::chrono::steady_clock::time_point m_start;
    std::vector<std::pair<int, Listener>> m_listeners;
    int m_nextListener = 1;
    std::vector<std::unique_ptr<PtyLine>> m_lines;
};

} // namespace benchsim
