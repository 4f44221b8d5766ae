#pragma once
// The relay bytes relayctl last sent to the cards of one line, kept between
// calls in a small file per line, and the lock that puts the calls on one line
// in a row.
//
// Where: $XDG_RUNTIME_DIR/relaybench/ when XDG_RUNTIME_DIR names an absolute
// directory of ours, else /tmp/relaybench-UID/. The folder is created 0700 and
// used only when it is a real directory (no symlink), owned by us and closed
// to group and others; otherwise relayctl refuses to keep state there.
//
// Names: a line is known by its key, "device:" + the device's real path (COMn
// first resolved through RELAYBENCH_COMn or /dev/ttyS(n-1), as the library
// does; symlinks followed, so two names of one device share one state) or
// "url:" + the URL as given. The files are line-HHHHHHHHHHHHHHHH.state and
// .lock, H the 64-bit FNV-1a hash of the key in hex: no text from outside
// ever becomes part of a path. The state file repeats the key, so two keys of
// one hash never read each other's state.
//
// The state file:
//     relayctl-state 1
//     line <key with \ and line ends escaped>
//     boot <the kernel's boot id>
//     card 1 <0..255 or unknown>
//     ... card 2, 3, 4
// Anything else (another magic or version, a missing or extra line, a number
// out of range, a file larger than 8 KiB, not a regular file, not ours, a
// different key, a file of an earlier boot) reads as all four cards unknown.
// The boot id makes a state file that outlived a reboot (the /tmp fallback on
// a disk) unknown, as the cards may have been reset meanwhile.
//
// Writing goes to line-H.tmp (created anew, O_EXCL, no symlink followed),
// then is renamed over the state file, so a reader sees the old file or the
// new one, never half of one. Only the holder of the lock writes. There is no
// fsync: a file torn by a crash of the machine is of an earlier boot, unknown
// either way, and on a disk-backed /tmp an fsync costs milliseconds a call.
//
// The lock is flock(LOCK_EX) on the .lock file, which is never replaced: a
// call waits for it, however long the holder takes (a `run` holds it for the
// whole run), and holds it across open, send, close and write, so calls on
// one line never meet at the device (the serial library would refuse the
// second) and never lose each other's change.

#include "relayctl/command_line.h"
#include "relayctl/relay_plan.h"

#include <cstdint>
#include <optional>
#include <string>

namespace relayctl {

// The key of a line. A COMn is resolved through getenv as the library does.
std::string lineKey(const PortName& port);

std::uint64_t fnv1a64(const std::string& text);
// "line-" + 16 hex digits.
std::string fileStem(const std::string& key);

std::string formatState(const std::string& key, const std::string& bootId, const CardStates& cards);
// The cards the text records for key in boot bootId; nothing when the text is
// not a valid state file of that key and boot.
std::optional<CardStates> parseState(const std::string& text, const std::string& key,
                                     const std::string& bootId);

// The kernel's boot id (/proc/sys/kernel/random/boot_id), "unknown" when it
// cannot be read.
std::string currentBootId();

// The state folder, created when missing; nothing (with the reason) when it
// cannot be made or is not safe to use.
std::optional<std::string> stateDirectory(std::string& error);

class StateStore {
public:
    StateStore(std::string directory, std::string key, std::string bootId = currentBootId());
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    // Waits for the line's lock; false (with the reason) when the lock file
    // cannot be opened or is not ours.
    bool lock(std::string& error);
    // Takes the line's lock only if no one holds it: true when taken; false
    // when another holds it (error stays empty) or when the lock file cannot
    // be used (error says why). For a caller that waits in its own way.
    bool tryLock(std::string& error);
    void unlock();

    // The recorded cards; all unknown when there is no valid file.
    CardStates read() const;
    // Why the last read found no valid state (empty when it did, or when
    // there was simply no file).
    const std::string& readNote() const { return m_readNote; }
    // Replaces the file atomically; false with the reason.
    bool write(const CardStates& cards, std::string& error);

    const std::string& statePath() const { return m_statePath; }

private:
    std::string m_directory;
    std::string m_key;
    std::string m_bootId;
    std::string m_statePath;
    std::string m_lockPath;
    std::string m_tempPath;
    int m_lockFd = -1;
    mutable std::string m_readNote;
};

} // namespace relayctl
