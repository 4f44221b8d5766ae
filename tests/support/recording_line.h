#pragma once
// A serial line for tests: it records every library call in order, behaves like
// our library (one port at a time; a failed open leaves none open; nothing is
// sent or read while none is open), and gives READBYTE the bytes a test queues.
//
// The journal has one entry per call: "OPENCOM COM1:9600,N,8,2", "CLOSECOM",
// "SENDBYTE 27", "READBYTE". A test that records message boxes calls note()
// with e.g. "MSG COM2 Error", so calls and messages can be checked in one order.

#include "relaylink/serial_line.h"

#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace relaybench::testing {

class RecordingLine : public relaylink::SerialLine {
public:
    int OPENCOM(const char* modeText) override;
    void CLOSECOM() override;
    void SENDBYTE(int value) override;
    int READBYTE() override;

    // Ports ("COM1" .. "COM4") whose OPENCOM gives 0. All others open.
    std::set<std::string> failingPorts;
    // Bytes READBYTE gives, oldest first; -1 once empty.
    std::deque<int> incoming;
    // Called after each SENDBYTE with the byte, e.g. to queue a module's answer.
    std::function<void(int)> onSend;

    void note(const std::string& entry) { m_journal.push_back(entry); }
    const std::vector<std::string>& journal() const { return m_journal; }
    void clearJournal() { m_journal.clear(); }
    // Only the bytes that SENDBYTE passed on while a port was open.
    const std::vector<int>& sentBytes() const { return m_sent; }
    void clearSent() { m_sent.clear(); }
    // The open port's name ("COM2"), empty when none is open.
    const std::string& openPort() const { return m_open; }

private:
    std::vector<std::string> m_journal;
    std::vector<int> m_sent;
    std::string m_open;
};

} // namespace relaybench::testing
