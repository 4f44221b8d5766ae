// Runs a fuzz target once on every input file named on the command line (or
// found directly inside a named folder), without libFuzzer. The normal and the
// sanitizer builds use it to replay the seed corpus and every input that once
// broke something, so a fault found by fuzzing stays fixed with any compiler.
//
// A path that does not exist is passed over (a target without recorded faults
// has no regression folder); no input at all is an error, so a corpus that went
// missing is noticed.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

std::vector<std::filesystem::path> inputsOf(const std::filesystem::path& path)
{
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(path)) {
        for (const auto& entry : std::filesystem::directory_iterator(path))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
    } else if (std::filesystem::is_regular_file(path)) {
        files.push_back(path);
    }
    return files;
}

} // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto& file : inputsOf(argv[i])) {
            std::ifstream in(file, std::ios::binary);
            const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
            std::printf("input %s (%zu bytes)\n", file.c_str(), bytes.size());
            std::fflush(stdout);
            // As libFuzzer does: a heap block of exactly the input's size (so
            // AddressSanitizer sees a read past its end), never a null pointer.
            const std::unique_ptr<std::uint8_t[]> data(new std::uint8_t[bytes.size()]);
            std::copy(bytes.begin(), bytes.end(), data.get());
            LLVMFuzzerTestOneInput(data.get(), bytes.size());
            ++count;
        }
    }
    if (count == 0) {
        std::fprintf(stderr, "no input files found\n");
        return 1;
    }
    std::printf("%zu inputs, every property held\n", count);
    return 0;
}
