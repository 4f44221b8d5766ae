#pragma once
// The switching script file as the run reads it: opened by name, read item by
// item from its start (script_reader.h), closed, opened again for "Endl".
//
// The file is read through a buffer of kBufferBytes, so a run holds at most
// that plus one item in memory whatever the file's size. It is opened
// non-blocking, so a FIFO or device in the script's place can never make a
// read wait: data that is not there yet reads as the end of the file. A
// directory does not open ("Is a directory"). A read error (EIO on a network
// file that went away) also reads as the end of the file; readFailed() says so.

#include "relaypanel/core/script_reader.h"

#include <memory>
#include <optional>
#include <string>

namespace relaypanel {

class ScriptFile {
public:
    static constexpr std::size_t kBufferBytes = 64 * 1024;

    ScriptFile();
    ~ScriptFile();
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;

    // Opens path for reading from its start, closing any file open before.
    // Nothing when it opened; else the system's reason (strerror text), and
    // no file is open then.
    std::optional<std::string> open(const std::string& path);
    // Releases the file; does nothing when none is open.
    void close();
    bool isOpen() const { return m_fd >= 0; }

    // The next item; nothing at the end of the file, after a read error, or
    // when no file is open.
    std::optional<ScriptItemText> next();
    bool readFailed() const;
    // True when the file ended at an item longer than the reader takes
    // (ScriptReader::kMaxItemSpanBytes); the run ends there as at the end.
    bool overlong() const { return m_reader && m_reader->overlong(); }

private:
    class Buffer;
    int m_fd = -1;
    std::unique_ptr<Buffer> m_buffer;
    std::unique_ptr<ScriptReader> m_reader;
};

} // namespace relaypanel
