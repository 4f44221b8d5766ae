/*
 * Keeps the relay bytes last sent to each line in one small file per key, under a checked per-user
 * directory, with flock on a per-key lock file to put calls in a row. A StateStore turns its
 * sorted, deduplicated keys into File entries whose state, lock and temp paths all come from the
 * hashed stem. lock or tryLock fills each entry's lock descriptor in key order, and unlock or the
 * destructor closes them. read passes every key's file through readFile and parseState and keeps
 * the newest by writtenNs; write stamps one CLOCK_BOOTTIME time and replaces each file through its
 * temp file and a rename.
 */
#include "relayctl/state_store.h"

#include "seriallib/line_rules.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace relayctl {

namespace {

// parseState compares this first line whole, so a file with any other version string reads as not
// valid.
constexpr const char* kMagic = "relayctl-state 2";
constexpr std::size_t kMaxStateBytes = 8192;

// Backslash is escaped too, so the mapping cannot collide: a key holding a newline becomes
// backslash-n, while a key holding a real backslash and n becomes two backslashes and n, and the
// key always stays on one line of the file.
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

// A directory we may keep state in: a real directory, ours, closed to others.
bool safeDirectory(const std::string& path, std::string& error)
{
    // lstat, not stat, so a symlink to a directory fails the S_ISDIR test below.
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
    // The mask keeps only the group and other bits: mode 0755 leaves 055 and is refused, while
    // 0700 leaves 0 and passes.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = path + ": open to group or others (mode " + mode + ", expected 0700)";
        return false;
    }
    return true;
}

// A null or relative XDG_RUNTIME_DIR, a symlink, or a directory of another user makes
// stateDirectory fall back to /tmp.
bool ownedDirectory(const char* path)
{
    struct stat st { };
    return path && path[0] == '/' && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode)
        && st.st_uid == ::getuid();
}

} // namespace

