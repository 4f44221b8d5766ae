#pragma once
// Reads command lines from a descriptor (standard input) without blocking:
// readable() takes what is there and hands out complete lines.

#include <functional>
#include <string>

namespace benchsim {

class CommandInput {
public:
    // A line longer than this is cut off and handed on as it is (it is no
    // command, so it is reported as bad).
    static constexpr std::size_t kMaxLine = 4096;

    explicit CommandInput(int fd) : m_fd(fd) {}
    int fd() const { return m_fd; }
    bool ended() const { return m_ended; }

    // Reads what is available and calls onLine for each complete line, stopping
    // when onLine gives false. At end of input a last unterminated line is
    // handed on too, and ended() becomes true.
    void readable(const std::function<bool(const std::string&)>& onLine);

private:
    int m_fd;
    bool m_ended = false;
    std::string m_buffer;
};

} // namespace benchsim
