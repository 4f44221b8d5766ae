/* A stand-in for the serial library that times the program's SENDBYTE calls
 * for the benchmarks: every routine is passed on to the real library (the
 * file RELAYBENCH_BENCH_REAL_LIBRARY names); SENDBYTE's byte, and when the call
 * began and returned, go to the file RELAYBENCH_BENCH_CALL_TIMES, mapped into
 * memory so that recording costs two clock reads and a store. The layout is
 * call_timing.h's. */

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

/* Only ever handed on by pointer, so an incomplete type is enough. */
struct LineReport; /* passed on untouched */

/* Must keep the same field layout as call_timing.h, since readCallRecords reads these structs as
   raw bytes. */
struct CallRecord {
    int64_t beganNs;
    int64_t returnedNs;
    int32_t value;
    int32_t reserved;
};

struct CallFileHeader {
    uint64_t magic;
    uint64_t capacity;
    uint64_t count;
};

/* Must match kMagic in call_timing.h, or the reader will treat the file as never set up. */
static const uint64_t kMagic = 0x53454e4442595445ull;
static const uint64_t kCapacity = 1u << 20;

/* pthread_once makes setUp run a single time even when the first calls come from several threads. */
static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static void* g_real;
static struct CallFileHeader* g_header;
static struct CallRecord* g_records;

static void setUp(void)
{
    const char* real = getenv("RELAYBENCH_BENCH_REAL_LIBRARY");
    /* When the variable is unset or dlopen fails, g_real stays NULL and every routine returns its
       failure value. */
    g_real = real ? dlopen(real, RTLD_NOW | RTLD_LOCAL) : NULL;
    if (!g_real)
        fprintf(stderr, "timing library: cannot load the real library %s\n",
                real ? real : "(unset)");
    const char* file = getenv("RELAYBENCH_BENCH_CALL_TIMES");
    if (!file || !*file)
        return;
    /* O_TRUNC clears an earlier run's records; ftruncate then sizes the file to the header plus
       kCapacity records. */
    const int fd = open(file, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const size_t size = sizeof(struct CallFileHeader) + kCapacity * sizeof(struct CallRecord);
    if (fd < 0 || ftruncate(fd, (off_t)size) != 0) {
        if (fd >= 0)
            close(fd);
        return;
    }
    void* map = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    /* The mapping stays valid after its descriptor is closed. */
    close(fd);
    if (map == MAP_FAILED)
        return;
    g_header = (struct CallFileHeader*)map;
    g_records = (struct CallRecord*)(g_header + 1);
    g_header->capacity = kCapacity;
    g_header->count = 0;
    /* The magic is stored last, with release order, so a reader that sees it also sees capacity
       and count already set. */
    __atomic_store_n(&g_header->magic, kMagic, __ATOMIC_RELEASE);
}

/* Every symbol lookup goes through pthread_once, so the first call of any routine loads the real
   library and sets up the file. */
static void* real(const char* name)
{
    pthread_once(&g_once, setUp);
    return g_real ? dlsym(g_real, name) : NULL;
}

static int64_t nowNs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* Each generated routine caches the real function in a function-local static on its first call.
   When the lookup fails it returns failed, for example -1 for READBYTE. */
#define PASS_ON(type, name, params, args, failed)                                                  \
    __attribute__((visibility("default"))) type name params                                        \
    {                                                                                              \
        static type(*fn) params;                                                                   \
        if (!fn)                                                                                   \
            fn = (type(*) params)real(#name);                                                      \
        return fn ? fn args : failed;                                                              \
    }

PASS_ON(int16_t, OPENCOM, (const char* modeText), (modeText), 0)
PASS_ON(int16_t, CLOSECOM, (void), (), 0)
PASS_ON(int16_t, READBYTE, (void), (), -1)
PASS_ON(int16_t, READBYTEAT, (int32_t waitMs, int64_t* receivedNs), (waitMs, receivedNs), -1)
PASS_ON(int16_t, DRAINCOM, (int32_t timeoutMs), (timeoutMs), -1)
PASS_ON(int16_t, LINEREPORT, (struct LineReport * report), (report), -1)

__attribute__((visibility("default"))) int16_t SENDBYTE(int16_t value)
{
    /* Written out by hand rather than through PASS_ON because it records. The real() call below
       also runs setUp, so g_header is set before it is tested. */
    static int16_t (*fn)(int16_t);
    if (!fn)
        fn = (int16_t(*)(int16_t))real("SENDBYTE");
    /* The clock reads wrap the real call, so a record's span includes the library's own sending
       time. */
    const int64_t began = nowNs();
    const int16_t r = fn ? fn(value) : -1;
    const int64_t returned = nowNs();
    if (g_header) {
        /* fetch_add gives each call its own slot. count goes on rising past kCapacity, so the
           reader can tell that records were lost while still reading only min(count, capacity) of
           them. */
        const uint64_t at = __atomic_fetch_add(&g_header->count, 1, __ATOMIC_RELAXED);
        if (at < kCapacity)
            g_records[at] = (struct CallRecord){began, returned, value, 0};
    }
    return r;
}
