/*
 * Opens a script file read-only and non-blocking and wraps its descriptor in a Buffer that reads
 * kBufferBytes at a time. A ScriptReader pulls items through that buffer. open() first closes
 * whatever was open, so a reopen for "Endl" starts a fresh reader at the file's start. Reads retry
 * on EINTR, and missing data, end of file and errors all end the input; only errors other than
 * EAGAIN mark the buffer failed.
 */
#include "relaypanel/core/script_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace relaypanel {

// A read-only stream buffer over a file descriptor it does not own.
class ScriptFile::Buffer : public std::streambuf {
public:
    explicit Buffer(int fd)
        : m_fd(fd)
        , m_data(kBufferBytes)
    {
        // An empty get area makes the first read go through underflow().
        setg(m_data.data(), m_data.data(), m_data.data());
    }

    bool failed() const { return m_failed; }

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        if (m_failed || m_fd < 0)
            return traits_type::eof();
        ssize_t n;
        do {
            n = ::read(m_fd, m_data.data(), m_data.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            // EAGAIN: a pipe or device with nothing to read yet; anything
            // else is an I/O error. Neither may hold the window: the input ends.
            m_failed = errno != EAGAIN && errno != EWOULDBLOCK;
            return traits_type::eof();
        }
        if (n == 0)
            return traits_type::eof();
        setg(m_data.data(), m_data.data(), m_data.data() + n);
        return traits_type::to_int_type(*gptr());
    }

private:
    int m_fd;
    std::vector<char> m_data;
    bool m_failed = false;
};

ScriptFile::ScriptFile() = default;

ScriptFile::~ScriptFile()
{
    close();
}

std::optional<std::string> ScriptFile::open(const std::string& path)
{
    close();
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::string(std::strerror(errno));
    struct stat info { };
    // A directory opens read-only without error, so it is turned away here; if fstat fails, the
    // file is let through.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        return std::string(std::strerror(EISDIR));
    }
    m_fd = fd;
    m_buffer = std::make_unique<Buffer>(m_fd);
    m_reader = std::make_unique<ScriptReader>(*m_buffer);
    return std::nullopt;
}

void ScriptFile::close()
{
    // The reader refers to the buffer and the buffer to the descriptor, so they go in that order.
    m_reader.reset();
    m_buffer.reset();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

std::optional<ScriptItemText> ScriptFile::next()
{
    if (!m_reader)
        return std::nullopt;
    return m_reader->next();
}

bool ScriptFile::readFailed() const
{
    return m_buffer && m_buffer->failed();
}

} // namespace relaypanel
