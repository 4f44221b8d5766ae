#ifndef RELAYBENCH_BURST_QUEUE_H
#define RELAYBENCH_BURST_QUEUE_H
/*
 * The bytes the serial library holds for a line that cannot take them yet,
 * kept as bursts: the bytes a caller sent back to back form one burst (a frame,
 * or the four frames of one tick). The queue never splits a burst: when it is
 * full, the oldest bursts that have not begun to leave go first, whole. A burst
 * of which some bytes have already been written ("started") is never dropped,
 * since its other half is on the line already.
 *
 * Only a burst longer than the whole queue cannot be kept whole: it is dropped
 * when it has not started yet, or else its bytes beyond the room are dropped.
 * Either way the rest of that burst is dropped too, up to the caller's next
 * pause, so no later byte of it slips in behind the hole.
 *
 * Not thread-safe: the serial library holds its lock around every call.
 */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct BurstQueue {
    unsigned char* bytes; /* capacity bytes; the queue is bytes[start, end) */
    size_t capacity;
    size_t start, end;
    size_t* lengths; /* bytes left of each burst, oldest first: lengths[first, last) */
    size_t first, last;
    int headStarted; /* some bytes of the oldest burst have been written */
    int lastOpen; /* the caller may still add to the newest burst */
    int discarding; /* the caller's current burst is being dropped */
    unsigned long droppedBursts;
    unsigned long droppedBytes;
};

/* Makes an empty queue for capacity bytes (at least 1). Gives 0 when out of memory. */
int burstQueueInit(struct BurstQueue* q, size_t capacity);

/* Frees the queue's memory; the queue is empty and unusable afterwards. */
void burstQueueFree(struct BurstQueue* q);

/* Throws away every byte, started or not; the next byte begins a new burst. */
void burstQueueClear(struct BurstQueue* q);

/* The caller paused: its next byte begins a new burst. */
void burstQueueEndBurst(struct BurstQueue* q);

/* Adds one byte to the caller's current burst, dropping the oldest unstarted
 * bursts if there is no room. Gives 1 when the byte is queued, 0 when it was
 * dropped along with the rest of its burst. */
int burstQueuePush(struct BurstQueue* q, unsigned char byte);

/* Bytes waiting to be written. */
size_t burstQueueSize(const struct BurstQueue* q);

/* The oldest waiting bytes, in one contiguous run; gives how many (0 when empty). */
size_t burstQueuePeek(const struct BurstQueue* q, const unsigned char** data);

/* n bytes from the front were written: the oldest burst counts as started. */
void burstQueueConsume(struct BurstQueue* q, size_t n);

/* Bytes of the oldest burst still waiting (0 when empty). They come first in
 * what burstQueuePeek() gives. */
size_t burstQueueHeadSize(const struct BurstQueue* q);

/* Some bytes of the oldest burst have been written; its rest must follow. */
int burstQueueHeadStarted(const struct BurstQueue* q);

/* Throws away every burst that has not begun to leave; a started one keeps its
 * rest. Gives the number of bytes thrown away (they do not count as drops). */
size_t burstQueueDropUnstarted(struct BurstQueue* q);

#ifdef __cplusplus
}
#endif

#endif
