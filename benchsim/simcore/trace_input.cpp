/*
 * Opens a trace source and owns its descriptor. open checks the file type with stat before
 * opening, opens it, then uses fstat to check that the open descriptor is still of an accepted
 * type and of the same type stat saw. The TraceInput closes the descriptor it opened but never
 * standard input; reader gives a TraceRead over the descriptor, and rewind seeks back only for
 * regular files.
 */
#include "benchsim/simcore/trace_input.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace benchsim {

namespace {

// Why a file of this kind is not read, or nothing for one that is.
std::optional<std::string> refusal(const struct stat& st)
{
    // Only regular files and pipes or FIFOs are read; every other type gets a reason.
    if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))
        return std::nullopt;
    if (S_ISDIR(st.st_mode))
        return std::string("a folder, not a trace file");
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return std::string("a device, not a trace file");
    if (S_ISSOCK(st.st_mode))
        return std::string("a socket, not a trace file");
    return std::string("not a regular file");
}

} // namespace

TraceInput::TraceInput(int fd, bool owned, bool seekable)
    : m_fd(fd)
    , m_owned(owned)
    , m_seekable(seekable)
{ }

TraceInput::TraceInput(TraceInput&& other) noexcept
    : m_fd(other.m_fd)
    , m_owned(other.m_owned)
    , m_seekable(other.m_seekable)
{
    // The moved-from object is left unowned with no descriptor, so only one destructor closes it.
    other.m_fd = -1;
    other.m_owned = false;
}

TraceInput::~TraceInput()
{
    if (m_owned && m_fd >= 0)
        ::close(m_fd);
}

std::optional<TraceInput> TraceInput::open(const std::string& name, std::string& reason)
{
    struct stat st { };
    if (name == "-") {
        if (::fstat(STDIN_FILENO, &st) != 0) {
            reason = std::strerror(errno);
            return std::nullopt;
        }
        // Standard input is not owned, so the destructor leaves it open; a terminal is refused
        // before its type is looked at.
        if (::isatty(STDIN_FILENO)) {
            reason = "standard input is a terminal, not a trace";
            return std::nullopt;
        }
        if (const auto why = refusal(st)) {
            reason = "standard input is " + *why;
            return std::nullopt;
        }
        return TraceInput(STDIN_FILENO, false, S_ISREG(st.st_mode));
    }
    // Looked at before it is opened: opening a device may act on it.
    if (::stat(name.c_str(), &st) != 0) {
        reason = std::strerror(errno);
        return std::nullopt;
    }
    if (const auto why = refusal(st)) {
        reason = *why;
        return std::nullopt;
    }
    // A regular file swapped for a device meanwhile must not hold the open.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | (S_ISREG(st.st_mode) ? O_NONBLOCK : 0);
    int fd;
    do {
        fd = ::open(name.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        reason = std::strerror(errno);
        return std::nullopt;
    }
    struct stat opened { };
    // The open descriptor must still be an accepted type and the same type as the name had under
    // stat.
    if (::fstat(fd, &opened) != 0 || refusal(opened)
        || (opened.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
        ::close(fd);
        reason = "changed while it was being opened";
        return std::nullopt;
    }
    ::fcntl(fd, F_SETFL, 0);
    return TraceInput(fd, true, S_ISREG(opened.st_mode));
}

TraceRead TraceInput::reader()
{
    // The reader copies the descriptor, not this, so it may outlive the TraceInput object, but the
    // descriptor must stay open while it is used.
    const int fd = m_fd;
    return [fd](char* buffer, std::size_t n) -> long {
        for (;;) {
            const ssize_t r = ::read(fd, buffer, n);
            if (r < 0 && errno == EINTR)
                continue;
            return static_cast<long>(r);
        }
    };
}

bool TraceInput::rewind()
{
    return m_seekable && ::lseek(m_fd, 0, SEEK_SET) == 0;
}

} // namespace benchsim
