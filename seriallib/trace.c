/* The trace of a line; see trace.h for the format. */
#define _GNU_SOURCE
#include "seriallib/trace.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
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
    kMarkRoom = 128, /* room before and after a batch for a "# lost" or "# torn" mark */
    kBatchMs = 50, /* the thread gathers events this long before it writes */
    kLineMax = 4096 + 256,
    kFlushWaitMs = 2000, /* traceFlush waits no longer than this for the writer */
    kLinkHops = 40 /* symbolic links followed to the trace file, as the kernel allows */
};

static const char kTornMark[] = "# torn record above\n";

static struct {
    pthread_mutex_t lock;
    pthread_cond_t wake;
    pthread_cond_t written; /* a batch has been written (traceFlush waits for it) */
    int fd; /* -1 while no trace is open; read without the lock by traceOn */
    char* name;
    const char* library; /* for the one line on standard error */
    char* failedName; /* the last name that could not be opened: reported once */
    char* buffer; /* events not yet written: buffer + kMarkRoom, used bytes */
    char* spare;
    size_t used;
    unsigned long lost; /* events that did not fit the buffer since the last swap */
    /* The writer's: events that are not in the file and not yet marked there,
     * and whether the file ends in a torn record that could not be taken back. */
    unsigned long unmarked;
    int tornInFile;
    int writeFailed; /* the last batch did not all go (under the lock) */
    int failureSaid; /* a failed write has been reported on standard error */
    unsigned long flushWanted, flushDone; /* traceFlush's requests and the batches written */
    pthread_t thread;
    int running;
    int stop;
} g_trace = {.lock = PTHREAD_MUTEX_INITIALIZER,
             .wake = PTHREAD_COND_INITIALIZER,
             .written = PTHREAD_COND_INITIALIZER,
             .fd = -1,
             .library = ""};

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

static struct timespec deadlineIn(long ms)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_nsec += (ms % 1000) * 1000000L;
    t.tv_sec += ms / 1000 + t.tv_nsec / 1000000000L;
    t.tv_nsec %= 1000000000L;
    return t;
}

/* The events in text[0, n): whole lines, of which "# lost N events" marks
 * stand for N and other '#' lines (headers, marks) for none. */
static unsigned long eventsIn(const char* text, size_t n)
{
    unsigned long events = 0;
    const char* end = text + n;
    for (const char* line = text; line < end;) {
        const char* nl = memchr(line, '\n', (size_t)(end - line));
        const char* stop = nl ? nl : end;
        if (line < stop && *line != '#') {
            ++events;
        } else if ((size_t)(stop - line) > 7 && memcmp(line, "# lost ", 7) == 0) {
            events += strtoul(line + 7, NULL, 10);
        }
        line = stop + 1;
    }
    return events;
}

/* Says once per trace, on standard error, that writing it failed. */
static void sayWriteFailed(int error)
{
    if (g_trace.failureSaid)
        return;
    g_trace.failureSaid = 1;
    char shown[256];
    traceEscape(g_trace.name ? g_trace.name : "", shown, sizeof shown);
    fprintf(stderr,
            "%s: RELAYBENCH_TRACE %s: %s; events are lost until it can be written again "
            "(the trace marks them as \"# lost N events\")\n",
            g_trace.library, shown, strerror(error));
}

/* Writes text[0, n) whole or leaves no part of a line behind. A write that
 * stops inside a line (a full disk takes what fits) has its torn end cut off
 * again (unless someone appended behind it meanwhile: *tornLeft). Gives the
 * bytes of text now in the file, whole lines only, and the system's error
 * when not all went. */
static size_t writeWhole(int fd, const char* text, size_t n, int* error, int* tornLeft)
{
    size_t done = 0;
    *error = 0;
    *tornLeft = 0;
    while (done < n) {
        const ssize_t w = write(fd, text + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            *error = w < 0 ? errno : ENOSPC;
            break;
        }
        done += (size_t)w;
    }
    if (done == n)
        return n;
    size_t whole = done;
    while (whole > 0 && text[whole - 1] != '\n')
        --whole;
    const size_t torn = done - whole;
    if (torn > 0) {
        /* O_APPEND left the offset at the end of what this write put there;
         * the torn part goes only when nobody has appended behind it since. */
        struct stat st;
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (at < (off_t)torn || fstat(fd, &st) != 0 || st.st_size != at
            || ftruncate(fd, at - (off_t)torn) != 0)
            *tornLeft = 1;
    }
    return whole;
}

/* Writes one batch; the buffer has kMarkRoom bytes free before and after it
 * for marks: the events lost before it (batches that failed to go) and a torn
 * record left in the file, the batch, and the events that did not fit the
 * buffer after it. Gives 0, or -1 when not all of it is in the file. Only the
 * writer thread calls it, and only it touches unmarked and tornInFile while it
 * runs. */
