/*
 * Each call is journaled first, whether or not a port is open; only then does the open port decide
 * whether bytes are kept or handed out.
 */
#include "tests/support/recording_line.h"

namespace relaybench::testing {

int RecordingLine::OPENCOM(const char* modeText)
{
    const std::string mode = modeText ? modeText : "";
    m_journal.push_back("OPENCOM " + mode);
    m_open.clear();
    // The port is the text before the first colon: "COM2:9600,N,8,2" gives "COM2", and text
    // without a colon is taken whole.
    const std::string port = mode.substr(0, mode.find(':'));
    if (failingPorts.count(port))
        return 0;
    m_open = port;
    return 1;
}

void RecordingLine::CLOSECOM()
{
    m_journal.push_back("CLOSECOM");
    m_open.clear();
}

void RecordingLine::SENDBYTE(int value)
{
    m_journal.push_back("SENDBYTE " + std::to_string(value));
    if (m_open.empty())
        return;
    m_sent.push_back(value);
    if (onSend)
        onSend(value);
}

int RecordingLine::READBYTE()
{
    m_journal.push_back("READBYTE");
    if (m_open.empty() || incoming.empty())
        return -1;
    const int b = incoming.front();
    incoming.pop_front();
    return b;
}

} // namespace relaybench::testing
