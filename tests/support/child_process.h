#pragma once
// The one way tests and benchmarks start a program: ChildProcess runs it with
// extra environment settings and chosen standard streams, and stops (and waits
// for) it when the object goes; runProgram runs one to its end and gives what
// it printed. No shell is involved, so arguments need no quoting.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace relaybench::testing {

// Descriptors of ours that become the child's standard input, output and
// error; -1 leaves the child ours. A non-empty directory becomes the child's
// current directory (the panel looks its script up there).
struct ChildStreams {
    int in = -1;
    int out = -1;
    int err = -1;
    std::string directory;
};

class ChildProcess {
public:
    // Starts program (searched in PATH when it has no slash) with args; env
    // entries are set (or, with an empty value, removed) on top of this
    // process's environment. Throws std::runtime_error when it cannot start.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}, ChildStreams streams = {});
    // A child still running gets SIGTERM, then SIGKILL after 5 s; it is always
    // waited for, so no zombie stays behind.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    bool running();
    // Sends sig; nothing once the child has ended and been waited for.
    void signal(int sig);
    // Exit status (or 128 + signal) once it ended within timeout; nothing otherwise.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

struct ProgramResult {
    int status = -1; // exit status, 128 + signal, or -1 when it did not end in time
    std::string output; // its standard output
    std::string errors; // its standard error
};

// Runs program with args to its end, standard input empty (/dev/null); a
// program still running after limit is killed (status -1). Throws when it
// cannot start.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace relaybench::testing