static int writeBatch(int fd, char* batch, size_t n, unsigned long lostAfter)
{
    char* from = batch;
    size_t total = n;
    size_t tornMark = 0;
    if (g_trace.unmarked > 0 || g_trace.tornInFile) {
        char mark[kMarkRoom];
        int k = 0;
        if (g_trace.tornInFile)
            k += snprintf(mark + k, sizeof mark - (size_t)k, "\n%s", kTornMark);
        tornMark = (size_t)k;
        if (g_trace.unmarked > 0)
            k += snprintf(mark + k, sizeof mark - (size_t)k, "# lost %lu events\n",
                          g_trace.unmarked);
        from -= k;
        memcpy(from, mark, (size_t)k);
        total += (size_t)k;
    }
    if (lostAfter > 0)
        total += (size_t)snprintf(batch + n, kMarkRoom, "# lost %lu events\n", lostAfter);
    int error = 0, tornLeft = 0;
    const size_t kept = writeWhole(fd, from, total, &error, &tornLeft);
    /* What is not in the file is counted, marks included: a "# lost" mark
     * that did not go stands for its events. */
    g_trace.unmarked = eventsIn(from + kept, total - kept);
    g_trace.tornInFile = tornLeft || kept < tornMark;
    if (kept == total)
        return 0;
    sayWriteFailed(error);
    return -1;
}

static void* traceThread(void* unused)
{
    (void)unused;
    pthread_mutex_lock(&g_trace.lock);
    for (;;) {
        while (g_trace.used == 0 && g_trace.lost == 0 && !g_trace.stop
               && g_trace.flushWanted == g_trace.flushDone)
            pthread_cond_wait(&g_trace.wake, &g_trace.lock);
        if (!g_trace.stop && g_trace.flushWanted == g_trace.flushDone) {
            /* Gather a little: one write per batch, not per event. */
            const struct timespec until = deadlineIn(kBatchMs);
            while (!g_trace.stop && g_trace.flushWanted == g_trace.flushDone
                   && pthread_cond_timedwait(&g_trace.wake, &g_trace.lock, &until) != ETIMEDOUT) { }
        }
        char* full = g_trace.buffer;
        const size_t n = g_trace.used;
        const unsigned long lostAfter = g_trace.lost;
        const unsigned long flush = g_trace.flushWanted;
        g_trace.buffer = g_trace.spare;
        g_trace.spare = full;
        g_trace.used = 0;
        g_trace.lost = 0;
        const int fd = g_trace.fd;
        const int stopping = g_trace.stop;
        pthread_mutex_unlock(&g_trace.lock);
        /* The writer's own fields (unmarked, tornInFile, ...) are touched by
         * this thread only while it runs. */
        int failed = 0;
        if (n > 0 || lostAfter > 0 || g_trace.unmarked > 0 || g_trace.tornInFile)
            failed = writeBatch(fd, full + kMarkRoom, n, lostAfter) != 0;
        pthread_mutex_lock(&g_trace.lock);
        g_trace.writeFailed = failed;
        g_trace.flushDone = flush;
        pthread_cond_broadcast(&g_trace.written);
        if (stopping && g_trace.used == 0 && g_trace.lost == 0)
            break;
    }
    pthread_mutex_unlock(&g_trace.lock);
    return NULL;
}