std::uint64_t fnv1a64(const std::string& text)
{
    // The standard FNV-1a 64-bit offset basis and prime; for an empty key the loop does nothing
    // and the hash is the offset basis itself.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string fileStem(const std::string& key)
{
    // Sixteen digits plus the terminator; zero padding makes every stem "line-" followed by
    // exactly 16 digits.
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
    // At most 63 bytes are read; a failed read leaves n negative, the id empty, and the result
    // "unknown".
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    std::string id(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    // Only lowercase hex digits and dashes pass, so the id can sit in the file's boot line
    // unescaped in practice; any other byte gives "unknown".
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'))
            return "unknown";
    return id.empty() ? "unknown" : id;
}

std::string formatState(const std::string& key, const std::string& bootId,
                        const StateRecord& record)
{
    std::string text = std::string(kMagic) + "\nline " + escapeKey(key) + "\nboot "
        + escapeKey(bootId) + "\nwritten " + std::to_string(record.writtenNs) + "\n";
    // Cards are numbered from 1 in the file; an empty optional is written as the word unknown.
    for (int c = 0; c < kCards; ++c)
        text += "card " + std::to_string(c + 1) + " "
            + (record.cards[c] ? std::to_string(*record.cards[c]) : std::string("unknown")) + "\n";
    return text;
}

namespace {

// A whole number written as formatState writes one: digits, no sign, no
// leading zero, at most maxDigits of them.
std::optional<long long> plainNumber(const std::string& text, std::size_t maxDigits)
{
    // Refusing a leading zero gives each value one spelling, so "007" fails while "0" passes; with
    // 18 digits at most the value stays below 10^18 and cannot overflow long long.
    if (text.empty() || text.size() > maxDigits || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    long long v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return std::nullopt;
        v = v * 10 + (ch - '0');
    }
    return v;
}

} // namespace

std::optional<StateRecord> parseState(const std::string& text, const std::string& key,
                                      const std::string& bootId)
{
    // The file is exactly what formatState writes; any other text is not ours
    // to trust.
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text that does not end in a newline is refused outright; empty text yields no lines and
    // fails the count check below.
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos)
            return std::nullopt; // the last line must end
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    constexpr std::size_t kHead = 4;
    // Exactly kHead plus kCards lines are accepted; key and boot id are compared in escaped form,
    // as formatState wrote them.
    if (lines.size() != kHead + kCards || lines[0] != kMagic || lines[1] != "line " + escapeKey(key)
        || lines[2] != "boot " + escapeKey(bootId) || lines[3].compare(0, 8, "written ") != 0)
        return std::nullopt;
    StateRecord record;
    // Nanoseconds since boot: 18 digits are 31 years.
    const auto written = plainNumber(lines[3].substr(8), 18);
    if (!written)
        return std::nullopt;
    record.writtenNs = *written;
    for (int c = 0; c < kCards; ++c) {
        const std::string prefix = "card " + std::to_string(c + 1) + " ";
        const std::string& line = lines[kHead + c];
        if (line.compare(0, prefix.size(), prefix) != 0)
            return std::nullopt;
        const std::string value = line.substr(prefix.size());
        if (value == "unknown")
            continue;
        // Three digits then the range check: "255" passes, "256" fails.
        const auto v = plainNumber(value, 3);
        if (!v || *v > 255)
            return std::nullopt;
        record.cards[c] = static_cast<int>(*v);
    }
    return record;
}

std::optional<std::string> stateDirectory(std::string& error)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = ownedDirectory(runtime) ? std::string(runtime) + "/relaybench"
                                              : "/tmp/relaybench-" + std::to_string(::getuid());
    // EEXIST is accepted because an earlier call may have made the directory; safeDirectory then
    // vets whatever stands at the path, whoever made it.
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

StateStore::StateStore(std::string directory, std::vector<std::string> keys, std::string bootId)
    : m_directory(std::move(directory))
    , m_keys(std::move(keys))
    , m_bootId(std::move(bootId))
{
    // One order for every call, so no two calls each hold a lock the other
    // waits for.
    std::sort(m_keys.begin(), m_keys.end());
    // Duplicates must go: flock locks belong to an open file description, so two descriptors of
    // one lock file would make lock() wait on itself.
    m_keys.erase(std::unique(m_keys.begin(), m_keys.end()), m_keys.end());
    // An empty key list becomes one empty key, so m_files always has a front for statePath().
    if (m_keys.empty())
        m_keys.emplace_back();
    for (const std::string& key : m_keys) {
        const std::string stem = m_directory + "/" + fileStem(key);
        m_files.push_back(File{key, stem + ".state", stem + ".lock", stem + ".tmp"});
    }
}

StateStore::StateStore(std::string directory, std::string key, std::string bootId)
    : StateStore(std::move(directory), std::vector<std::string>{std::move(key)}, std::move(bootId))
{ }

StateStore::~StateStore()
{
    // Closing the descriptors releases any locks still held.
    unlock();
}

namespace {

// The lock file of a line, opened (created when missing) and checked to be a
// regular file of ours; -1 with the reason.
int openLockFile(const std::string& path, std::string& error)
{
    // O_NOFOLLOW refuses a symlink at the lock path; the file is created but never truncated or
    // replaced, so every call locks the same inode.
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
    // A file whose lock is already held is skipped; on any failure unlock drops every lock this
    // store holds, including ones taken earlier.
    for (File& file : m_files) {
        if (file.lockFd >= 0)
            continue;
        const int fd = openLockFile(file.lockPath, error);
        if (fd < 0) {
            unlock();
            return false;
        }
        // Waits for the call before; a signal's default action still ends us.
        while (::flock(fd, LOCK_EX) != 0) {
            // A signal that interrupts the wait only restarts it; any other errno ends the
            // attempt.
            if (errno != EINTR) {
                error = "cannot lock " + file.lockPath + ": " + std::strerror(errno);
                ::close(fd);
                unlock();
                return false;
            }
        }
        file.lockFd = fd;
    }
    return true;
}

bool StateStore::tryLock(std::string& error)
{
    // Cleared first, so false with an empty error means only that another holder has the lock.
    error.clear();
    for (File& file : m_files) {
        if (file.lockFd >= 0)
            continue;
        const int fd = openLockFile(file.lockPath, error);
        if (fd < 0) {
            unlock();
            return false;
        }
        bool taken = false;
        while (!taken) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                taken = true;
            } else if (errno != EINTR) {
                // EWOULDBLOCK is the busy case and leaves error empty; other errors say why.
                if (errno != EWOULDBLOCK)
                    error = "cannot lock " + file.lockPath + ": " + std::strerror(errno);
                ::close(fd);
                unlock(); // none of the line's locks is kept unless all are
                return false;
            }
        }
        file.lockFd = fd;
    }
    return true;
}

