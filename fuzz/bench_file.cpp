// Fuzz target: the bench file reader on any text.
//
// A text that reads must give what the file's rules promise: names that are
// names, each relay and input named once, interlocks of two or more distinct
// relays, a safe state that keeps every interlock, and names that lead back
// to their relays and inputs. A text that does not read must say why, with
// the file's name in front.

#include "benchfile/bench_file.h"
#include "fuzz/fuzz_check.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

using benchfile::BenchFile;
using benchfile::BenchFileError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = BenchFile::parse(text, "fuzz.toml");
    if (const auto* error = std::get_if<BenchFileError>(&result)) {
        FUZZ_CHECK(!error->message.empty());
        FUZZ_CHECK(error->text().rfind("fuzz.toml", 0) == 0);
        return 0;
    }
    const BenchFile& bench = std::get<BenchFile>(result);
    std::set<benchfile::RelayRef> relays;
    for (const auto& r : bench.relays()) {
        FUZZ_CHECK(benchfile::isName(r.name));
        FUZZ_CHECK(relays.insert(r.relay).second);
        std::string error;
        FUZZ_CHECK(bench.relayOf(r.name, error) == r.relay);
    }
    std::set<int> inputs;
    for (const auto& i : bench.inputs()) {
        FUZZ_CHECK(benchfile::isName(i.name));
        FUZZ_CHECK(i.input >= 1 && i.input <= benchfile::kInputs);
        FUZZ_CHECK(inputs.insert(i.input).second);
        std::string error;
        FUZZ_CHECK(bench.inputOf(i.name, error) == i.input);
    }
    for (const auto& lock : bench.interlocks()) {
        FUZZ_CHECK(benchfile::isName(lock.name));
        FUZZ_CHECK(lock.members.size() >= 2);
        FUZZ_CHECK(std::set<benchfile::RelayRef>(lock.members.begin(), lock.members.end()).size()
                   == lock.members.size());
    }
    benchfile::CardStates safe;
    for (int c = 0; c < benchfile::kCards; ++c)
        safe[c] = bench.safeState()[c];
    FUZZ_CHECK(bench.check(safe, {true, true, true, true}).empty());
    return 0;
}
