#include "relaylink/library_binding.h"

#include "relaylink/shown_text.h"
#include "seriallib/serialport.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace relaylink {

std::string libraryFileName(std::string_view bareName)
{
    return "lib" + std::string(bareName) + ".so";
}

LibraryBinding::LibraryBinding(std::string bareName)
    : m_bareName(std::move(bareName))
{ }

void LibraryBinding::setMissingHandler(MissingHandler handler)
{
    m_onMissing = std::move(handler);
}

void LibraryBinding::fail(const std::string& why)
{
    m_failed = true;
    // The loader's words name files it found through the environment (and
    // the program's name is its caller's): shown escaped, one line.
    const std::string reason = shownText(why);
    std::fprintf(stderr, "%s: %s\n", shownText(program_invocation_short_name).c_str(),
                 reason.c_str());
    std::fflush(stderr);
    // Before the message: the box may stay up a long time, and the device
    // should not stay set up as the program left it meanwhile.
    closeBeforeExit();
    if (m_onMissing)
        m_onMissing(reason);
    std::fflush(stderr);
    std::_Exit(kExitLibraryMissing);
}

void LibraryBinding::closeBeforeExit()
{
    if (!m_portOpen || !m_handle)
        return;
    m_portOpen = false;
    if (!m_close) {
        dlerror();
        m_close = dlsym(m_handle, "CLOSECOM");
    }
    if (m_close)
        reinterpret_cast<decltype(&::CLOSECOM)>(m_close)();
}

void* LibraryBinding::symbol(const char* routineName)
{
    const std::string file = libraryFileName(m_bareName);
    if (!m_handle) {
        m_handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!m_handle) {
            const char* why = dlerror();
            fail("cannot load the serial port library " + m_bareName + " (" + file
                 + "): " + (why ? why : "unknown reason"));
        }
    }
    dlerror();
    void* address = dlsym(m_handle, routineName);
    if (!address)
        fail(std::string("the serial port library ") + m_bareName + " (" + file
             + ") has no routine " + routineName);
    return address;
}

// Each routine is looked up at its own first call; the cast goes through the
// types the library's header declares.
int LibraryBinding::OPENCOM(const char* modeText)
{
    if (m_failed)
        return 0;
    if (!m_open)
        m_open = symbol("OPENCOM");
    const int r = reinterpret_cast<decltype(&::OPENCOM)>(m_open)(modeText);
    m_portOpen = r != 0;
    return r;
}

void LibraryBinding::CLOSECOM()
{
    if (m_failed)
        return;
    if (!m_close)
        m_close = symbol("CLOSECOM");
    m_portOpen = false;
    reinterpret_cast<decltype(&::CLOSECOM)>(m_close)();
}

void LibraryBinding::SENDBYTE(int value)
{
    if (m_failed)
        return;
    if (!m_send)
        m_send = symbol("SENDBYTE");
    // Values outside a 16-bit integer would wrap into the byte range; the
    // library is given one it ignores instead.
    const auto narrowed
        = (value < -32768 || value > 32767) ? std::int16_t{-1} : static_cast<std::int16_t>(value);
    reinterpret_cast<decltype(&::SENDBYTE)>(m_send)(narrowed);
}

int LibraryBinding::READBYTE()
{
    if (m_failed)
        return -1;
    if (!m_read)
        m_read = symbol("READBYTE");
    return reinterpret_cast<decltype(&::READBYTE)>(m_read)();
}

void* LibraryBinding::optionalSymbol(const char* routineName, void*& cache)
{
    if (!cache && !m_failed && m_handle) {
        dlerror();
        cache = dlsym(m_handle, routineName);
    }
    return m_failed ? nullptr : cache;
}

std::optional<int> LibraryBinding::DRAINCOM(int timeoutMs)
{
    void* drain = optionalSymbol("DRAINCOM", m_drain);
    if (!drain)
        return std::nullopt;
    return reinterpret_cast<decltype(&::DRAINCOM)>(drain)(timeoutMs);
}

std::optional<SerialLineReport> LibraryBinding::LINEREPORT()
{
    void* report = optionalSymbol("LINEREPORT", m_report);
    if (!report)
        return std::nullopt;
    SerialLineReport filled{};
    filled.size = sizeof filled;
    reinterpret_cast<decltype(&::LINEREPORT)>(report)(&filled);
    return filled;
}

} // namespace relaylink
