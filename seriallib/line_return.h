#ifndef RELAYBENCH_LINE_RETURN_H
#define RELAYBENCH_LINE_RETURN_H
/*
 * Bringing a line back after a hang-up, while the caller still holds the port
 * open: a replugged USB adapter, a ser2net that restarted.
 *
 * How it works: at OPENCOM lineReturnRule decides, once, whether the line
 * may come back: RELAYBENCH_RECONNECT=0 says never, else the transport's
 * rule (line_transport.h): a network address always, a device named by a
 * symbolic link always (the name resolved again at each try), a bare device
 * node only as the same device, a node without an identity never. A line
 * that may come back is away after a hang-up (kSerialLineAway), else gone.
 * The writer thread then calls lineReturnStep: it lets the old line go at
 * once and tries to open the name again with the same mode and the same
 * claim, after 100 ms, then after twice the wait before, up to 1 s between
 * tries, until the line is back or the caller closes the port. Nothing
 * queued before the hang-up goes out after it: the queue was emptied at the
 * hang-up and SENDBYTE takes nothing while the line is away. Each hang-up and
 * each return is one line on standard error and one trace event; a line that
 * stays away is said again once a minute at most; one that comes back held by
 * another program is said once, and tried again.
 */
#include "seriallib/port_state.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kReturnFirstMs = 100, /* the first try after a hang-up */
    kReturnLongestMs = 1000, /* the longest wait between tries */
    kStillAwayReportMs = 60000 /* a line that stays away is said again this often at most */
};

/* At OPENCOM, the line just opened: how it comes back (kLineReturn...), and
 * for kLineReturnSameDevice the device's identity into identity. Reads
 * RELAYBENCH_RECONNECT: "0" turns returning off, "1" or unset leaves it on;
 * anything else is refused with one line on standard error and it stays on.
 * *off tells whether RELAYBENCH_RECONNECT turned it off. */
int lineReturnRule(const struct LineTransport* transport, const void* line, const char* name,
                   char* identity, int* off);

/* The line hung up (lock held): gives the state it is in now,
 * kSerialLineAway when it will be tried again (the first try set), else
 * kSerialLineGone. */
int lineReturnAfterHangUp(struct PortShared* shared);

/* While a device named by a link is away, the writer thread also watches
 * the file system (inotify) for the link to come back, on the deepest folder
 * of its path that exists (udev removes /dev/serial/by-id with its last
 * link), and tries at once when the next part of the path appears there: a
 * replugged adapter is back within a few milliseconds of its link, not only
 * at the next try. The descriptor to poll, or -1 when nothing is watched (the
 * writer thread's own; made by lineReturnStep). */
int lineReturnWatchFd(void);

/* The watch descriptor is readable (lock held): when the name's next part
 * appeared, the next try is now; the watch moves deeper as the path grows. */
void lineReturnNameChanged(struct PortShared* shared);

/* Ends the watch, if any: at a return and when the writer thread ends. */
void lineReturnStopWatching(void);

/* The writer thread's work while the line is away (lock held; it lets the
 * lock go while it opens or closes a line and gives it back taken): lets the
 * old line go, and when a try is due, tries. Gives how long until the next
 * try (ns), or 0 when the line is back (or the port is stopping). */
long long lineReturnStep(struct PortShared** shared, const int* cancel);

#ifdef __cplusplus
}
#endif

#endif
