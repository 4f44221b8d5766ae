#pragma once
// Benchmarks print their results as FIGURE lines that scripts/run-bench.sh
// gathers into one table: name, value, unit and the goal it is read against.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace benchfig {

inline void printFigure(const std::string& name, double value, const std::string& unit,
                        const std::string& goal = "-")
{
    std::printf("FIGURE\t%s\t%.4g\t%s\t%s\n", name.c_str(), value, unit.c_str(), goal.c_str());
    std::fflush(stdout);
}

// Value at quantile q (0..1) of the samples, nearest-rank.
inline double quantile(std::vector<double> samples, double q)
{
    if (samples.empty())
        return 0.0;
    std::sort(samples.begin(), samples.end());
    auto rank = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(rank, samples.size() - 1)];
}

} // namespace benchfig
