/*
 * Writes an output file so that the target is replaced in one rename: writableTarget resolves the
 * name link by link and refuses anything but a regular or not yet existing file, open creates a
 * hidden temporary in the target's folder behind a buffered stream, and commit flushes, syncs and
 * renames it over the target. Until commit succeeds the destructor removes the temporary; the name
 * "-" writes to standard output instead.
 */
#include "benchsim/simcore/written_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace benchsim {

namespace fs = std::filesystem;

namespace {

constexpr int kLinkSteps = 40; // as many as the kernel follows

std::optional<std::string> kindRefused(mode_t mode)
{
    if (S_ISREG(mode))
        return std::nullopt;
    if (S_ISDIR(mode))
        return std::string("a folder, not a regular file");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return std::string("a device, not a regular file");
    if (S_ISFIFO(mode))
        return std::string("a FIFO, not a regular file");
    if (S_ISSOCK(mode))
        return std::string("a socket, not a regular file");
    return std::string("not a regular file");
}

} // namespace

std::optional<std::string> writableTarget(const std::string& name, std::string& target)
{
    fs::path path = name;
    // Steps 0..kLinkSteps make at most 41 lookups; a chain of links longer than that ends in
    // ELOOP.
    for (int step = 0; step <= kLinkSteps; ++step) {
        const std::string base = path.filename().string();
        // A name ending in a slash, '.' or '..' names a folder, never a file to write.
        if (base.empty() || base == "." || base == "..")
            return std::string("a folder, not a regular file");
        const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
        struct stat st { };
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return std::string(std::strerror(errno));
            target = path.string();
            return std::nullopt;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (auto refused = kindRefused(st.st_mode))
                return refused;
            target = path.string();
            return std::nullopt;
        }
        struct stat dir { };
        if (::stat(folder.c_str(), &dir) != 0)
            return std::string(std::strerror(errno));
        const bool shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
        // In a folder with the sticky bit that others may write to, a link is followed only when
        // the current user or the folder's owner owns it.
        if (shared && st.st_uid != ::geteuid() && st.st_uid != dir.st_uid)
            return "a symbolic link of another user (uid " + std::to_string(st.st_uid)
                + ") in a folder that everybody may write to: not followed";
        std::error_code error;
        const fs::path next = fs::read_symlink(path, error);
        if (error)
            return error.message();
        // A relative link is read against the link's own folder: out/a pointing to b leads to
        // out/b.
        path = next.is_absolute() ? next : folder / next;
    }
    return std::string(std::strerror(ELOOP));
}

std::unique_ptr<WrittenFile> WrittenFile::open(const std::string& name, std::string& reason)
{
    std::unique_ptr<WrittenFile> file(new WrittenFile);
    if (name == "-") {
        file->m_target = "-";
        return file;
    }
    if (auto refused = writableTarget(name, file->m_target)) {
        reason = *refused;
        return nullptr;
    }
    const fs::path target = file->m_target;
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // The temporary sits in the target's folder, since rename cannot move a file across file
    // systems; for out/log.vcd it is out/.log.vcd.XXXXXX with the Xs filled in by mkostemp.
    std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return nullptr;
    }
    file->m_temporary = temporary;
    file->m_fd = fd;
    // An existing file keeps its permissions; a new one gets those of a newly
    // created file (rw for whom the umask allows).
    struct stat existing { };
    mode_t mode = 0;
    if (::stat(file->m_target.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else {
        // umask can only be read by setting it, so it is set to 0 and put back at once.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0) {
        reason = std::strerror(errno);
        return nullptr; // the destructor takes the temporary file away
    }
    file->m_buffer = std::make_unique<Buffer>(fd);
    file->m_stream = std::make_unique<std::ostream>(file->m_buffer.get());
    return file;
}

WrittenFile::~WrittenFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_committed && !m_temporary.empty())
        ::unlink(m_temporary.c_str());
}

std::ostream& WrittenFile::stream()
{
    return m_stream ? *m_stream : std::cout;
}

std::optional<std::string> WrittenFile::commit()
{
    if (!m_stream) {
        std::cout.flush();
        if (!std::cout)
            return std::string("cannot write to standard output");
        m_committed = true;
        return std::nullopt;
    }
    m_stream->flush();
    const int writeError = m_buffer->error();
    if (writeError != 0 || !*m_stream)
        return std::string(std::strerror(writeError ? writeError : EIO));
    // Syncing before the rename keeps the target name from pointing at data not yet on disk.
    if (::fsync(m_fd) != 0)
        return std::string(std::strerror(errno));
    const int fd = m_fd;
    // m_fd is cleared before close so the destructor does not close it again, even when close
    // fails.
    m_fd = -1;
    if (::close(fd) != 0)
        return std::string(std::strerror(errno));
    // Any failure before here leaves m_committed false, so the destructor removes the temporary
    // and the target stays as it was.
    if (::rename(m_temporary.c_str(), m_target.c_str()) != 0)
        return std::string(std::strerror(errno));
    m_committed = true;
    return std::nullopt;
}

WrittenFile::Buffer::Buffer(int fd)
    : m_fd(fd)
    , m_space(64 * 1024)
{
    setp(m_space.data(), m_space.data() + m_space.size());
}

bool WrittenFile::Buffer::drain()
{
    const char* data = pbase();
    std::size_t n = static_cast<std::size_t>(pptr() - pbase());
    // A partial write goes on from where it stopped and EINTR retries; a zero-byte write counts as
    // EIO. Once m_error is set, later drains write nothing and fail.
    while (n > 0 && m_error == 0) {
        const ssize_t w = ::write(m_fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            m_error = w < 0 ? errno : EIO;
            break;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    // The put area is emptied even on error, so the buffered bytes are given up; m_error keeps the
    // failure for commit.
    setp(m_space.data(), m_space.data() + m_space.size());
    return m_error == 0;
}

int WrittenFile::Buffer::overflow(int c)
{
    if (!drain())
        return traits_type::eof();
    // After drain the whole buffer is free, so c always has room.
    if (c != traits_type::eof()) {
        *pptr() = static_cast<char>(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int WrittenFile::Buffer::sync()
{
    return drain() ? 0 : -1;
}

std::streamsize WrittenFile::Buffer::xsputn(const char* data, std::streamsize n)
{
    std::streamsize done = 0;
    while (done < n) {
        const std::streamsize room = epptr() - pptr();
        // On a write error it returns how much was taken, short of n, which marks the stream bad.
        if (room == 0 && !drain())
            return done;
        const std::streamsize k = std::min(n - done, epptr() - pptr());
        std::memcpy(pptr(), data + done, static_cast<std::size_t>(k));
        pbump(static_cast<int>(k));
        done += k;
    }
    return done;
}

} // namespace benchsim
