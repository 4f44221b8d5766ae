/*
 * Runs benchsim with pipes on its stdin and stdout. The constructor spawns it, starts readOutput
 * on a thread and blocks until that thread has seen "ready" or the end of output. readOutput
 * stores each stdout line, under m_mutex, as a SimEvent or an other line and wakes m_changed.
 * waitFor and quietFor sleep on m_changed and scan m_events, and m_consumed marks how far waitFor
 * has got. shutdown must join the reader before the object goes.
 */
#include "tests/support/benchsim_process.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace relaybench::testing {

const char* benchsimPath()
{
    return RELAYBENCH_BENCHSIM_PATH;
}

std::optional<SimEvent> parseSimEvent(const std::string& text)
{
    std::istringstream in(text);
    std::string time, line;
    SimEvent e;
    if (!(in >> time >> line >> e.kind) || line.size() < 2 || line[0] != 'L')
        return std::nullopt;
    // from_chars, not stod: benchsim writes "12.345" whatever the locale, and a
    // test run under a German locale would read that as 12 and the rest as junk.
    const char* timeEnd = time.data() + time.size();
    const auto timeRead = std::from_chars(time.data(), timeEnd, e.timeMs);
    if (timeRead.ec != std::errc() || timeRead.ptr != timeEnd)
        return std::nullopt;
    const char* lineEnd = line.data() + line.size();
    const auto lineRead = std::from_chars(line.data() + 1, lineEnd, e.line);
    if (lineRead.ec != std::errc() || lineRead.ptr != lineEnd)
        return std::nullopt;
    for (std::string word; in >> word;)
        e.args.push_back(word);
    e.raw = text;
    return e;
}

SimEventMatch eventIs(std::string kind, std::vector<std::string> args, int line)
{
    return [kind = std::move(kind), args = std::move(args), line](const SimEvent& e) {
        if (e.kind != kind || (line != 0 && e.line != line) || e.args.size() < args.size())
            return false;
        for (std::size_t i = 0; i < args.size(); ++i)
            if (e.args[i] != args[i])
                return false;
        return true;
    };
}

BenchsimProcess::BenchsimProcess(std::vector<std::string> extraArgs)
{
    // A benchsim that died must show up as a failed wait, not kill the test
    // with SIGPIPE when the next command is written.
    std::signal(SIGPIPE, SIG_IGN);
    // Both pipes are close-on-exec, so the child keeps only the copies that dup2 puts on its stdin
    // and stdout.
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    try {
        ChildStreams streams;
        streams.in = in[0];
        streams.out = out[1];
        m_child.emplace(benchsimPath(), extraArgs, std::map<std::string, std::string>{}, streams);
    } catch (...) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            close(fd);
        throw;
    }
    // With out[1] still open here, the reader would never see end of file. With in[0] open,
    // closing m_stdin would not end benchsim's input.
    close(in[0]);
    close(out[1]);
    m_stdin = in[1];
    m_stdout = out[0];
    m_reader = std::thread([this] { readOutput(); });

    std::unique_lock lock(m_mutex);
    const bool started = m_changed.wait_for(lock, std::chrono::seconds(10),
                                            [this] { return m_ready || m_outputEnded; });
    // Output that ends without "ready" (benchsim exited) also fails, and the lines it printed go
    // into the message.
    if (!started || !m_ready) {
        lock.unlock();
        std::string seen;
        for (const auto& l : otherLines())
            seen += "\n  " + l;
        // A throwing constructor gets no destructor call, so the child is stopped and the reader
        // joined here.
        shutdown();
        throw std::runtime_error(std::string("benchsim did not get ready: ") + benchsimPath()
                                 + seen);
    }
}

BenchsimProcess::~BenchsimProcess()
{
    shutdown();
}

void BenchsimProcess::shutdown()
{
    if (m_child && m_child->running()) {
        command("quit");
        closeInput();
        if (!m_child->waitForExit(std::chrono::seconds(5))) {
            m_child->signal(SIGKILL);
            m_child->waitForExit(std::chrono::seconds(5));
        }
    }
    closeInput();
    // The reader ends at end of file or a read error, so it is joined before m_stdout is closed
    // under it. The -1 resets let shutdown run twice.
    if (m_reader.joinable())
        m_reader.join();
    if (m_stdout >= 0)
        close(m_stdout);
    m_stdout = -1;
}

