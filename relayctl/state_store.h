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
// Names: a line is known by its keys (line_keys.h: one for a device, one per
// address of a network line). Each key has its files, line-HHHHHHHHHHHHHHHH.state
// and .lock, H the 64-bit FNV-1a hash of the key in hex: no text from outside
// ever becomes part of a path. The state file repeats the key, so two keys of
// one hash never read each other's state.
//
// The state file:
//     relayctl-state 2
//     line <key with \ and line ends escaped>
//     boot <the kernel's boot id>
//     written <CLOCK_BOOTTIME nanoseconds of the write>
//     card 1 <0..255 or unknown>
//     ... card 2, 3, 4
// Anything else (another magic or version, a missing or extra line, a number
// out of range, a file larger than 8 KiB, not a regular file, not ours, a
// different key, a file of an earlier boot) reads as all four cards unknown.
// The boot id makes a state file that outlived a reboot (the /tmp fallback on
// a disk) unknown, as the cards may have been reset meanwhile.
//
// A line of several keys: a call writes every key's file with one time, and
// reads the newest valid one; a file that is there but not valid makes the
// whole line unknown. So a call on one address of a host name and a call on
// the name see each other's state, whichever came last.
//
// Writing goes to line-H.tmp (created anew, O_EXCL, no symlink followed),
// then is renamed over the state file, so a reader sees the old file or the
// new one, never half of one. Only the holder of the lock writes. There is no
// fsync: a file torn by a crash of the machine is of an earlier boot, unknown
// either way, and on a disk-backed /tmp an fsync costs milliseconds a call.
//
// The lock is flock(LOCK_EX) on each key's .lock file, which is never
// replaced, taken in the order of the keys (so two calls never each hold a
// lock the other waits for): a call waits for them, however long the holder
// takes (a `run` holds them for the whole run), and holds them across open,
// send, close and write, so calls on one line never meet at the device (the
// serial library would refuse the second) and never lose each other's change.

#include "relayctl/command_line.h"
#include "relayctl/relay_plan.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace relayctl {

std::uint64_t fnv1a64(const std::string& text);
// "line-" + 16 hex digits.
std::string fileStem(const std::string& key);

// What a valid state file records.
struct StateRecord {
    CardStates cards;
    long long writtenNs = 0; // CLOCK_BOOTTIME of the write
    friend bool operator==(const StateRecord&, const StateRecord&) = default;
};

std::string formatState(const std::string& key, const std::string& bootId,
                        const StateRecord& record);
// What the text records for key in boot bootId; nothing when the text is not
// a valid state file of that key and boot.
std::optional<StateRecord> parseState(const std::string& text, const std::string& key,
                                      const std::string& bootId);

// The kernel's boot id (/proc/sys/kernel/random/boot_id), "unknown" when it
// cannot be read.
std::string currentBootId();

// The state folder, created when missing; nothing (with the reason) when it
// cannot be made or is not safe to use.
std::optional<std::string> stateDirectory(std::string& error);

class StateStore {
public:
    // The state of the line with the given keys (each once; the order does
    // not matter), kept in directory.
    StateStore(std::string directory, std::vector<std::string> keys,
               std::string bootId = currentBootId());
    // A line of one key.
    StateStore(std::string directory, std::string key, std::string bootId = currentBootId());
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    // Waits for the line's locks; false (with the reason, and none held) when
    // a lock file cannot be opened or is not ours.
    bool lock(std::string& error);
    // Takes the line's lock only if no one holds it: true when taken; false
    // when another holds it (error stays empty) or when the lock file cannot
    // be used (error says why). For a caller that waits in its own way.
    bool tryLock(std::string& error);
    void unlock();

    // The recorded cards: the newest valid file's; all unknown when there is
    // none, or when a file is there but not valid.
    CardStates read() const;
    // Why the last read found no valid state (empty when it did, or when
    // there was simply no file).
    const std::string& readNote() const { return m_readNote; }
    // Replaces every file of the line atomically, all with one time; false
    // with the reason (files already replaced keep the new state, which the
    // next read finds as the newest).
    bool write(const CardStates& cards, std::string& error);

    // The state file of the first key (in key order).
    const std::string& statePath() const { return m_files.front().statePath; }
    const std::vector<std::string>& keys() const { return m_keys; }

private:
    struct File {
        std::string key;
        std::string statePath;
        std::string lockPath;
        std::string tempPath;
        int lockFd = -1;
    };
    // The file's record; nothing with a note when it is there but not valid,
    // nothing without one when it is not there.
    std::optional<StateRecord> readFile(const File& file, std::string& note) const;
    bool writeFile(const File& file, const StateRecord& record, std::string& error);

    std::string m_directory;
    std::vector<std::string> m_keys;
    std::string m_bootId;
    std::vector<File> m_files;
    mutable std::string m_readNote;
};

} // namespace relayctl
