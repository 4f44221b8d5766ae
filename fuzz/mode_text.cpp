// Fuzz target: the serial library's mode-text reading, through OPENCOM as a
// program calls it. Every COMn is pointed at a path that does not exist, so a
// well-formed text gets as far as a failed open and no device is ever touched;
// either way the result must be 0 and no port may be left open.
//
// The text is handed over in a heap block exactly one byte longer than the
// text, so AddressSanitizer sees any read past its terminating zero.

#include "fuzz/fuzz_check.h"
#include "seriallib/serialport.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    for (int n = 1; n <= 99; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "RELAYBENCH_COM%d", n);
        setenv(name, "/nonexistent/relaybench-fuzz/serial-port", 1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    FUZZ_CHECK(OPENCOM(text.get()) == 0);
    // Nothing is open, so nothing can be sent.
    FUZZ_CHECK(SENDBYTE(65) == -1);
    FUZZ_CHECK(CLOSECOM() == 0);
    return 0;
}
