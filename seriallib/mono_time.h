#ifndef RELAYBENCH_MONO_TIME_H
#define RELAYBENCH_MONO_TIME_H
/*
 * Times of the serial library: points on CLOCK_MONOTONIC as struct timespec,
 * spans as nanoseconds in a long long (292 years either way).
 *
 * How it works: monoNow reads the clock; the others only compute and never
 * fail. The line's clock, the read wait, the burst pauses and the close
 * bound are all kept this way, so a change of the wall clock moves none of
 * them.
 */
#include <stdint.h>
#include <time.h>

/* The monotonic clock now. */
static inline struct timespec monoNow(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

/* t moved on by ns (ns >= 0). */
static inline struct timespec monoAddNs(struct timespec t, long long ns)
{
    t.tv_sec += (time_t)(ns / 1000000000LL);
    t.tv_nsec += (long)(ns % 1000000000LL);
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

/* t moved on by ms (ms >= 0). */
static inline struct timespec monoAddMs(struct timespec t, long ms)
{
    return monoAddNs(t, ms * 1000000LL);
}

/* Nanoseconds from `from` to `to`; negative when `to` comes first. */
static inline long long monoNsBetween(struct timespec from, struct timespec to)
{
    return (long long)(to.tv_sec - from.tv_sec) * 1000000000LL + (to.tv_nsec - from.tv_nsec);
}

/* The later of two points. */
static inline struct timespec monoLater(struct timespec a, struct timespec b)
{
    return monoNsBetween(a, b) > 0 ? b : a;
}

/* The point as nanoseconds since the clock's start, as LINEREPORT gives it. */
static inline int64_t monoToNs(struct timespec t)
{
    return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* A span as a struct timespec, for ppoll and nanosleep (ns >= 0). */
static inline struct timespec monoSpan(long long ns)
{
    const struct timespec span = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
    return span;
}

/* Milliseconds from now until t, rounded up; 0 when t has passed. */
static inline int monoMsUntil(struct timespec t)
{
    const long long ns = monoNsBetween(monoNow(), t);
    if (ns <= 0)
        return 0;
    const long long ms = (ns + 999999LL) / 1000000LL;
    return ms > 0x7fffffff ? 0x7fffffff : (int)ms;
}

/* Sleeps ns (nothing for ns <= 0); a signal may end it early. */
static inline void monoSleepNs(long long ns)
{
    if (ns <= 0)
        return;
    const struct timespec pause = monoSpan(ns);
    nanosleep(&pause, NULL);
}

#endif
