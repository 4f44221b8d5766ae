#pragma once
// Reads command lines from a descriptor (standard input) without blocking:
// readable() takes what is there and hands out complete lines.

#include <functional>
#include <string>
#include <string_view>

namespace benchsim {

class CommandInput {
public:
    // A line longer than this is no command: it is refused whole, never run in
    // part, and reading goes on after its line end.
    static constexpr std::size_t kMaxLine = 4096;
    // How much of a refused line is kept to name it.
    static constexpr std::size_t kShownStart = 40;

    // A complete line (without its line end); false stops reading.
    using OnLine = std::function<bool(const std::string& line)>;
    // A line over kMaxLine: its first kShownStart characters and its length.
    using OnTooLong = std::function<bool(const std::string& start, std::size_t length)>;

    explicit CommandInput(int fd)
        : m_fd(fd)
    { }
    int fd() const { return m_fd; }
    bool ended() const { return m_ended; }

    // Reads what is available and hands on each complete line, stopping when a
    // handler gives false. At end of input a last unterminated line is handed
    // on too, and ended() becomes true.
    void readable(const OnLine& onLine, const OnTooLong& onTooLong);

private:
    bool take(std::string_view data, const OnLine& onLine, const OnTooLong& onTooLong);
    bool finishLine(const OnLine& onLine, const OnTooLong& onTooLong);

    int m_fd;
    bool m_ended = false;
    std::string m_buffer;
    bool m_tooLong = false;
    std::size_t m_length = 0; // of a line being refused
};

} // namespace benchsim