/* Called with the lock held. */
static void appendLocked(const char* line, size_t n)
{
    if (g_trace.lost > 0 || g_trace.used + n > kBufferBytes) {
        /* Full: this event and every one until the writer takes the buffer
         * are counted; the writer marks them after what it writes. */
        ++g_trace.lost;
        return;
    }
    const int wasEmpty = g_trace.used == 0;
    memcpy(g_trace.buffer + kMarkRoom + g_trace.used, line, n);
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

int traceFlush(void)
{
    pthread_mutex_lock(&g_trace.lock);
    if (g_trace.fd < 0 || !g_trace.running) {
        pthread_mutex_unlock(&g_trace.lock);
        return -1;
    }
    const unsigned long wanted = ++g_trace.flushWanted;
    pthread_cond_signal(&g_trace.wake);
    const struct timespec until = deadlineIn(kFlushWaitMs);
    int timedOut = 0;
    while (g_trace.flushDone < wanted && !timedOut)
        timedOut = pthread_cond_timedwait(&g_trace.written, &g_trace.lock, &until) == ETIMEDOUT;
    const int result = g_trace.flushDone >= wanted && !g_trace.writeFailed ? 0 : -1;
    pthread_mutex_unlock(&g_trace.lock);
    return result;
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
    g_trace.unmarked = 0;
    g_trace.tornInFile = 0;
    g_trace.writeFailed = 0;
    g_trace.failureSaid = 0;
    g_trace.flushWanted = g_trace.flushDone = 0;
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

/* What a file that is not regular is, for the refusal. */
static const char* kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder, not a regular file";
    if (S_ISFIFO(mode))
        return "a FIFO, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device, not a regular file";
    if (S_ISSOCK(mode))
        return "a socket, not a regular file";
    return "not a regular file";
}

/* Opens the folder that holds the last part of path (relative to at), and
 * gives in *base where that part starts; -1 with errno on failure. */
static int openFolderOf(int at, const char* path, const char** base)
{
    const char* slash = strrchr(path, '/');
    if (!slash) {
        *base = path;
        return openat(at, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    *base = slash + 1;
    char folder[PATH_MAX];
    const size_t n = slash == path ? 1 : (size_t)(slash - path);
    if (n >= sizeof folder) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(folder, path, n);
    folder[n] = '\0';
    return openat(at, folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

/* Opens the trace file for appending, or gives -1 and the reason.
 *
 * The last part of the name is looked at before anything is opened, so a
 * device or a FIFO is refused without being opened (a terminal would see an
 * open and a close). Symbolic links are followed here, one at a time: in a
 * folder that everybody may write to and that has the sticky bit (/tmp), a
 * link is followed only when it belongs to us or to the folder's owner, and
 * an existing file is used only when it does too; another user could have
 * put it there for us to write into. That is the kernel's protected_symlinks
 * and protected_regular rule, kept here whatever the system's settings. */
static int openTraceFile(const char* name, const char** reason, char* reasonBuffer, size_t size)
{
    const char* base = NULL;
    char link[PATH_MAX];
    int folder = openFolderOf(AT_FDCWD, name, &base);
    int races = 0;
    for (int hop = 0; hop <= kLinkHops; ++hop) {
        if (folder < 0) {
            *reason = strerror(errno);
            return -1;
        }
        if (!*base) {
            close(folder);
            *reason = "a folder, not a regular file";
            return -1;
        }
        struct stat dir, st;
        if (fstat(folder, &dir) != 0) {
            *reason = strerror(errno);
            close(folder);
            return -1;
        }
        const int shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
        const uid_t me = geteuid();
        if (fstatat(folder, base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                *reason = strerror(errno);
                close(folder);
                return -1;
            }
            /* New: created here, never through a name someone put in its place. */
            const int fd = openat(
                folder, base,
                O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
            if (fd >= 0 || errno != EEXIST || ++races > 3) {
                if (fd < 0)
                    *reason = strerror(errno);
                close(folder);
                return fd;
            }
            --hop; /* made by someone else meanwhile: look at it again */
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (shared && st.st_uid != me && st.st_uid != dir.st_uid) {
                snprintf(reasonBuffer, size,
                         "a symbolic link of another user (uid %ld) in a folder that everybody "
                         "may write to: not followed",
                         (long)st.st_uid);
                *reason = reasonBuffer;
                close(folder);
                return -1;
            }
            const ssize_t n = readlinkat(folder, base, link, sizeof link - 1);
            if (n < 0 || (size_t)n >= sizeof link - 1) {
                *reason = n < 0 ? strerror(errno) : strerror(ENAMETOOLONG);
                close(folder);
                return -1;
            }
            link[n] = '\0';
            const int next = openFolderOf(folder, link, &base);
            const int saved = errno;
            close(folder);
            folder = next;
            errno = saved;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            *reason = kindOf(st.st_mode);
            close(folder);
            return -1;
        }
        if (shared && st.st_uid != me && st.st_uid != dir.st_uid) {
            snprintf(reasonBuffer, size,
                     "a file of another user (uid %ld) in a folder that everybody may write to",
                     (long)st.st_uid);
            *reason = reasonBuffer;
            close(folder);
            return -1;
        }
        /* O_NONBLOCK and the check after the open keep a file swapped for
         * something else meanwhile from holding us or being written. */
        const int flags = O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        int fd = openat(folder, base, O_RDWR | flags);
        if (fd < 0 && errno == EACCES)
            fd = openat(folder, base, O_WRONLY | flags);
        if (fd < 0)
            *reason = strerror(errno);
        close(folder);
        struct stat opened;
        if (fd >= 0
            && (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev
                || opened.st_ino != st.st_ino)) {
            close(fd);
            *reason = "changed while it was being opened";
            return -1;
        }
        if (fd >= 0)
            fcntl(fd, F_SETFL, O_APPEND);
        return fd;
    }
    close(folder);
    *reason = strerror(ELOOP);
    return -1;
}

/* 1 when the file's last byte is not a line end: a writer before us stopped
 * in the middle of a record (the file cannot be read: 0). */
static int endsTorn(int fd)
{
    struct stat st;
    char last = '\n';
    if (fstat(fd, &st) != 0 || st.st_size == 0)
        return 0;
    return pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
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

    const char* reason = NULL;
    char reasonBuffer[256];
    const int fd = openTraceFile(name, &reason, reasonBuffer, sizeof reasonBuffer);
    if (fd < 0) {
        reportOnce(name, libraryName, reason);
        return -1;
    }

    char* buffer = malloc(kBufferBytes + 2 * kMarkRoom);
    char* spare = malloc(kBufferBytes + 2 * kMarkRoom);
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
    g_trace.library = libraryName;
    g_trace.used = 0;
    g_trace.stop = 0;
    /* A record torn by an earlier writer gets its line end and a mark, so
     * this run's header starts a line of its own. */
    g_trace.tornInFile = endsTorn(fd);
    char header[128];
    const int n = snprintf(header, sizeof header, "# relaybench-trace 1 %s pid %ld\n", libraryName,
                           (long)getpid());
    memcpy(g_trace.buffer + kMarkRoom, header, (size_t)n);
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
