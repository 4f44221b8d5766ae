#include "benchsim/simcore/pty_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace benchsim {

namespace {

constexpr TimeNs kForever = std::numeric_limits<TimeNs>::max();

std::runtime_error systemError(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

PtyLine::PtyLine(int number, bool pace, std::string linkPath, LineModel::Emit emit)
    : m_pace(pace)
    , m_linkPath(std::move(linkPath))
    , m_model(number, *this, std::move(emit))
{
    openWithLink();
}

PtyLine::~PtyLine()
{
    closeAll();
    removeLink();
}

void PtyLine::openWithLink()
{
    openPair();
    try {
        makeLink();
    } catch (...) {
        closeAll();
        throw;
    }
}

void PtyLine::openPair()
{
    const std::string line = "line " + std::to_string(number());
    ++m_generation;
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0)
        throw systemError(line + ": posix_openpt");
    char name[256];
    if (grantpt(m_master) != 0 || unlockpt(m_master) != 0
        || ptsname_r(m_master, name, sizeof name) != 0) {
        const auto error = systemError(line + ": preparing the pseudo-terminal");
        closeAll();
        throw error;
    }
    m_slavePath = name;
    m_keptSlave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios t{};
    if (m_keptSlave < 0 || tcgetattr(m_keptSlave, &t) != 0) {
        const auto error = systemError(line + ": " + m_slavePath);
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
        const auto error = systemError(line + ": setting up " + m_slavePath);
        closeAll();
        throw error;
    }
    // Watched after our own open, so only the program's opens are counted.
    // Without an inotify instance (the system's limit reached) the line cannot
    // tell, and the port counts as always open.
    m_programOpens = 0;
    m_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_watch >= 0 && inotify_add_watch(m_watch, name, IN_OPEN | IN_CLOSE) < 0) {
        close(m_watch);
        m_watch = -1;
    }
}

void PtyLine::makeLink()
{
    if (m_linkPath.empty())
        return;
    struct stat st { };
    if (lstat(m_linkPath.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            throw std::runtime_error("--link " + m_linkPath
                                     + ": exists and is not a symlink; not replaced");
        unlink(m_linkPath.c_str());
    }
    if (symlink(m_slavePath.c_str(), m_linkPath.c_str()) != 0)
        throw systemError("--link " + m_linkPath);
    m_linked = true;
}

void PtyLine::removeLink()
{
    if (!m_linked)
        return;
    m_linked = false;
    // Only our own link: another run may have taken the name since.
    char target[512];
    const ssize_t n = readlink(m_linkPath.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string(target, static_cast<std::size_t>(n)) == m_slavePath)
        unlink(m_linkPath.c_str());
}

void PtyLine::closeAll()
{
    for (int* fd : {&m_master, &m_keptSlave, &m_watch}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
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
    if (m_stalledUntil && *m_stalledUntil != kForever && (!due || *m_stalledUntil < *due))
        due = m_stalledUntil;
    if (const auto wired = m_model.nextDue(); wired && (!due || *wired < *due))
        due = wired;
    return due;
}

void PtyLine::takePortEvents(TimeNs now)
{
    if (m_watch < 0)
        return;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(m_watch, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_OPEN) {
                if (m_programOpens++ == 0)
                    m_model.report(now, "opened");
            } else if ((e->mask & IN_CLOSE) && m_programOpens > 0) {
                if (--m_programOpens == 0) {
                    discardOutput();
                    m_model.report(now, "closed");
                }
            }
        }
    }
}

void PtyLine::discardOutput()
{
    // Nobody listens any more: what was on its way is lost, in our queue and
    // in the pty alike, so a program that opens the port later never reads it.
    m_out.clear();
    m_writeBlocked = false;
    if (m_keptSlave >= 0)
        tcflush(m_keptSlave, TCIFLUSH);
}

bool PtyLine::programOpen() const
{
    return !hungUp() && (m_watch < 0 || m_programOpens > 0);
}

void PtyLine::watchReadable(TimeNs now)
{
    takePortEvents(now);
}

std::optional<TimeNs> PtyLine::transmit(int byte, TimeNs now, TimeNs delay)
{
    if (hungUp())
        return std::nullopt;
    if (m_out.size() >= kMaxQueued) {
        m_model.lineError(now, "output full: byte " + std::to_string(byte) + " dropped");
        return std::nullopt;
    }
    // The module sends whether or not anyone listens; the line is busy for the
    // byte's time either way. Only a program with its port open receives it.
    takePortEvents(now);
    const TimeNs due = m_outPacer.schedule(now + delay, byteTime());
    if (m_watch < 0 || m_programOpens > 0)
        m_out.push_back({byte & 0xff, due});
    return due;
}

void PtyLine::readable(TimeNs now)
{
    if (!wantsRead())
        return;
    // An open that came before these bytes must be known before they are
    // answered.
    takePortEvents(now);
    if (takeInput(now))
        service(now);
}

bool PtyLine::takeInput(TimeNs now)
{
    unsigned char buffer[4096];
    while (wantsRead()) {
        const std::size_t room = m_pace ? kPacedInput - m_in.size() : sizeof buffer;
        const ssize_t n = read(m_master, buffer, std::min(room, sizeof buffer));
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
            return true;
        // EIO or end of file: the slave side is gone, which our kept
        // descriptor should prevent. Treat it as a hangup rather than spin.
        hangup(now);
        return false;
    }
    return true;
}

void PtyLine::writable(TimeNs now)
{
    m_writeBlocked = false;
    service(now);
}

void PtyLine::service(TimeNs now)
{
    bool drained = false;
    if (m_stalledUntil && *m_stalledUntil <= now) {
        drain(now);
        // An open that came before the bytes waiting must be known first.
        takePortEvents(now);
        drained = true;
    }
    while (!m_in.empty() && m_in.front().due <= now) {
        const Timed b = m_in.front();
        m_in.pop_front();
        m_model.receive(b.byte, b.due);
    }
    // Inputs that follow a relay by a wire, once their time has come; their
    // event bytes join the output below.
    m_model.service(now);
    // Room on the wire, or the stall just ended: the next bytes come off the
    // pty, each after the one ahead of it, so the line stays busy while the
    // program keeps sending.
    if ((m_pace || drained) && wantsRead() && !takeInput(now))
        return;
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

void PtyLine::stall(TimeNs now, std::optional<TimeNs> duration)
{
    if (hungUp())
        return;
    m_stalledUntil = duration ? now + *duration : kForever;
    if (duration)
        m_model.report(now, "stall", {std::to_string(*duration / 1'000'000)});
    else
        m_model.report(now, "stall");
}

void PtyLine::drain(TimeNs now)
{
    if (!m_stalledUntil)
        return;
    m_stalledUntil.reset();
    m_model.report(now, "drain");
}

void PtyLine::hangup(TimeNs now)
{
    if (hungUp())
        return;
    m_settingsAtHangup = settings();
    closeAll();
    removeLink();
    m_in.clear();
    m_out.clear();
    m_writeBlocked = false;
    m_stalledUntil.reset();
    m_programOpens = 0;
    m_model.report(now, "hangup");
}

bool PtyLine::plug(TimeNs now)
{
    if (!hungUp())
        return false;
    openWithLink();
    m_model.report(now, "plug", {m_slavePath});
    return true;
}

} // namespace benchsim
