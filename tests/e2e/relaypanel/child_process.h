#pragma once
// Child processes for the panel's end-to-end test and benchmark: a program
// started with extra environment settings, and an Xvfb display on a free
// number. Both are stopped (and waited for) when the object goes.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace relaypanel::testing {

class ChildProcess {
public:
    // Starts program with args; env entries are set (or, with an empty value,
    // removed) on top of this process's environment; a non-empty
    // workingDirectory is its current directory. Throws when it cannot start.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, int stdoutFd = -1,
                 int stderrFd = -1, const std::string& workingDirectory = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    bool running();
    void signal(int sig);
    // Exit status (or 128 + signal) once it ended within timeout; nothing otherwise.
    std::optional<int> waitForExit(std::chrono::milliseconds timeout);

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

class XvfbDisplay {
public:
    // Starts Xvfb on a number it picks itself; throws when it does not come up.
    XvfbDisplay();
    const std::string& name() const { return m_name; } // ":99"

private:
    std::optional<ChildProcess> m_server;
    std::string m_name;
};

// Runs a shell command with a time limit; its standard output and exit status.
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult runCommand(const std::string& command, std::chrono::seconds limit = std::chrono::seconds(10));

} // namespace relaypanel::testing
