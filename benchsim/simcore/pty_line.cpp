#include "pty_line.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace benchsim {

namespace {

std::runtime_error systemError(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

PtyLine::PtyLine(int number, bool pace, std::string linkPath, LineModel::Emit emit)
    : m_pace(pace), m_linkPath(std::move(linkPath)), m_model(number, *this, std::move(emit))
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0)
        throw systemError("line " + std::to_string(number) + ": posix_openpt");
    char name[256];
    if (grantpt(m_master) != 0 || unlockpt(m_master) != 0 || ptsname_r(m_master, name, sizeof name) != 0) {
        const auto error = systemError("line " + std::to_string(number) + ": preparing the pseudo-terminal");
        closeAll();
        throw error;
    }
    m_slavePath = name;
    m_keptSlave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios t{};
    if (m_keptSlave < 0 || tcgetattr(m_keptSlave, &t) != 0) {
        const auto error = systemError("line " + std::to_string(number) + ": " + m_slavePath);
        closeAll();
        throw error;
    }
    // Raw from the start: no echo of what we write, no line editing, no
    // translation. A program that opens the port sets its own mode anyway.
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    if (tcsetattr(m_keptSlave, TCSANOW, &t) != 0
        || fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK) != 0) {
        const auto error = systemError("line " + std::to_string(number) + ": setting up " + m_slavePath);
        closeAll();
        throw error;
    }

    if (!m_linkPath.empty()) {
        struct stat st {};
        if (lstat(m_linkPath.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                closeAll();
                throw std::runtime_error("--link " + m_linkPath + ": exists and is not a symlink; not replaced");
            }
            unlink(m_linkPath.c_str());
        }
        if (symlink(m_slavePath.c_str(), m_linkPath.c_str()) != 0) {
            const auto error = systemError("--link " + m_linkPath);
            closeAll();
            throw error;
        }
        m_linked = true;
    }
}

PtyLine::~PtyLine()
{
    closeAll();
    if (m_linked) {
        // Only our own link: another run may have taken the name since.
        char target[512];
        const ssize_t n = readlink(m_linkPath.c_str(), target, sizeof target - 1);
        if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == m_slavePath)
            unlink(m_linkPath.c_str());
    }
}

void PtyLine::closeAll()
{
    if (m_master >= 0)
        close(m_master);
    if (m_keptSlave >= 0)
        close(m_keptSlave);
    m_master = -1;
    m_keptSlave = -1;
}

LineSettings PtyLine::settings() const
{
    termios t{};
    if (m_master < 0)
        return m_settingsAtHangup;
    if (tcgetattr(m_master, &t) != 0)
        return LineSettings{};
    return LineSettings::fromTermios(t);
}

TimeNs PtyLine::byteTime() const
{
    return m_pace ? settings().byteTime() : 0;
}

std::optional<TimeNs> PtyLine::nextDue() const
{
    std::optional<TimeNs> due;
    if (!m_in.empty())
        due = m_in.front().due;
    if (!m_out.empty() && !m_writeBlocked && (!due || m_out.front().due < *due))
        due = m_out.front().due;
    return due;
}

std::optional<TimeNs> PtyLine::transmit(int byte, TimeNs now)
{
    if (hungUp())
        return std::nullopt;
    if (m_out.size() >= kMaxQueued) {
        m_model.lineError(now, "output full: byte " + std::to_string(byte) + " dropped");
        return std::nullopt;
    }
    const TimeNs due = m_outPacer.schedule(now, byteTime());
    m_out.push_back({byte & 0xff, due});
    return due;
}

void PtyLine::readable(TimeNs now)
{
    if (hungUp())
        return;
    unsigned char buffer[4096];
    for (;;) {
        const ssize_t n = read(m_master, buffer, sizeof buffer);
        if (n > 0) {
            const TimeNs perByte = byteTime();
            for (ssize_t i = 0; i < n; ++i) {
                if (m_pace)
                    m_in.push_back({buffer[i], m_inPacer.schedule(now, perByte)});
                else
                    m_model.receive(buffer[i], now);
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        // EIO or end of file: the slave side is gone, which our kept
        // descriptor should prevent. Treat it as a hangup rather than spin.
        hangup(now);
        return;
    }
    service(now);
}

void PtyLine::writable(TimeNs now)
{
    m_writeBlocked = false;
    service(now);
}

void PtyLine::service(TimeNs now)
{
    while (!m_in.empty() && m_in.front().due <= now) {
        const Timed b = m_in.front();
        m_in.pop_front();
        m_model.receive(b.byte, b.due);
    }
    while (!hungUp() && !m_writeBlocked && !m_out.empty() && m_out.front().due <= now) {
        const unsigned char byte = static_cast<unsigned char>(m_out.front().byte);
        const ssize_t n = write(m_master, &byte, 1);
        if (n == 1) {
            m_out.pop_front();
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            m_writeBlocked = true;
        } else {
            hangup(now);
        }
    }
}

void PtyLine::hangup(TimeNs now)
{
    if (hungUp())
        return;
    m_settingsAtHangup = settings();
    closeAll();
    m_in.clear();
    m_out.clear();
    m_writeBlocked = false;
    m_model.report(now, "hangup");
}

} // namespace benchsim