void StateStore::unlock()
{
    for (File& file : m_files)
        if (file.lockFd >= 0) {
            ::close(file.lockFd); // releases the flock
            file.lockFd = -1;
        }
}

std::optional<StateRecord> StateStore::readFile(const File& file, std::string& note) const
{
    // O_NONBLOCK keeps a FIFO planted at the path from holding the open; O_NOFOLLOW refuses a
    // symlink.
    const int fd
        = ::open(file.statePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // A missing file gives no note: that key simply has no state yet.
        if (errno != ENOENT)
            note = file.statePath + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st { };
    std::string text;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        note = file.statePath + ": not a regular file";
    } else if (st.st_uid != ::getuid()) {
        note = file.statePath + ": owned by another user";
    } else if (static_cast<std::size_t>(st.st_size) > kMaxStateBytes) {
        note = file.statePath + ": too large for a state file";
    } else {
        // One byte over the limit; the loop reads until end of file, an error, or a full buffer.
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
    if (!note.empty())
        return std::nullopt;
    // The text is parsed against this file's own key, so another key of the same hash yields a
    // note here.
    auto record = parseState(text, file.key, m_bootId);
    if (!record)
        note = file.statePath + ": not a valid state file of this line and boot";
    return record;
}

CardStates StateStore::read() const
{
    // Cleared so the note describes only this read.
    m_readNote.clear();
    std::optional<StateRecord> newest;
    for (const File& file : m_files) {
        std::string note;
        const auto record = readFile(file, note);
        // One untrusted file ends the whole read with no cards known, even if another key's file
        // is valid.
        if (!note.empty()) {
            // A file of the line that cannot be trusted: nothing is guessed.
            m_readNote = note;
            return {};
        }
        // Strictly newer only: write stamps every file with one time, so on a tie the first file
        // in key order wins.
        if (record && (!newest || record->writtenNs > newest->writtenNs))
            newest = record;
    }
    return newest ? newest->cards : CardStates{};
}

bool StateStore::writeFile(const File& file, const StateRecord& record, std::string& error)
{
    const std::string text = formatState(file.key, m_bootId, record);
    ::unlink(file.tempPath.c_str()); // a leftover of a call that was killed
    // O_EXCL with O_NOFOLLOW fails if a file or symlink appears at the temp path between the
    // unlink and this open.
    const int fd = ::open(file.tempPath.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        error = "cannot write " + file.tempPath + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write counts as failure too, so the loop cannot spin.
        if (n <= 0) {
            error = "cannot write " + file.tempPath + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(file.tempPath.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // rename within one directory swaps the file in one step, so a reader gets the old text or the
    // new.
    if (::rename(file.tempPath.c_str(), file.statePath.c_str()) != 0) {
        error = "cannot replace " + file.statePath + ": " + std::strerror(errno);
        ::unlink(file.tempPath.c_str());
        return false;
    }
    return true;
}

bool StateStore::write(const CardStates& cards, std::string& error)
{
    timespec now{};
    // CLOCK_BOOTTIME starts again at each boot, which the boot id line already separates; 12 s and
    // 5 ns give 12000000005.
    clock_gettime(CLOCK_BOOTTIME, &now);
    const StateRecord record{cards,
                             static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec};
    // Stops at the first failure; files already written keep the new record, which the next read
    // takes as newest.
    for (const File& file : m_files)
        if (!writeFile(file, record, error))
            return false;
    return true;
}

} // namespace relayctl
