#pragma once
// benchsim's standard output as the simulation sees it: whole lines go in and
// never make it wait for the reader.
//
// How it works: a pipe, terminal or other device is opened again through
// /proc/self/fd as a description of our own, non-blocking, so the shared one
// (which the shell may use after us) keeps its flags. Lines the reader has not
// taken wait here, up to kMaxPending bytes; a line that does not fit any more
// is dropped whole and counted. Lines go out in writes of whole lines of at
// most PIPE_BUF bytes, which a pipe takes all or nothing, so a reader never
// sees half a line, not even when benchsim ends with lines still waiting. The
// event loop watches fd() for writing while wantsWrite() and calls writable().
// A regular file is written straight away: it never keeps a writer waiting.
// Where the descriptor cannot be opened again (no /proc), it is written only
// when poll() says it takes more, at most PIPE_BUF bytes at a time.

#include <cstddef>
#include <string>

namespace benchsim {

class OutputChannel {
public:
    static constexpr std::size_t kMaxPending = 65536;

    explicit OutputChannel(int fd);
    ~OutputChannel();
    OutputChannel(const OutputChannel&) = delete;
    OutputChannel& operator=(const OutputChannel&) = delete;

    // The descriptor written to.
    int fd() const { return m_fd; }
    // Queues text (whole lines) and writes what the reader takes now. False
    // when it did not fit and was dropped.
    bool put(const std::string& text);
    // Whether text of this size would be taken now.
    bool fits(std::size_t size) const { return m_pending.size() + size <= kMaxPending; }
    bool wantsWrite() const { return !m_pending.empty(); }
    // The reader can take more: writes what it takes.
    void writable();
    // Gives the reader up to waitMs to take what is still waiting (at exit).
    void finish(int waitMs);

private:
    bool m_socket = false;
    bool m_gated = false; // blocking descriptor: write only what poll() says fits
    int m_fd;
    int m_ownFd = -1; // our non-blocking description, when there is one
    bool m_gone = false; // the reader went away: nothing more is written
    std::string m_pending;
};

} // namespace benchsim