void BenchsimProcess::readOutput()
{
    std::string pending;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(m_stdout, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // pending joins bytes across reads, so a line split over two reads, or several lines in
        // one read, come out whole.
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string text = pending.substr(0, end);
            pending.erase(0, end + 1);
            std::lock_guard lock(m_mutex);
            if (auto e = parseSimEvent(text)) {
                m_events.push_back(std::move(*e));
            } else {
                m_other.push_back(text);
                if (text.rfind("line ", 0) == 0) {
                    std::istringstream words(text.substr(5));
                    int number = 0;
                    std::string path;
                    if (words >> number >> path && number == static_cast<int>(m_slaves.size()) + 1)
                        m_slaves.push_back(path);
                } else if (text == "ready") {
                    m_ready = true;
                }
            }
            m_changed.notify_all();
        }
    }
    std::lock_guard lock(m_mutex);
    m_outputEnded = true;
    m_changed.notify_all();
}

const std::string& BenchsimProcess::slavePath(int line) const
{
    // line is 1-based, so 0 or a line with no recorded path throws std::out_of_range.
    return m_slaves.at(static_cast<std::size_t>(line - 1));
}

void BenchsimProcess::command(const std::string& text)
{
    if (m_stdin < 0)
        return;
    const std::string data = text + '\n';
    std::size_t done = 0;
    // Short writes continue where they stopped, and after closeInput nothing is sent.
    while (done < data.size()) {
        const ssize_t n = write(m_stdin, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // benchsim is gone; waitFor will time out and say so
        done += static_cast<std::size_t>(n);
    }
}

std::optional<SimEvent> BenchsimProcess::askState(int line, std::chrono::milliseconds timeout)
{
    command("L" + std::to_string(line) + " state");
    return waitFor(eventIs("state", {}, line), timeout);
}

std::optional<SimEvent> BenchsimProcess::waitFor(const std::function<bool(const SimEvent&)>& pred,
                                                 std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(m_mutex);
    // checked survives wake-ups, so each event is tested once, starting after the last one a
    // waitFor returned.
    std::size_t checked = m_consumed;
    for (;;) {
        for (; checked < m_events.size(); ++checked) {
            if (pred(m_events[checked])) {
                m_consumed = checked + 1;
                return m_events[checked];
            }
        }
        // This is reached only after every stored event was tested, so an event that came just
        // before the output ended is still found.
        if (m_outputEnded)
            return std::nullopt;
        // A timeout ends the wait only if no event arrived meanwhile. Otherwise the new events are
        // tested first, and the next wait, already past the deadline, returns nothing.
        if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout
            && checked == m_events.size())
            return std::nullopt;
    }
}

bool BenchsimProcess::quietFor(const std::function<bool(const SimEvent&)>& pred,
                               std::chrono::milliseconds quiet, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(m_mutex);
    // Starting at the current end keeps events already received from resetting the quiet. Example:
    // with quiet 200 ms and limit 1 s, a match at 150 ms moves quietUntil to 350 ms, and if none
    // follows, the call returns true then.
    std::size_t checked = m_events.size();
    auto quietUntil = std::chrono::steady_clock::now() + quiet;
    for (;;) {
        for (; checked < m_events.size(); ++checked)
            if (pred(m_events[checked]))
                quietUntil = std::chrono::steady_clock::now() + quiet;
        const auto now = std::chrono::steady_clock::now();
        if (now >= quietUntil)
            return true;
        if (now >= deadline)
            return false;
        m_changed.wait_until(lock, std::min(quietUntil, deadline));
    }
}

std::vector<SimEvent> BenchsimProcess::events()
{
    std::lock_guard lock(m_mutex);
    return m_events;
}

void BenchsimProcess::consumeAll()
{
    std::lock_guard lock(m_mutex);
    m_consumed = m_events.size();
}

std::vector<std::string> BenchsimProcess::otherLines()
{
    std::lock_guard lock(m_mutex);
    return m_other;
}

void BenchsimProcess::closeInput()
{
    if (m_stdin >= 0)
        close(m_stdin);
    m_stdin = -1;
}

std::optional<int> BenchsimProcess::waitForExit(std::chrono::milliseconds timeout)
{
    return m_child ? m_child->waitForExit(timeout) : std::nullopt;
}

} // namespace relaybench::testing
