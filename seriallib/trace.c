/* The trace of a line; see trace.h for the format. */
#define _GNU_SOURCE
#include "seriallib/trace.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum {
    kBufferBytes = 256 * 1024, /* events waiting for the writer: about 4000 bytes' worth */
    kBatchMs = 50, /* the thread gathers events this long before it writes */
    kLineMax = 4096 + 256
};

static struct {
    pthread_mutex_t lock;
    pthread_cond_t wake;
    int fd; /* -1 while no trace is open; read without the lock by traceOn */
    char* name;
    char* failedName; /* the last name that could not be opened: reported once */
    char* buffer; /* events not yet written: buffer[0, used) */
    char* spare;
    size_t used;
    unsigned long lost;
    pthread_t thread;
    int running;
    int stop;
} g_trace = {
    PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, -1, NULL, NULL, NULL, NULL, 0, 0, 0, 0, 0};

int traceOn(void)
{
    return __atomic_load_n(&g_trace.fd, __ATOMIC_ACQUIRE) >= 0;
}

void traceEscape(const char* text, char* out, size_t size)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t n = 0;
    for (const unsigned char* p = (const unsigned char*)text; *p && n + 4 <= size; ++p) {
        if (*p <= ' ' || *p >= 127 || *p == '%') {
            out[n++] = '%';
            out[n++] = hex[*p >> 4];
            out[n++] = hex[*p & 15];
        } else {
            out[n++] = (char)*p;
        }
    }
    if (size > 0)
        out[n < size ? n : size - 1] = '\0';
}

static void writeAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return; /* a full disk: the trace is lost, the line goes on */
        data += w;
        n -= (size_t)w;
    }
}

static struct timespec deadlineIn(long ms)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_nsec += ms * 1000000L;
    t.tv_sec += t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
}

static void* traceThread(void* unused)
{
    (void)unused;
    pthread_mutex_lock(&g_trace.lock);
    for (;;) {
        while (g_trace.used == 0 && !g_trace.stop)
            pthread_cond_wait(&g_trace.wake, &g_trace.lock);
        if (!g_trace.stop) {
            /* Gather a little: one write per batch, not per event. */
            const struct timespec until = deadlineIn(kBatchMs);
            while (!g_trace.stop
                   && pthread_cond_timedwait(&g_trace.wake, &g_trace.lock, &until) != ETIMEDOUT) { }
        }
        char* full = g_trace.buffer;
        const size_t n = g_trace.used;
        g_trace.buffer = g_trace.spare;
        g_trace.spare = full;
        g_trace.used = 0;
        const int fd = g_trace.fd;
        const int stopping = g_trace.stop;
        pthread_mutex_unlock(&g_trace.lock);
        writeAll(fd, full, n);
        pthread_mutex_lock(&g_trace.lock);
        if (stopping && g_trace.used == 0)
            break;
    }
    pthread_mutex_unlock(&g_trace.lock);
    return NULL;
}

/* Called with the lock held. */
static void appendLocked(const char* line, size_t n)
{
    if (g_trace.lost > 0) {
        char note[96];
        const int k = snprintf(note, sizeof note, "# lost %lu events\n", g_trace.lost);
        if (g_trace.used + (size_t)k + n > kBufferBytes) {
            ++g_trace.lost;
            return;
        }
        memcpy(g_trace.buffer + g_trace.used, note, (size_t)k);
        g_trace.used += (size_t)k;
        g_trace.lost = 0;
    }
    if (g_trace.used + n > kBufferBytes) {
        ++g_trace.lost;
        return;
    }
    const int wasEmpty = g_trace.used == 0;
    memcpy(g_trace.buffer + g_trace.used, line, n);
    g_trace.used += n;
    if (wasEmpty)
        pthread_cond_signal(&g_trace.wake);
}

static void append(const char* line, size_t n)
{
    pthread_mutex_lock(&g_trace.lock);
    if (g_trace.fd >= 0)
        appendLocked(line, n);
    pthread_mutex_unlock(&g_trace.lock);
}

/* "WALL MONO COMn " at the start of line; gives its length. */
static int stamp(char* line, size_t size, int port)
{
    struct timespec wall, mono;
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    /* The date and time of day change once a second: kept per thread. */
    static __thread time_t dateSecond = -1;
    static __thread char date[32];
    if (wall.tv_sec != dateSecond) {
        struct tm utc;
        gmtime_r(&wall.tv_sec, &utc);
        strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
        dateSecond = wall.tv_sec;
    }
    return snprintf(line, size, "%s.%06ldZ %lld.%06ld COM%d ", date, wall.tv_nsec / 1000,
                    (long long)mono.tv_sec, mono.tv_nsec / 1000, port);
}

