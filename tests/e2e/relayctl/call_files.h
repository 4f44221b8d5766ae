#pragma once
// A relayctl call of a test that runs beside it: its standard output and
// error go to files "out" and "err" in the test's folder, which the test reads
// while the call goes on, waiting for what it expects.

#include "tests/support/child_process.h"
#include "tests/support/wait_until.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace relayctlcall {

// The whole file (empty when it is not there yet).
inline std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

// Waits (up to 10 s) until what holds; false when it never did.
inline bool waitUntil(const std::function<bool()>& what)
{
    return relaybench::testing::waitUntil(what, std::chrono::seconds(10));
}

// Starts relayctl with args, its output to dir/out and dir/err (made anew).
inline std::unique_ptr<relaybench::testing::ChildProcess>
startWithFiles(const std::string& dir, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env)
{
    const int outFd
        = ::open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errFd
        = ::open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto child = std::make_unique<relaybench::testing::ChildProcess>(
        RELAYCTL_PATH, args, env, relaybench::testing::ChildStreams{-1, outFd, errFd, ""});
    ::close(outFd);
    ::close(errFd);
    return child;
}

} // namespace relayctlcall
