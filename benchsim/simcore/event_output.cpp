#include "event_output.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace benchsim {

EventOutput::EventOutput(std::FILE* out, bool quiet, const std::string& recordPath) : m_out(out), m_quiet(quiet)
{
    if (!recordPath.empty()) {
        m_record = std::fopen(recordPath.c_str(), "w");
        if (!m_record)
            throw std::runtime_error("--record " + recordPath + ": " + std::strerror(errno));
        put(m_record, kCsvHeader);
    }
}

EventOutput::~EventOutput()
{
    if (m_record)
        std::fclose(m_record);
}

void EventOutput::put(std::FILE* file, const std::string& text)
{
    std::fputs(text.c_str(), file);
    std::fputc('\n', file);
    std::fflush(file);
    std::clearerr(file);
}

void EventOutput::startLine(const std::string& text)
{
    put(m_out, text);
}

void EventOutput::operator()(const SimEvent& event)
{
    if (!m_quiet)
        put(m_out, formatEventLine(event));
    if (m_record)
        put(m_record, formatEventCsv(event));
}

} // namespace benchsim