static void finishLine(char* line, int n)
{
    if (n < 0)
        return;
    if ((size_t)n > kLineMax - 2)
        n = kLineMax - 2;
    line[n++] = '\n';
    append(line, (size_t)n);
}

void traceEvent(int port, const char* event, const char* text)
{
    if (!traceOn())
        return;
    char line[kLineMax];
    int n = stamp(line, sizeof line, port);
    n += snprintf(line + n, sizeof line - (size_t)n, text ? "%s %s" : "%s", event, text);
    /* Free text stays on its line. */
    for (char* p = line; p < line + n && p < line + sizeof line; ++p)
        if (*p == '\n' || *p == '\r')
            *p = ' ';
    finishLine(line, n);
}

void traceNamed(int port, const char* event, const char* name, const char* rest)
{
    if (!traceOn())
        return;
    char escaped[1024];
    traceEscape(name ? name : "", escaped, sizeof escaped);
    if (!escaped[0])
        strcpy(escaped, "-");
    char text[2048];
    snprintf(text, sizeof text, "%s %s", escaped, rest ? rest : "");
    traceEvent(port, event, text);
}

void traceByte(int port, const char* event, unsigned char byte)
{
    if (!traceOn())
        return;
    char line[128];
    int n = stamp(line, sizeof line, port);
    n += snprintf(line + n, sizeof line - (size_t)n, "%s %02x", event, byte);
    finishLine(line, n);
}

void traceStop(void)
{
    pthread_mutex_lock(&g_trace.lock);
    const int running = g_trace.running;
    g_trace.stop = 1;
    pthread_cond_signal(&g_trace.wake);
    pthread_mutex_unlock(&g_trace.lock);
    if (running)
        pthread_join(g_trace.thread, NULL);
    pthread_mutex_lock(&g_trace.lock);
    if (g_trace.fd >= 0)
        close(g_trace.fd);
    __atomic_store_n(&g_trace.fd, -1, __ATOMIC_RELEASE);
    free(g_trace.name);
    free(g_trace.buffer);
    free(g_trace.spare);
    g_trace.name = NULL;
    g_trace.buffer = g_trace.spare = NULL;
    g_trace.used = 0;
    g_trace.lost = 0;
    g_trace.running = 0;
    g_trace.stop = 0;
    pthread_mutex_unlock(&g_trace.lock);
}

static void reportOnce(const char* name, const char* libraryName, const char* reason)
{
    if (g_trace.failedName && strcmp(g_trace.failedName, name) == 0)
        return;
    free(g_trace.failedName);
    g_trace.failedName = strdup(name);
    char shown[256];
    traceEscape(name, shown, sizeof shown);
    fprintf(stderr, "%s: RELAYBENCH_TRACE %s: %s; no trace\n", libraryName, shown, reason);
}

int traceConfigure(const char* libraryName)
{
    const char* name = getenv("RELAYBENCH_TRACE");
    if (!name || !*name) {
        if (traceOn())
            traceStop();
        return 0;
    }
    if (traceOn() && strcmp(name, g_trace.name) == 0)
        return 0;
    if (traceOn())
        traceStop();

    /* O_NONBLOCK: a FIFO without a reader must not hold the open. */
    int fd;
    do {
        fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        reportOnce(name, libraryName, strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        reportOnce(name, libraryName, "not a regular file");
        return -1;
    }
    fcntl(fd, F_SETFL, O_APPEND);

    char* buffer = malloc(kBufferBytes);
    char* spare = malloc(kBufferBytes);
    char* copy = strdup(name);
    if (!buffer || !spare || !copy) {
        free(buffer);
        free(spare);
        free(copy);
        close(fd);
        reportOnce(name, libraryName, strerror(ENOMEM));
        return -1;
    }
    pthread_mutex_lock(&g_trace.lock);
    g_trace.buffer = buffer;
    g_trace.spare = spare;
    g_trace.name = copy;
    g_trace.used = 0;
    g_trace.stop = 0;
    char header[128];
    const int n = snprintf(header, sizeof header, "# relaybench-trace 1 %s pid %ld\n", libraryName,
                           (long)getpid());
    memcpy(g_trace.buffer, header, (size_t)n);
    g_trace.used = (size_t)n;
    __atomic_store_n(&g_trace.fd, fd, __ATOMIC_RELEASE);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    g_trace.running = pthread_create(&g_trace.thread, NULL, traceThread, NULL) == 0;
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    const int running = g_trace.running;
    pthread_mutex_unlock(&g_trace.lock);
    if (!running) {
        traceStop();
        reportOnce(name, libraryName, "no thread for the trace");
        return -1;
    }
    free(g_trace.failedName);
    g_trace.failedName = NULL;
    return 0;
}
