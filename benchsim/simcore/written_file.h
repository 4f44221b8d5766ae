#pragma once
// A file a program writes where its user names it (pendrel-check's picture,
// benchsim's waveform dump), written so that neither a device nor another
// user's file is ever written to by mistake:
//   - "-" is standard output.
//   - Only a regular file, or a name that does not exist yet, is written. A
//     device (/dev/full, /dev/null), a folder, a FIFO or a socket is refused
//     with the reason, before anything is opened.
//   - A symbolic link is followed one step at a time. In a folder that
//     everybody may write to and that has the sticky bit (/tmp), a link that
//     belongs neither to us nor to the folder's owner is not followed:
//     another user could have put it there to point at a file of ours. That
//     is the kernel's protected_symlinks rule, kept whatever the system's
//     settings.
//   - The text goes to a temporary file beside the file it is for, which is
//     renamed into place only once all of it is written and on disk. A
//     failed write leaves the old file (or none) and no half file; the file
//     keeps its permissions (a new one gets those the umask allows), and a
//     link keeps pointing where it did.

#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace benchsim {

class WrittenFile {
public:
    // Checks name and opens the temporary file; nothing, with the reason in
    // reason, when name may not or cannot be written.
    static std::unique_ptr<WrittenFile> open(const std::string& name, std::string& reason);
    ~WrittenFile(); // not committed: the temporary file goes again
    WrittenFile(const WrittenFile&) = delete;
    WrittenFile& operator=(const WrittenFile&) = delete;

    std::ostream& stream();
    // All is written: puts it in place. Nothing when that worked, else the reason.
    std::optional<std::string> commit();
    // The file that gets the text (symbolic links followed); "-" for standard output.
    const std::string& target() const { return m_target; }

private:
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(int fd);
        int error() const { return m_error; }

    protected:
        int overflow(int c) override;
        int sync() override;
        std::streamsize xsputn(const char* data, std::streamsize n) override;

    private:
        bool drain();
        int m_fd;
        int m_error = 0;
        std::vector<char> m_space;
    };

    WrittenFile() = default;
    std::string m_target;
    std::string m_temporary;
    int m_fd = -1;
    std::unique_ptr<Buffer> m_buffer;
    std::unique_ptr<std::ostream> m_stream;
    bool m_committed = false;
};

// Where name leads for writing: the file that gets the text, with the rules
// above. Nothing when it may be written (target set), else the reason.
std::optional<std::string> writableTarget(const std::string& name, std::string& target);

} // namespace benchsim
