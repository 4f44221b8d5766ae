#ifndef RELAYBENCH_LINE_WRITER_H
#define RELAYBENCH_LINE_WRITER_H
/*
 * Handing bytes to the line: the send queue, the pacing by the line's clock,
 * and the writer thread that hands over what SENDBYTE could not.
 *
 * How it works: the library keeps a clock of when the bytes it handed to the
 * line will have left it (lineFreeAt, by the mode's byte time). A burst
 * begins to go only while the line holds at most 24 bytes of line time, by
 * that clock or by what the driver or socket says it still holds, whichever
 * is more; the line is then given at most 40 more bytes at once, and the
 * rest of a longer burst follows as the line carries it. SENDBYTE queues its
 * byte with writerTake, which hands it over at once when the line allows (on
 * a line that gathers bursts it only wakes the writer). The writer thread
 * sleeps in ppoll() until the clock lets the next bytes go, the line has
 * room again, the caller wakes it, or the line hangs up, and hands over what
 * waits with no further call. CLOSECOM stops it with writerStop: bursts not
 * begun are thrown away, the one begun is finished, and the thread ends by
 * the deadline. A hang-up (writerHangUp) throws the queue away: nothing
 * taken before it ever goes out. A line that may come back (line_return.h)
 * is then away, and the writer thread lets it go and tries to open it again
 * until it is back or CLOSECOM stops the thread (which also cuts short an
 * open under way); any other is gone until the next OPENCOM.
 *
 * Every function that takes a struct PortShared* runs with the lock held.
 */
#include "seriallib/port_state.h"

#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Queues one byte SENDBYTE took at calledAt, first of a new burst when
 * newBurst, and hands it over if the line allows. Gives 1 when queued or
 * handed over, 0 when it was dropped with its burst (the queue could not
 * keep it), -1 when the line hung up (nothing queued). */
int writerTake(struct PortShared* shared, unsigned char byte, struct timespec calledAt,
               int newBurst);

/* Starts the writer thread for the port just opened (signals stay with the
 * program's threads). Gives 0, or the error of pthread_create, and then no
 * thread runs. */
int writerStart(void);

/* Stops the writer thread: bursts not begun are thrown away, the one begun
 * gets until deadline to be handed over; then the thread is joined. Does
 * nothing when none runs. */
void writerStop(struct timespec deadline);

/* Wakes the writer thread to look at the queue again. */
void writerWake(void);

/* The line hung up: what waits is lost, the line is away (the writer thread
 * is woken to bring it back) or gone, and it is reported once. Does nothing
 * on a line that is not up. */
void writerHangUp(struct PortShared* shared);

/* How long from t until everything handed to the line has left it: by the
 * line's clock, or by what the line says it holds where that is more (a line
 * that stopped). Sets *held to what the line says it holds (bytes) and
 * *byCount to whether that decided. 0 when nothing is left. */
long long writerLineLeftNs(struct PortShared* shared, struct timespec t, size_t* held,
                           int* byCount);

/* Bytes taken and not yet handed over to the system: the queue and the
 * line's own backlog. */
size_t writerWaiting(struct PortShared* shared);

#ifdef __cplusplus
}
#endif

#endif
