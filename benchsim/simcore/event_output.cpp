/*
 * Sends each event as a text line to standard output, unless quiet, and as a CSV row to the record
 * file when one was named. Start-up lines ignore quiet. When the channel refuses a line, putOut
 * counts it, and the next line that fits carries a "dropped <n>" line ahead of it.
 */
#include "benchsim/simcore/event_output.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace benchsim {

namespace {

// How long the last lines may wait for the reader at exit.
constexpr int kFinishMs = 500;

// Each row is flushed at once. clearerr drops a write error so that later rows are still tried.
void putRecord(std::FILE* file, const std::string& text)
{
    std::fputs(text.c_str(), file);
    std::fputc('\n', file);
    std::fflush(file);
    std::clearerr(file);
}

} // namespace

EventOutput::EventOutput(int outFd, bool quiet, const std::string& recordPath)
    : m_out(outFd)
    , m_quiet(quiet)
{
    if (!recordPath.empty()) {
        m_record = std::fopen(recordPath.c_str(), "w");
        if (!m_record)
            throw std::runtime_error("--record " + recordPath + ": " + std::strerror(errno));
        putRecord(m_record, kCsvHeader);
    }
}

EventOutput::~EventOutput()
{
    m_out.finish(kFinishMs);
    if (m_record)
        std::fclose(m_record);
}

void EventOutput::startLine(const std::string& text)
{
    m_out.put(text + '\n');
}

void EventOutput::putOut(const std::string& line, TimeNs t)
{
    // The notice and the line go in one put, so both fit or both are refused; a refused pair keeps
    // m_dropped and adds this line to it.
    std::string text;
    if (m_dropped > 0)
        text = formatEventLine(SimEvent{t, 1, "dropped", {std::to_string(m_dropped)}}) + '\n';
    text += line + '\n';
    if (m_out.put(text)) {
        m_dropped = 0;
        return;
    }
    ++m_dropped;
    ++m_droppedTotal;
}

void EventOutput::operator()(const SimEvent& event)
{
    if (!m_quiet)
        putOut(formatEventLine(event), event.time);
    if (m_record)
        putRecord(m_record, formatEventCsv(event));
}

} // namespace benchsim
