#ifndef RELAYBENCH_LINE_TRANSPORT_H
#define RELAYBENCH_LINE_TRANSPORT_H
/*
 * The kinds of line the serial library drives, each a table of operations:
 * a device (device_line.h) and a connection to a port served over the
 * network (network_line.h). The queue, the pacing by the line's clock, the
 * writer thread, the reading and the trace work through this table alone and
 * never ask which kind of line they hold; what differs is in the table.
 *
 * How it works: lineTransportFor picks the first transport of the table that
 * claims a port's name (a network address, else a device path). Its open
 * takes the line for this program, sets it to the mode and gives the
 * transport's own state, which every other operation takes. write and read
 * move bytes without ever waiting. pending is what the driver or the socket
 * still holds (the driver's TIOCOUTQ, the socket's unsent bytes), backlog
 * what the transport itself holds because the system took no more. watch
 * fills a pollfd for what the caller waits for (input, room) and for a
 * hang-up, and seen says what a poll result means. close puts the line back
 * as it was found and lets it go. returnRule says at open whether a line
 * that hung up may be opened again by the library, and sameDevice checks at
 * each try that a bare device name names the device it named before.
 *
 * Not thread-safe: the serial library keeps a line's state with the state it
 * shares with its writer thread and calls every operation under that lock,
 * but for open and close, which run while no writer thread does.
 */
#include "seriallib/line_rules.h"

#include <poll.h>
#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What watch waits for, besides a hang-up (which some lines report only
 * while something is watched; see watch). */
enum { kLineWatchInput = 1, kLineWatchRoom = 2 };

/* What seen found. */
enum { kLineSeenInput = 1, kLineSeenRoom = 2, kLineSeenHangUp = 4 };

/* Whether a line that hung up is opened again, and how (returnRule). */
enum {
    kLineReturnNever = 0, /* it stays gone */
    kLineReturnByName = 1, /* its name is opened again, resolved anew at each try */
    kLineReturnSameDevice = 2 /* only when the name gives the device of the identity again */
};

enum { kLineIdentitySize = 512 };

struct LineTransport {
    /* The cause a hang-up is reported with: "device gone?". */
    const char* hangUpCause;
    /* 1: the name is a path in the file system, watched while a line of
     * kLineReturnByName is away, so that a try follows the link's return
     * at once; 0: an address, only tried with the back-off. */
    int watchNameWhileAway;
    /* 1: bytes received before a hang-up go with it, so READBYTE gives -1 at
     * once; 0: they are given out first. */
    int inputEndsAtHangUp;
    /* A burst that comes to an empty queue is gathered this long after its
     * last byte (at most gatherMaxUs after its first) and handed over in one
     * write, by the writer thread; 0: SENDBYTE hands bytes over itself as
     * the line allows. */
    int gatherUs;
    int gatherMaxUs;

    /* 1 when the name is for this transport (a malformed name of its kind
     * too, so that open can say what is wrong with it). */
    int (*claims)(const char* name);
    /* Opens the line and sets it to the mode; bytes that came before are
     * dropped. Gives the transport's state, or NULL with *why (static text)
     * and *err (errno or 0) set, and then nothing is left open or changed.
     * cancel (NULL: none; read atomically) makes an open that waits (a
     * connection) give up soon once it reads non-zero. A device another
     * program holds gives *err EBUSY or EWOULDBLOCK. */
    void* (*open)(const char* name, const struct LineMode* mode, const int* cancel,
                  const char** why, int* err);
    /* Hands up to n bytes over without waiting (n 0: only the backlog).
     * Gives how many it took (0: no room now), or -1 when the line hung up. */
    ssize_t (*write)(void* line, const unsigned char* data, size_t n);
    /* Bytes write took that the system has not taken yet: write (n 0) again
     * once watch reports room. Gives 0 on a line that keeps none. */
    size_t (*backlog)(const void* line);
    /* Takes received bytes without waiting: gives how many (at most size), 0
     * when none are there, -1 when the line hung up. */
    ssize_t (*read)(void* line, unsigned char* out, size_t size);
    /* Bytes taken and not yet on the line, as far as the driver or the
     * socket tells (backlog included); 0 where it tells nothing. */
    size_t (*pending)(const void* line);
    /* Fills *p for poll(): the `what` of kLineWatch...; fd -1 when there is
     * nothing to watch. A connection is watched for its end whatever `what`
     * is; a device only along with something else. */
    void (*watch)(const void* line, int what, struct pollfd* p);
    /* What poll's revents for that pollfd mean: kLineSeen... bits. */
    int (*seen)(short revents);
    /* Lets the line go, putting it back as it was found, and frees its
     * state. held: what pending gave at the end; full: the line took no
     * more. Bytes the line still holds then are stuck: a device whose driver
     * counts them flushes them; a connection is reset. Never fails. */
    void (*close)(void* line, size_t held, int full);
    /* How the line just opened under name comes back after a hang-up:
     * kLineReturn...; for kLineReturnSameDevice it writes what identifies the
     * device into identity (kLineIdentitySize bytes). */
    int (*returnRule)(const void* line, const char* name, char* identity);
    /* 1 when name now gives the device that identity describes. */
    int (*sameDevice)(const char* name, const char* identity);
};

/* The transport for a port's name: a network address, else a device. */
const struct LineTransport* lineTransportFor(const char* name);

#ifdef __cplusplus
}
#endif

#endif
