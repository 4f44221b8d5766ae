/*
 * Starts, signals and reaps child processes for the tests, starts an Xvfb server and learns its
 * display, and runs time-limited shell commands. ChildProcess launches a program through
 * posix_spawnp with a merged environment, optional stdout/stderr redirection and an optional
 * working directory. waitForExit polls waitpid without blocking and caches the decoded status in
 * m_status, which running, signal and the destructor all consult. The destructor sends SIGTERM,
 * then SIGKILL, waiting up to five seconds after each.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace relaypanel::testing {

namespace {

// Entries of environ whose key appears in changes are dropped, and then only non-empty values are
// added back; so {"HOME": ""} removes HOME and {"DISPLAY": ":99"} replaces it.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& changes)
{
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string key = entry.substr(0, entry.find('='));
        if (!changes.count(key))
            out.push_back(entry);
    }
    for (const auto& [key, value] : changes) {
        if (!value.empty())
            out.push_back(key + "=" + value);
    }
    return out;
}

int decodeStatus(int status)
{
    // A normal exit yields its code; death by a signal yields 128 plus the signal number, so
    // SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, int stdoutFd,
                           int stderrFd, const std::string& workingDirectory)
{
    // argv[0] is the program itself, and argStore must outlive argv because argv holds pointers
    // into its strings.
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = mergedEnvironment(env);
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    if (stderrFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
    if (!workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    // posix_spawnp looks the program up in PATH and returns an error number instead of setting
    // errno, hence strerror(rc).
    const int rc = posix_spawnp(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess()
{
    // Once reaped, the child needs no stopping.
    if (m_status)
        return;
    signal(SIGTERM);
    if (!waitForExit(std::chrono::seconds(5))) {
        signal(SIGKILL);
        waitForExit(std::chrono::seconds(5));
    }
}

bool ChildProcess::running()
{
    // A zero timeout makes exactly one WNOHANG check.
    return !waitForExit(std::chrono::milliseconds(0));
}

void ChildProcess::signal(int sig)
{
    // Once the child has been reaped its pid may belong to another process, so no signal is sent.
    if (!m_status && m_pid > 0)
        ::kill(m_pid, sig);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // r == 0 means the child is still running; an error other than EINTR records -1 so later calls
    // stop waiting; otherwise it retries every 5 ms until the deadline.
    while (!m_status) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid)
            m_status = decodeStatus(status);
        else if (r < 0 && errno != EINTR)
            m_status = -1;
        else if (std::chrono::steady_clock::now() >= deadline)
            break;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_status;
}

XvfbDisplay::XvfbDisplay()
{
    int fds[2];
    // O_CLOEXEC keeps the read end out of Xvfb; dup gives a descriptor without the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The write end must survive the exec: Xvfb writes its display number there.
    const int writeEnd = ::dup(fds[1]);
    ::close(fds[1]);
    // The parent then closes its copy of the write end, so a read returns end of file if Xvfb
    // exits without writing.
    m_server.emplace("Xvfb",
                     std::vector<std::string>{"-displayfd", std::to_string(writeEnd), "-screen", "0",
                                              "640x480x24", "-nolisten", "tcp"},
                     std::map<std::string, std::string>{}, -1, -1);
    ::close(writeEnd);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Reading stops at a newline, at end of file, or after ten seconds.
    while (std::chrono::steady_clock::now() < deadline) {
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, static_cast<std::size_t>(n));
        if (number.find('\n') != std::string::npos)
            break;
    }
    ::close(fds[0]);
    // "99\n" becomes "99", so m_name is ":99".
    while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
        number.pop_back();
    if (number.empty())
        throw std::runtime_error("Xvfb did not report a display");
    m_name = ":" + number;
}

CommandResult runCommand(const std::string& command, std::chrono::seconds limit)
{
    const std::string line = "timeout " + std::to_string(limit.count()) + " " + command;
    CommandResult result;
    FILE* pipe = ::popen(line.c_str(), "r");
    // If popen fails, the result keeps status -1 and empty output.
    if (!pipe)
        return result;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe))
        result.output += buf;
    const int status = ::pclose(pipe);
    result.status = decodeStatus(status);
    return result;
}

} // namespace relaypanel::testing
