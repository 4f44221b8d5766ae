/*
 * Loads the serial port library on first use and resolves each routine by name into its own slot,
 * so later calls reuse the cached address. A required routine that is missing throws SessionError;
 * its slot stays null, so the next call looks it up again. An optional routine is looked up once,
 * and a flag records that attempt, so a missing one gives nothing from then on without another
 * search. m_portOpen follows OPENCOM's result, and the destructor uses it to decide whether to
 * close.
 */
#include "python/core/library_line.h"

#include "python/core/session_error.h"
#include "relaylink/library_binding.h"

#include <dlfcn.h>

namespace pybench {

LibraryLine::LibraryLine(std::string bareName)
    : m_bareName(std::move(bareName))
{ }

LibraryLine::~LibraryLine()
{
    // The destructor uses the CLOSECOM slot as it stands rather than required(), so it does no
    // lookup and cannot throw.
    if (m_portOpen && m_close)
        reinterpret_cast<decltype(&::CLOSECOM)>(m_close)();
}

void* LibraryLine::handle()
{
    if (!m_handle) {
        const std::string file = relaylink::libraryFileName(m_bareName);
        // RTLD_NOW resolves the library's symbols at load, so an unresolved dependency fails here
        // rather than at a later routine call.
        m_handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        // m_handle stays null after a failure, so the next call tries to load the library again.
        if (!m_handle) {
            const char* why = dlerror();
            throw SessionError(ErrorKind::LibraryMissing,
                               "cannot load the serial port library " + m_bareName + " (" + file
                                   + "): " + (why ? why : "unknown reason"));
        }
    }
    return m_handle;
}

void* LibraryLine::required(const char* routine, void*& slot)
{
    if (!slot) {
        void* h = handle();
        // Clears any error left over from an earlier dl call before the lookup.
        dlerror();
        slot = dlsym(h, routine);
        if (!slot)
            throw SessionError(ErrorKind::LibraryMissing,
                               "the serial port library " + m_bareName + " ("
                                   + relaylink::libraryFileName(m_bareName) + ") has no routine "
                                   + routine);
    }
    return slot;
}

void* LibraryLine::optional(const char* routine, void*& slot, bool& looked)
{
    if (!looked) {
        void* h = handle();
        dlerror();
        slot = dlsym(h, routine);
        // looked is set even when the routine is missing. If handle() throws first, looked stays
        // false and the lookup is tried again.
        looked = true;
    }
    return slot;
}

int LibraryLine::OPENCOM(const char* modeText)
{
    const int r = reinterpret_cast<decltype(&::OPENCOM)>(required("OPENCOM", m_open))(modeText);
    // A nonzero result means the port opened, and 0 means it did not.
    m_portOpen = r != 0;
    return r;
}

void LibraryLine::CLOSECOM()
{
    auto* close = reinterpret_cast<decltype(&::CLOSECOM)>(required("CLOSECOM", m_close));
    // The flag is cleared only after the lookup succeeded, so a missing CLOSECOM leaves the port
    // counted as open.
    m_portOpen = false;
    close();
}

int LibraryLine::sendByte(int value)
{
    auto* send = reinterpret_cast<decltype(&::SENDBYTE)>(required("SENDBYTE", m_send));
    // The lookup comes before the range check, so a missing SENDBYTE throws even for a value
    // outside 0..255. Such a value then returns -1 and nothing is sent.
    if (value < 0 || value > 255)
        return -1;
    return send(static_cast<std::int16_t>(value));
}

void LibraryLine::SENDBYTE(int value)
{
    sendByte(value);
}

int LibraryLine::READBYTE()
{
    return reinterpret_cast<decltype(&::READBYTE)>(required("READBYTE", m_read))();
}

std::optional<SerialLineReport> LibraryLine::lineReport()
{
    auto* report = reinterpret_cast<decltype(&::LINEREPORT)>(
        optional("LINEREPORT", m_report, m_reportLooked));
    if (!report)
        return std::nullopt;
    SerialLineReport r{};
    r.size = sizeof r;
    // A nonzero result from the routine gives no report.
    if (report(&r) != 0)
        return std::nullopt;
    return r;
}

std::optional<int> LibraryLine::drain(int timeoutMs)
{
    auto* drainCom
        = reinterpret_cast<decltype(&::DRAINCOM)>(optional("DRAINCOM", m_drain, m_drainLooked));
    if (!drainCom)
        return std::nullopt;
    return drainCom(timeoutMs);
}

std::optional<int> LibraryLine::readByteAt(int waitMs, std::int64_t* receivedNs)
{
    auto* readAt = reinterpret_cast<decltype(&::READBYTEAT)>(
        optional("READBYTEAT", m_readAt, m_readAtLooked));
    if (!readAt)
        return std::nullopt;
    return readAt(waitMs, receivedNs);
}

} // namespace pybench
