// Fuzz target: benchsim --decode and --vcd on any bytes as a trace.
//
// Checked for every input: the text telling and the waveform dump end (no
// crash, no hang, no sanitizer report); the text is the same however the
// bytes are cut into chunks; it stays within a bound of the input's size;
// and the dump is well formed: every change names a declared signal, with a
// value 0, 1 or x, and its times never go back.

#include "benchsim/simcore/trace_decoder.h"
#include "benchsim/simcore/vcd_writer.h"
#include "fuzz/fuzz_check.h"

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace {

// A TraceRead over bytes, in chunks of at most `chunk`.
benchsim::TraceRead chunks(std::string_view bytes, std::size_t chunk)
{
    return [bytes, chunk, at = std::size_t{0}](char* buffer, std::size_t n) mutable -> long {
        const std::size_t k = std::min({n, chunk, bytes.size() - at});
        bytes.copy(buffer, k, at);
        at += k;
        return static_cast<long>(k);
    };
}

std::string told(std::string_view bytes, std::size_t chunk)
{
    std::ostringstream out, errors;
    const int status = benchsim::decodeTrace(chunks(bytes, chunk), "fuzz", out, errors);
    FUZZ_CHECK(status == 0 || status == 1);
    FUZZ_CHECK(status == 0 || !errors.str().empty());
    return out.str() + "|" + errors.str();
}

void checkDump(const std::string& dump)
{
    std::istringstream in(dump);
    std::set<std::string> ids;
    std::string word;
    bool changes = false;
    long now = -1;
    while (in >> word) {
        if (!changes) {
            if (word == "$var") {
                std::string type, width, id, name, end;
                in >> type >> width >> id >> name >> end;
                FUZZ_CHECK(width == "1" && end == "$end");
                FUZZ_CHECK(ids.insert(id).second);
            } else if (word == "$enddefinitions") {
                changes = true;
            }
            continue;
        }
        if (word == "$dumpvars" || word == "$end" || word == "$enddefinitions")
            continue;
        if (word[0] == '#') {
            const long t = std::stol(word.substr(1));
            FUZZ_CHECK(t >= now);
            now = t;
            continue;
        }
        FUZZ_CHECK(word[0] == '0' || word[0] == '1' || word[0] == 'x');
        FUZZ_CHECK(ids.count(word.substr(1)) == 1);
    }
    FUZZ_CHECK(changes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string whole = told(bytes, size + 1);
    FUZZ_CHECK(whole == told(bytes, 1 + (size > 0 ? data[0] % 7 : 0)));
    // Every line of input tells a few lines of bounded length at most; the
    // end tells at most one line per port.
    FUZZ_CHECK(whole.size() <= 8 * size + 100 * 400);

    const benchsim::TraceScan scan = benchsim::scanTrace(chunks(bytes, size + 1));
    std::ostringstream dump;
    benchsim::VcdWriter writer(dump, scan);
    benchsim::readTrace(chunks(bytes, size + 1),
                        [&writer](const benchsim::LineHappening& h) { writer.take(h); });
    writer.finish();
    checkDump(dump.str());
    return 0;
}
