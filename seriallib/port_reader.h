#ifndef RELAYBENCH_PORT_READER_H
#define RELAYBENCH_PORT_READER_H
/*
 * Reading the line, on the caller's thread: READBYTE and READBYTEAT.
 *
 * How it works: what waits on the line is taken in reads of up to
 * kPortReadChunk bytes into the caller's own buffer and given out byte by
 * byte, so a caller that reads until nothing waits keeps up with far more
 * than the line's rate; each read's time is kept with its bytes. When
 * nothing waits, READBYTE waits only while an answer is due: after a send,
 * until the read wait after the moment its byte left the library (while it
 * still waits in the queue, after the send). READBYTEAT waits as long as it
 * is told. A byte received ends the answer's wait. A waiting reader ends the
 * gathering of a burst on a line that gathers, so a query goes at once. A
 * line that hung up gives -1 at once; a device gives the bytes that came
 * before first, a connection does not.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The oldest byte received and not given out yet, 0..255. waitMs < 0: waits
 * as READBYTE does; else up to waitMs whether or not an answer is due. Sets
 * *receivedNs (when not NULL) to the CLOCK_MONOTONIC time at which the
 * library took the byte from the line. Gives -1, *receivedNs untouched, when
 * no byte came, the line hung up or no port is open. */
int16_t readerNext(int waitMs, int64_t* receivedNs);

#ifdef __cplusplus
}
#endif

#endif
