#include "relayctl/state_store.h"

#include "seriallib/line_rules.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relayctl {

namespace {

constexpr const char* kMagic = "relayctl-state 1";
constexpr std::size_t kMaxStateBytes = 8192;

std::string escapeKey(const std::string& key)
{
    std::string out;
    for (char c : key) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string realOrAbsolute(const std::string& path)
{
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved))
        return resolved;
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd))
        return std::string(cwd) + "/" + path;
    return path;
}

// A directory we may keep state in: a real directory, ours, closed to others.
bool safeDirectory(const std::string& path, std::string& error)
{
    struct stat st { };
    if (::lstat(path.c_str(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = path + ": not a directory (a symlink is not followed)";
        return false;
    }
    if (st.st_uid != ::getuid()) {
        error = path + ": owned by another user";
        return false;
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = path + ": open to group or others (mode " + mode + ", expected 0700)";
        return false;
    }
    return true;
}

bool ownedDirectory(const char* path)
{
    struct stat st { };
    return path && path[0] == '/' && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode)
        && st.st_uid == ::getuid();
}

} // namespace

std::string lineKey(const PortName& port)
{
    switch (port.kind) {
    case PortName::Kind::Url:
        return "url:" + port.target;
    case PortName::Kind::Device:
        return "device:" + realOrAbsolute(port.target);
    case PortName::Kind::Com:
        break;
    }
    // The device the library opens for COMn. A name too long for it is still
    // a name: the library refuses the open, and the key is only a key.
    char buffer[PATH_MAX];
    const char* tooLong = nullptr;
    const char* device = lineDeviceOf(port.com, buffer, sizeof buffer, &tooLong);
    const std::string named = device ? device : tooLong ? tooLong : "";
    if (named.find("://") != std::string::npos)
        return "url:" + named;
    return "device:" + realOrAbsolute(named);
}

std::uint64_t fnv1a64(const std::string& text)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string fileStem(const std::string& key)
{
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64(key)));
    return std::string("line-") + hex;
}

std::string currentBootId()
{
    char buffer[64] = {};
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "unknown";
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    std::string id(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'))
            return "unknown";
    return id.empty() ? "unknown" : id;
}

std::string formatState(const std::string& key, const std::string& bootId, const CardStates& cards)
{
    std::string text
        = std::string(kMagic) + "\nline " + escapeKey(key) + "\nboot " + escapeKey(bootId) + "\n";
    for (int c = 0; c < kCards; ++c)
        text += "card " + std::to_string(c + 1) + " "
            + (cards[c] ? std::to_string(*cards[c]) : std::string("unknown")) + "\n";
    return text;
}

std::optional<CardStates> parseState(const std::string& text, const std::string& key,
                                     const std::string& bootId)
{
    // The file is exactly what formatState writes; any other text is not ours
    // to trust.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos)
            return std::nullopt; // the last line must end
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() != 3 + kCards || lines[0] != kMagic || lines[1] != "line " + escapeKey(key)
        || lines[2] != "boot " + escapeKey(bootId))
        return std::nullopt;
    CardStates cards;
    for (int c = 0; c < kCards; ++c) {
        const std::string prefix = "card " + std::to_string(c + 1) + " ";
        const std::string& line = lines[3 + c];
        if (line.compare(0, prefix.size(), prefix) != 0)
            return std::nullopt;
        const std::string value = line.substr(prefix.size());
        if (value == "unknown")
            continue;
        if (value.empty() || value.size() > 3 || (value.size() > 1 && value[0] == '0'))
            return std::nullopt;
        int v = 0;
        for (char ch : value) {
            if (ch < '0' || ch > '9')
                return std::nullopt;
            v = v * 10 + (ch - '0');
        }
        if (v > 255)
            return std::nullopt;
        cards[c] = v;
    }
    return cards;
}

std::optional<std::string> stateDirectory(std::string& error)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = ownedDirectory(runtime) ? std::string(runtime) + "/relaybench"
                                              : "/tmp/relaybench-" + std::to_string(::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot create the state directory " + dir + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string why;
    if (!safeDirectory(dir, why)) {
        error = "refusing the state directory " + why;
        return std::nullopt;
    }
    return dir;
}

StateStore::StateStore(std::string directory, std::string key, std::string bootId)
    : m_directory(std::move(directory))
    , m_key(std::move(key))
    , m_bootId(std::move(bootId))
{
    const std::string stem = m_directory + "/" + fileStem(m_key);
    m_statePath = stem + ".state";
    m_lockPath = stem + ".lock";
    m_tempPath = stem + ".tmp";
}

StateStore::~StateStore()
{
    unlock();
}

namespace {

// The lock file of a line, opened (created when missing) and checked to be a
// regular file of ours; -1 with the reason.
int openLockFile(const std::string& path, std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        error = "cannot open the lock file " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        error = "the lock file " + path + " is not a file of ours";
        return -1;
    }
    return fd;
}

} // namespace

bool StateStore::lock(std::string& error)
{
    if (m_lockFd >= 0)
        return true;
    const int fd = openLockFile(m_lockPath, error);
    if (fd < 0)
        return false;
    // Waits for the call before; a signal's default action still ends us.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = "cannot lock " + m_lockPath + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
    }
    m_lockFd = fd;
    return true;
}

bool StateStore::tryLock(std::string& error)
{
    error.clear();
    if (m_lockFd >= 0)
        return true;
    const int fd = openLockFile(m_lockPath, error);
    if (fd < 0)
        return false;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            error = "cannot lock " + m_lockPath + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    m_lockFd = fd;
    return true;
}

void StateStore::unlock()
{
    if (m_lockFd >= 0) {
        ::close(m_lockFd); // releases the flock
        m_lockFd = -1;
    }
}

CardStates StateStore::read() const
{
    m_readNote.clear();
    const int fd
        = ::open(m_statePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT)
            m_readNote = m_statePath + ": " + std::strerror(errno);
        return {};
    }
    struct stat st { };
    std::string text;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        m_readNote = m_statePath + ": not a regular file";
    } else if (st.st_uid != ::getuid()) {
        m_readNote = m_statePath + ": owned by another user";
    } else if (static_cast<std::size_t>(st.st_size) > kMaxStateBytes) {
        m_readNote = m_statePath + ": too large for a state file";
    } else {
        char buffer[kMaxStateBytes + 1];
        std::size_t got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
            if (got == sizeof buffer)
                break;
        }
        text.assign(buffer, got);
    }
    ::close(fd);
    if (!m_readNote.empty())
        return {};
    auto cards = parseState(text, m_key, m_bootId);
    if (!cards) {
        m_readNote = m_statePath + ": not a valid state file of this line and boot";
        return {};
    }
    return *cards;
}

bool StateStore::write(const CardStates& cards, std::string& error)
{
    const std::string text = formatState(m_key, m_bootId, cards);
    ::unlink(m_tempPath.c_str()); // a leftover of a call that was killed
    const int fd = ::open(m_tempPath.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        error = "cannot write " + m_tempPath + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = "cannot write " + m_tempPath + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(m_tempPath.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (::rename(m_tempPath.c_str(), m_statePath.c_str()) != 0) {
        error = "cannot replace " + m_statePath + ": " + std::strerror(errno);
        ::unlink(m_tempPath.c_str());
        return false;
    }
    return true;
}

} // namespace relayctl
