/* The library's send queue; see burst_queue.h. Both arrays are used front to
 * back and moved down to the start when they run into their end, so the waiting
 * bytes are always one contiguous run that a single write() can take. */
#include "seriallib/burst_queue.h"

#include <stdlib.h>
#include <string.h>

int burstQueueInit(struct BurstQueue* q, size_t capacity)
{
    memset(q, 0, sizeof *q);
    if (capacity < 1)
        capacity = 1;
    q->bytes = malloc(capacity);
    /* Every burst holds at least one byte, except the caller's open one. */
    q->lengths = malloc((capacity + 2) * sizeof *q->lengths);
    if (!q->bytes || !q->lengths) {
        burstQueueFree(q);
        return 0;
    }
    q->capacity = capacity;
    return 1;
}

void burstQueueFree(struct BurstQueue* q)
{
    free(q->bytes);
    free(q->lengths);
    memset(q, 0, sizeof *q);
}

void burstQueueClear(struct BurstQueue* q)
{
    q->start = q->end = 0;
    q->first = q->last = 0;
    q->headStarted = 0;
    q->lastOpen = 0;
    q->discarding = 0;
}

size_t burstQueueSize(const struct BurstQueue* q)
{
    return q->end - q->start;
}

size_t burstQueuePeek(const struct BurstQueue* q, const unsigned char** data)
{
    *data = q->bytes + q->start;
    return q->end - q->start;
}

static void dropEmptyRecords(struct BurstQueue* q)
{
    if (q->first == q->last) {
        q->first = q->last = 0;
        q->headStarted = 0;
    }
    if (q->start == q->end)
        q->start = q->end = 0;
}

void burstQueueEndBurst(struct BurstQueue* q)
{
    q->discarding = 0;
    if (!q->lastOpen)
        return;
    q->lastOpen = 0;
    /* An open burst whose bytes have all been written is finished now. */
    if (q->last > q->first && q->lengths[q->last - 1] == 0) {
        --q->last;
        if (q->last == q->first)
            q->headStarted = 0;
    }
    dropEmptyRecords(q);
}

/* Removes the unstarted burst at index i, which is the head or the one right
 * behind a started head. */
static void removeBurst(struct BurstQueue* q, size_t i)
{
    const size_t length = q->lengths[i];
    if (i == q->first) {
        q->start += length;
    } else {
        /* Slide the started head's remaining bytes over the dropped burst. */
        const size_t head = q->lengths[q->first];
        memmove(q->bytes + q->start + length, q->bytes + q->start, head);
        q->start += length;
        q->lengths[i] = head;
    }
    ++q->first;
    ++q->droppedBursts;
    q->droppedBytes += length;
    dropEmptyRecords(q);
}

int burstQueuePush(struct BurstQueue* q, unsigned char byte)
{
    if (q->discarding) {
        ++q->droppedBytes;
        return 0;
    }
    if (!q->lastOpen) {
        if (q->last == q->capacity + 2) {
            memmove(q->lengths, q->lengths + q->first, (q->last - q->first) * sizeof *q->lengths);
            q->last -= q->first;
            q->first = 0;
        }
        q->lengths[q->last++] = 0;
        q->lastOpen = 1;
    }
    while (burstQueueSize(q) == q->capacity) {
        const size_t oldest = q->first + (q->headStarted ? 1 : 0);
        if (oldest + 1 >= q->last) {
            /* Nothing older can go: the caller's own burst is longer than the
             * queue. It goes (or, when it has started, its rest goes). */
            const int started = oldest >= q->last;
            if (!started) {
                const size_t length = q->lengths[oldest];
                q->lengths[oldest] = 0;
                q->end -= length;
                q->droppedBytes += length;
                --q->last;
                dropEmptyRecords(q);
            }
            q->lastOpen = 0;
            q->discarding = 1;
            ++q->droppedBursts;
            ++q->droppedBytes;
            return 0;
        }
        removeBurst(q, oldest);
    }
    if (q->end == q->capacity) {
        memmove(q->bytes, q->bytes + q->start, q->end - q->start);
        q->end -= q->start;
        q->start = 0;
    }
    q->bytes[q->end++] = byte;
    ++q->lengths[q->last - 1];
    return 1;
}

void burstQueueConsume(struct BurstQueue* q, size_t n)
{
    while (n > 0 && q->first < q->last) {
        size_t* head = &q->lengths[q->first];
        const size_t take = n < *head ? n : *head;
        *head -= take;
        q->start += take;
        n -= take;
        q->headStarted = 1;
        if (*head > 0)
            break;
        if (q->first + 1 == q->last && q->lastOpen)
            break; /* the caller may still add to it: it stays started */
        ++q->first;
        q->headStarted = 0;
    }
    dropEmptyRecords(q);
}

size_t burstQueueHeadSize(const struct BurstQueue* q)
{
    return q->first < q->last ? q->lengths[q->first] : 0;
}

int burstQueueHeadStarted(const struct BurstQueue* q)
{
    return q->first < q->last && q->headStarted;
}

size_t burstQueueDropUnstarted(struct BurstQueue* q)
{
    const size_t before = burstQueueSize(q);
    if (!burstQueueHeadStarted(q) || q->lengths[q->first] == 0) {
        burstQueueClear(q);
        return before;
    }
    q->end = q->start + q->lengths[q->first];
    q->last = q->first + 1;
    q->lastOpen = 0;
    q->discarding = 0;
    dropEmptyRecords(q);
    return before - burstQueueSize(q);
}
