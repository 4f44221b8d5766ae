/* Bringing a line back after a hang-up; see line_return.h. */
#include "seriallib/line_return.h"

#include <stdalign.h>

#include "seriallib/mono_time.h"
#include "seriallib/port_messages.h"
#include "seriallib/serialport.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

/* The watch of the name while a device named by a link is away: the writer
 * thread's alone. */
static int g_watchFd = -1;
static char g_watchedNext[NAME_MAX + 1]; /* the part of the path awaited in the folder watched */

void lineReturnStopWatching(void)
{
    if (g_watchFd >= 0)
        close(g_watchFd);
    g_watchFd = -1;
}

int lineReturnWatchFd(void)
{
    return g_watchFd;
}

/* Watches the deepest folder of name's path that exists for the part of the
 * path that comes next in it. Without inotify (the system's limit reached)
 * nothing is watched, and the back-off alone brings the line back. */
static void watchName(const char* name)
{
    lineReturnStopWatching();
    char folder[PATH_MAX];
    if (strlen(name) >= sizeof folder || name[0] != '/')
        return;
    strcpy(folder, name);
    for (;;) {
        char* slash = strrchr(folder, '/');
        if (!slash)
            return;
        snprintf(g_watchedNext, sizeof g_watchedNext, "%s", slash + 1);
        if (slash == folder)
            slash[1] = '\0'; /* the root */
        else
            *slash = '\0';
        struct stat st;
        if (stat(folder, &st) == 0 && S_ISDIR(st.st_mode))
            break;
        if (slash == folder)
            return;
    }
    g_watchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (g_watchFd >= 0
        && inotify_add_watch(g_watchFd, folder,
                             IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF)
            < 0)
        lineReturnStopWatching();
}

void lineReturnNameChanged(struct PortShared* shared)
{
    alignas(struct inotify_event) char buffer[4096];
    int due = 0;
    for (;;) {
        const ssize_t n = read(g_watchFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const struct inotify_event* e = (const struct inotify_event*)(buffer + at);
            at += (ssize_t)(sizeof *e + e->len);
            if ((e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
                || (e->len > 0 && strcmp(e->name, g_watchedNext) == 0))
                due = 1;
        }
    }
    if (!due)
        return;
    /* The path grew (or its folder went): try now, and watch again from
     * where it stands. */
    shared->nextTry = monoNow();
    watchName(portSettings()->device);
}

int lineReturnRule(const struct LineTransport* transport, const void* line, const char* name,
                   char* identity, int* off)
{
    identity[0] = '\0';
    const char* text = getenv("RELAYBENCH_RECONNECT");
    *off = text && strcmp(text, "0") == 0;
    if (*off)
        return kLineReturnNever;
    if (text && strcmp(text, "1") != 0)
        portReportReconnectRefused(text);
    return transport->returnRule(line, name, identity);
}

int lineReturnAfterHangUp(struct PortShared* shared)
{
    if (portSettings()->returnRule == kLineReturnNever)
        return kSerialLineGone;
    shared->awaySince = shared->changedAt;
    shared->awayReportedAt = shared->changedAt;
    shared->nextTry = monoAddMs(shared->changedAt, kReturnFirstMs);
    shared->retryNs = 2LL * kReturnFirstMs * 1000000LL;
    shared->inUseReported = 0;
    return kSerialLineAway;
}

/* The line is back: a fresh start, as after OPENCOM but for the counts. */
static void comeBack(struct PortShared* shared, void* line, struct timespec t)
{
    lineReturnStopWatching();
    shared->line = line;
    shared->state = kSerialLineUp;
    shared->returns += 1;
    shared->changedAt = t;
    shared->lineFreeAt = t;
    shared->emptied = t;
    shared->handedAt = (struct timespec){0, 0};
    shared->driverFull = 0;
    shared->answerWanted = 0;
    shared->hangUpReported = 0;
    portReportReturn(shared, monoNsBetween(shared->awaySince, t));
}

long long lineReturnStep(struct PortShared** sharedIo, const int* cancel)
{
    struct PortShared* shared = *sharedIo;
    const struct PortSettings* settings = portSettings();
    const struct LineTransport* transport = settings->transport;
    if (shared->line) {
        /* The old line goes at once: nothing more can pass it. */
        void* old = shared->line;
        shared->line = NULL;
        portUnlock(shared);
        transport->close(old, 0, 0);
        shared = portLock();
    }
    if (g_watchFd < 0 && settings->returnRule == kLineReturnByName && transport->watchNameWhileAway)
        watchName(settings->device);
    struct timespec t = monoNow();
    long long waitNs = monoNsBetween(t, shared->nextTry);
    if (shared->stopping || shared->state != kSerialLineAway) {
        *sharedIo = shared;
        return 0;
    }
    if (waitNs <= 0) {
        portUnlock(shared);
        void* line = NULL;
        const char* why = "another device, or none, at the name";
        int err = 0;
        if (settings->returnRule != kLineReturnSameDevice
            || transport->sameDevice(settings->device, settings->identity))
            line = transport->open(settings->device, &settings->mode, cancel, &why, &err);
        shared = portLock();
        t = monoNow();
        if (line && shared->stopping) {
            portUnlock(shared);
            transport->close(line, 0, 0);
            shared = portLock();
            *sharedIo = shared;
            return 0;
        }
        if (line) {
            comeBack(shared, line, t);
            *sharedIo = shared;
            return 0;
        }
        if ((err == EBUSY || err == EWOULDBLOCK) && !shared->inUseReported) {
            shared->inUseReported = 1;
            portReportBackInUse(why);
        }
        shared->nextTry = monoAddNs(t, shared->retryNs);
        shared->retryNs *= 2;
        if (shared->retryNs > kReturnLongestMs * 1000000LL)
            shared->retryNs = kReturnLongestMs * 1000000LL;
        waitNs = monoNsBetween(t, shared->nextTry);
        if (monoNsBetween(shared->awayReportedAt, t) >= kStillAwayReportMs * 1000000LL) {
            shared->awayReportedAt = t;
            portReportStillAway(monoNsBetween(shared->awaySince, t), why);
        }
    }
    *sharedIo = shared;
    return waitNs > 0 ? waitNs : 1;
}
