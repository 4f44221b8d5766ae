/*
 * Starts programs with posix_spawnp, using the merged environment and dup2 file actions for the
 * chosen descriptors. waitForExit polls waitpid every 5 ms and keeps the decoded status in
 * m_status. After that, signal does nothing, later waits return at once and the destructor skips
 * its SIGTERM and SIGKILL steps. runProgram gives the child /dev/null as input and two Pipes,
 * reads them with poll until both end or the limit passes, then waits out the rest and kills.
 */
#include "tests/support/child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace relaybench::testing {

namespace {

// Inherited entries whose name is not in changes are kept, then changes with a value are added in
// key order. {"LC_ALL": "de_DE.UTF-8", "HOME": ""} drops any inherited LC_ALL and HOME and adds
// only LC_ALL=de_DE.UTF-8.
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
    // Exit code 3 gives 3, and death by signal 9 gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A pipe whose ends are closed when they go; both ends close-on-exec (the
// child gets its end through dup2, which clears the flag).
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        read = fds[0];
        write = fds[1];
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void closeRead()
    {
        if (read >= 0)
            ::close(read);
        read = -1;
    }
    void closeWrite()
    {
        if (write >= 0)
            ::close(write);
        write = -1;
    }
};

} // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, ChildStreams streams)
{
    // argv and envp point into argStore and envStore, which must outlive posix_spawnp. argv[0] is
    // program itself.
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
    if (streams.in >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.in, STDIN_FILENO);
    if (streams.out >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.out, STDOUT_FILENO);
    if (streams.err >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.err, STDERR_FILENO);
    if (!streams.directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, streams.directory.c_str());
    // posix_spawnp reports failure through its return value, not errno, hence strerror(rc).
    const int rc
        = posix_spawnp(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess()
{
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
    return !waitForExit(std::chrono::milliseconds(0));
}

void ChildProcess::signal(int sig)
{
    if (!m_status && m_pid > 0)
        ::kill(m_pid, sig);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_status) {
        int status = 0;
        // WNOHANG keeps the deadline checked, and a timeout of 0 means a single check. An error
        // other than EINTR stores -1, so from then on the child counts as ended.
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

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds limit)
{
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing < 0)
        throw std::runtime_error(std::string("/dev/null: ") + std::strerror(errno));
    Pipe out, err;
    ProgramResult result;
    std::optional<ChildProcess> child;
    try {
        ChildStreams streams;
        streams.in = nothing;
        streams.out = out.write;
        streams.err = err.write;
        child.emplace(program, args, env, streams);
    } catch (...) {
        ::close(nothing);
        throw;
    }
    ::close(nothing);
    // The parent's write ends must close, or read would never return 0 and the loop would run to
    // the limit.
    out.closeWrite();
    err.closeWrite();

    // Both streams are read as they come, so a child that prints much never
    // blocks on a full pipe; both end when the child (and anything it left
    // holding them) is gone.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.read >= 0 || err.read >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // A closed end is -1, which poll ignores, so reading goes on with the other stream alone.
        pollfd p[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
        const int rc = ::poll(p, 2, static_cast<int>(left.count()));
        if (rc < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR count too, so the read that returns 0 or fails still runs and
            // closes that end.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            Pipe& pipe = i == 0 ? out : err;
            std::string& text = i == 0 ? result.output : result.errors;
            char buffer[512];
            const ssize_t n = ::read(pipe.read, buffer, sizeof buffer);
            if (n > 0)
                text.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                pipe.closeRead();
        }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Waits only for the time left, at least 0. A child not ended by then is killed and reaped,
    // and status stays -1.
    if (const auto status = child->waitForExit(std::max(left, std::chrono::milliseconds(0)))) {
        result.status = *status;
    } else {
        child->signal(SIGKILL);
        child->waitForExit(std::chrono::seconds(5));
    }
    return result;
}

} // namespace relaybench::testing
