#pragma once
// Our serial port library for a process that must not end when it is missing
// (the Python interpreter): loaded by its bare name through the caller's
// RUNPATH, each routine looked up by its exported name at its first call, as
// relaylink's LibraryBinding does for the programs. Where the binding ends the
// program, this one throws a SessionError (LibraryMissing) and stays usable:
// the next call looks again.
//
// Besides the four routines it looks up the three that report on the line
// (LINEREPORT, DRAINCOM, READBYTEAT, seriallib/serialport.h). They are
// optional: a library without them gives nothing, and the caller works as
// it did without them.

#include "relaylink/serial_line.h"
#include "seriallib/serialport.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pybench {

class LibraryLine final : public relaylink::SerialLine {
public:
    explicit LibraryLine(std::string bareName);
    // Closes the port when one is open; the library stays loaded (it is the
    // process's for good, as in the programs).
    ~LibraryLine() override;
    LibraryLine(const LibraryLine&) = delete;
    LibraryLine& operator=(const LibraryLine&) = delete;

    int OPENCOM(const char* modeText) override;
    void CLOSECOM() override;
    void SENDBYTE(int value) override;
    int READBYTE() override;

    // SENDBYTE with its own result: 0 when the byte was taken, -1 when it goes
    // nowhere (no port, line hung up, burst dropped).
    int sendByte(int value);
    bool portOpen() const { return m_portOpen; }

    // The line's report; nothing without LINEREPORT or without an open port.
    std::optional<SerialLineReport> lineReport();
    // DRAINCOM's result (0 drained, 1 time ran out, -1 no port or line down);
    // nothing without the routine.
    std::optional<int> drain(int timeoutMs);
    // READBYTEAT's byte (or -1) with the time it was taken from the driver;
    // nothing without the routine.
    std::optional<int> readByteAt(int waitMs, std::int64_t* receivedNs);

    const std::string& bareName() const { return m_bareName; }

private:
    void* handle();
    void* required(const char* routine, void*& slot);
    void* optional(const char* routine, void*& slot, bool& looked);

    std::string m_bareName;
    void* m_handle = nullptr;
    void* m_open = nullptr;
    void* m_close = nullptr;
    void* m_send = nullptr;
    void* m_read = nullptr;
    void* m_report = nullptr;
    void* m_drain = nullptr;
    void* m_readAt = nullptr;
    bool m_reportLooked = false;
    bool m_drainLooked = false;
    bool m_readAtLooked = false;
    bool m_portOpen = false;
};

} // namespace pybench
