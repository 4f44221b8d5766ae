#pragma once
// The serial line of a running program: our serial port library, loaded by its
// bare name ("TALVO" -> libTALVO.so, found through the program's RUNPATH or the
// usual library path) at the first call of any routine. Each routine is looked
// up by its exported name at its own first call, so a program that never reads
// never looks READBYTE up.
//
// A missing library or routine is not something a program can work around. At
// the first call that finds one missing, the binding
//   1. writes one line to standard error naming the library file (and the routine),
//      odd bytes shown as \xNN (shown_text.h); the handler gets the same text,
//   2. closes the port with the library's CLOSECOM when a port is open and that
//      routine is there, so the device gets its own settings back,
//   3. lets the program show the reason (its missing handler, a message box),
//   4. ends the process with exit status kExitLibraryMissing.
// From step 1 on, every call (a timer tick while the box is up, a window's unload)
// returns at once without touching the library or reporting again: OPENCOM and
// READBYTE give 0 and -1.

#include "relaylink/serial_line.h"
#include "seriallib/serialport.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace relaylink {

inline constexpr int kExitLibraryMissing = 3;

// "TALVO" -> "libTALVO.so".
std::string libraryFileName(std::string_view bareName);

class LibraryBinding final : public SerialLine {
public:
    // Given the one-line reason; may show it. The process ends when it returns.
    // Calls on the binding made meanwhile do nothing.
    using MissingHandler = std::function<void(const std::string& reason)>;

    explicit LibraryBinding(std::string bareName);
    LibraryBinding(const LibraryBinding&) = delete;
    LibraryBinding& operator=(const LibraryBinding&) = delete;

    void setMissingHandler(MissingHandler handler);

    int OPENCOM(const char* modeText) override;
    void CLOSECOM() override;
    void SENDBYTE(int value) override;
    int READBYTE() override;

    // Routines beyond the four, for the command-line tools: looked up by name
    // like the four, but a library without them (or no library loaded yet) is
    // no failure: they give nullopt, and the caller does what it did before
    // they existed. Their results are the library's own.
    std::optional<int> DRAINCOM(int timeoutMs);
    std::optional<SerialLineReport> LINEREPORT();

private:
    void* symbol(const char* routineName);
    void* optionalSymbol(const char* routineName, void*& cache);
    [[noreturn]] void fail(const std::string& why);
    void closeBeforeExit();

    std::string m_bareName;
    MissingHandler m_onMissing;
    void* m_handle = nullptr;
    void* m_open = nullptr;
    void* m_close = nullptr;
    void* m_send = nullptr;
    void* m_read = nullptr;
    void* m_drain = nullptr;
    void* m_report = nullptr;
    // True after an OPENCOM that gave non-zero, until the next CLOSECOM.
    bool m_portOpen = false;
    // Set at the first missing library or routine; nothing is called after it.
    bool m_failed = false;
};

} // namespace relaylink
