#ifndef RELAYBENCH_PORT_STATE_H
#define RELAYBENCH_PORT_STATE_H
/*
 * The serial library's one port, split by owner, so that who may touch what
 * is written in the types and not only in a comment.
 *
 * How it works: two threads work on an open port, the caller's (the
 * program's, one call at a time) and the library's writer thread (started by
 * OPENCOM, joined by CLOSECOM). Their state is in three parts:
 *   - PortSettings, fixed while the port is open: written by OPENCOM and
 *     CLOSECOM through portSettingsToChange while no writer thread runs,
 *     read by both threads through portSettings without the lock;
 *   - PortShared, what both threads use: the line itself, the queue, the
 *     line's clock, the line's state and its counters. Only portLock reaches
 *     it: it takes the lock and gives the pointer, and portUnlock gives both
 *     back. A function that takes a struct PortShared* runs with the lock
 *     held;
 *   - PortCaller, the caller's thread's own: the bytes read and not yet
 *     given out, whether an answer is due, the timing of its bursts, and the
 *     writer thread's handle. The writer never touches it.
 */
#include "seriallib/burst_queue.h"
#include "seriallib/line_rules.h"
#include "seriallib/line_transport.h"

#include <limits.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kPortReadChunk = 4096 /* READBYTE takes what waits in reads of up to this many bytes */
};

/* Fixed at open. */
struct PortSettings {
    int number; /* n of COMn */
    char device[PATH_MAX]; /* the device path or network address */
    struct LineMode mode;
    const struct LineTransport* transport;
    long long byteNs; /* line time of one character */
    long long aheadNs; /* a burst may begin while the line holds this much */
    long long burstNs; /* ... and is given at most this much more of it at once */
    int readWaitMs;
    int wakeFd; /* eventfd: the caller's thread wakes the writer */
    int returnRule; /* kLineReturn...: how the line comes back after a hang-up */
    int returnOff; /* ... never, as RELAYBENCH_RECONNECT=0 says */
    char identity[kLineIdentitySize]; /* for kLineReturnSameDevice: the device it must be */
};

/* Shared by the caller's thread and the writer thread, under the lock. */
struct PortShared {
    void* line; /* the transport's state; NULL while no port is open */
    struct BurstQueue queue; /* bytes taken, not handed to the line yet */
    struct timespec lineFreeAt; /* by the line's clock, when all bytes handed over have left */
    int driverFull; /* the line took no more: the writer waits for room */
    int stopping; /* CLOSECOM asked the writer to finish ... */
    struct timespec drainUntil; /* ... by this time at the latest */
    int answerWanted; /* a reader waits: a gathered burst goes at once */
    struct timespec gatherFrom; /* when a byte came to the empty queue of a gathering line */
    struct timespec lastSend; /* when the last SENDBYTE was called */
    struct timespec emptied; /* when the queue last ran empty */
    struct timespec handedAt; /* when bytes were last handed to the line */

    int state; /* kSerialLineUp, kSerialLineAway or kSerialLineGone (serialport.h) */
    int hangUpReported;
    struct timespec changedAt; /* when the line last hung up or came back; 0 before */
    uint32_t losses; /* hang-ups */
    uint32_t returns; /* reopens after a hang-up */

    /* While away (the writer thread's, under the lock like the rest): */
    struct timespec awaySince; /* when the line hung up */
    struct timespec nextTry; /* when it is tried again */
    long long retryNs; /* the back-off: the wait after the next failed try */
    struct timespec awayReportedAt; /* when it was last said to be away */
    int inUseReported; /* it came back held by another program: said once */

    uint64_t accepted; /* bytes SENDBYTE took */
    uint64_t sent; /* bytes handed to the line */
    uint64_t lost; /* bytes taken that will never go out */
    size_t closeDropped; /* of those, bursts not begun that CLOSECOM threw away */

    int droppedAny; /* a burst was dropped since the port opened */
    unsigned long droppedBefore; /* bursts dropped up to the last look */
    struct timespec lastDrop; /* when the last burst was dropped */
};

/* The caller's thread's own. */
struct PortCaller {
    int open; /* a port is open */
    pthread_t writer;
    int writerRunning;
    int answerDue; /* a SENDBYTE is waiting for its answer */
    int sentAny; /* a byte was sent since the port opened */
    struct timespec sendReturned; /* when the last SENDBYTE returned ... */
    long sendReturnedSleeps; /* ... and the caller's voluntary switches then */
    unsigned char input[kPortReadChunk]; /* received, not yet given out: [inputAt, inputEnd) */
    size_t inputAt, inputEnd;
    struct timespec inputTakenAt; /* when the bytes in input were taken from the line */
};

/* The settings, for reading; both threads, no lock. Never fails. */
const struct PortSettings* portSettings(void);

/* The settings, for OPENCOM and CLOSECOM to write. Aborts the program when a
 * writer thread runs (a fault of the library, never of its caller). */
struct PortSettings* portSettingsToChange(void);

/* Takes the lock and gives the shared state; blocks while the other thread
 * holds it (never for long: no one waits for the line with it held). */
struct PortShared* portLock(void);

/* Gives the lock back; the pointer is not to be used afterwards. */
void portUnlock(struct PortShared* shared);

/* The caller's thread's own state. Never fails. */
struct PortCaller* portCaller(void);

#ifdef __cplusplus
}
#endif

#endif
