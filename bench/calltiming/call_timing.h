#pragma once
// What the timing stand-in for the serial library (timing_library.c) records:
// each call of SENDBYTE the program made, with the byte and when the call
// began and returned on the monotonic clock. The stand-in is built as
// libTALVO.so in a folder of its own; a benchmark starts Pendrel with that
// folder first on LD_LIBRARY_PATH, RELAYBENCH_BENCH_REAL_LIBRARY naming the
// real library (which does all the work) and RELAYBENCH_BENCH_CALL_TIMES a
// file the records go to. The program itself carries nothing for this.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace calltiming {

struct CallRecord {
    std::int64_t beganNs;
    std::int64_t returnedNs;
    std::int32_t value;
    std::int32_t reserved;
};

struct CallFileHeader {
    std::uint64_t magic; // kMagic once the stand-in set the file up
    std::uint64_t capacity; // records the file holds
    std::uint64_t count; // records written (may pass capacity: the rest were lost)
};

inline constexpr std::uint64_t kMagic = 0x53454e4442595445ull; // "SENDBYTE"
inline constexpr std::uint64_t kCapacity = 1u << 20;

// The records in a file the stand-in wrote; none when it set up no file.
inline std::vector<CallRecord> readCallRecords(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    CallFileHeader header{};
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header) || header.magic != kMagic)
        return {};
    std::vector<CallRecord> records(std::min(header.count, header.capacity));
    in.read(reinterpret_cast<char*>(records.data()),
            static_cast<std::streamsize>(records.size() * sizeof(CallRecord)));
    records.resize(static_cast<std::size_t>(in.gcount()) / sizeof(CallRecord));
    return records;
}

// Calls that follow each other with less than gapNs between one's return and
// the next one's start: one handler's sending (a tick, a script step).
struct Burst {
    std::int64_t beganNs = 0;
    std::int64_t returnedNs = 0;
    std::int64_t longestCallNs = 0;
    std::vector<int> bytes;
    double spanMs() const { return static_cast<double>(returnedNs - beganNs) / 1e6; }
};

inline std::vector<Burst> burstsOf(const std::vector<CallRecord>& calls,
                                   std::int64_t gapNs = 500'000)
{
    std::vector<Burst> out;
    for (const CallRecord& c : calls) {
        if (out.empty() || c.beganNs - out.back().returnedNs >= gapNs) {
            out.emplace_back();
            out.back().beganNs = c.beganNs;
        }
        Burst& b = out.back();
        b.returnedNs = c.returnedNs;
        b.longestCallNs = std::max(b.longestCallNs, c.returnedNs - c.beganNs);
        b.bytes.push_back(c.value);
    }
    return out;
}

} // namespace calltiming
