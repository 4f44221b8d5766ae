#pragma once
// A pseudo-terminal pair for tests of the serial library: the library opens the
// slave by its path (through RELAYBENCH_COMn), the test plays the device on the
// master. The slave is held open in raw mode so the master never sees a hang-up
// while the library has the port closed.

#include <cstddef>
#include <string>
#include <termios.h>
#include <vector>

namespace relaybench::testing {

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    const std::string& slavePath() const { return m_slavePath; }
    int masterFd() const { return m_master; }

    // Writes bytes to the program's side.
    void write(const std::vector<int>& bytes);
    // Bytes the program sent, waiting up to timeoutMs for the first and
    // collecting until the line has been quiet for quietMs.
    std::vector<int> read(int timeoutMs = 2000, int quietMs = 50);
    // The slave's settings as the program left them.
    termios settings() const;
    // Closes the master: the program's line hangs up.
    void hangUp();
    // Fills the line from the program's side until the kernel takes no more, as
    // a device that stopped reading leaves it; gives the number of filler bytes,
    // which read() returns first.
    std::size_t stall(unsigned char filler = 0x55);
    // The slave's exclusive mode (TIOCEXCL), as seen and set by another program.
    bool exclusive() const;
    void setExclusive(bool on);
    // Whether some program holds the slave's flock: a lock of our own on a
    // fresh open of it fails (it never waits).
    bool locked() const;

private:
    int m_master = -1;
    int m_heldSlave = -1;
    std::string m_slavePath;
};

} // namespace relaybench::testing
