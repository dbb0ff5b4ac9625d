/* SPDX-License-Identifier: MIT */
/* The rule that holds answers back, in plain C: the in-kernel responder
 * includes it as the socket responders do, so that both count alike.
 *
 * A token bucket of `burst` answers refilled at `rate` a second, kept as one
 * number, the time at which the bucket would be full again (a source never
 * seen has 0: full). An answer leaves when that time is no further ahead than
 * burst - 1 intervals, and moves it one interval on. One number can be taken
 * and put back with a compare-and-swap, which the kernel's processors need.
 * The interval is rounded up to whole nanoseconds, so never more than `rate`
 * answers a second leave, and never more than `burst` at once. */
#ifndef RAVELTO_ANSWER_LIMIT_RULE_H
#define RAVELTO_ANSWER_LIMIT_RULE_H

#include <linux/types.h>

#define RAVELTO_NS_PER_SECOND 1000000000ULL
/* Bounds that keep every sum below 2^64 for centuries of uptime. */
#define RAVELTO_LIMIT_RATE_MOST 100000000ULL
#define RAVELTO_LIMIT_BURST_MOST 100000000ULL

/* Why an answer was held back; the counters of both responders keep this order. */
enum ravelto_held_back { RAVELTO_HELD_SOURCE = 0, RAVELTO_HELD_TOTAL, RAVELTO_HELD_REASONS };

/* What a limit is as the rule uses it; interval_ns 0: no limit. */
struct ravelto_limit {
    __u64 interval_ns;
    __u64 tolerance_ns;
};

/* rate a second, burst at once; rate 0 is no limit. */
static inline struct ravelto_limit ravelto_limit_of(__u64 rate, __u64 burst) {
    struct ravelto_limit limit = {0, 0};
    if (rate == 0) return limit;
    if (burst == 0) burst = 1;
    limit.interval_ns = (RAVELTO_NS_PER_SECOND + rate - 1) / rate;
    limit.tolerance_ns = (burst - 1) * limit.interval_ns;
    return limit;
}

/* Whether an answer may leave at now_ns for a bucket full again at full_ns;
 * if so, *next_ns is the bucket's new time. */
static inline int ravelto_limit_admit(const struct ravelto_limit* limit, __u64 full_ns,
                                      __u64 now_ns, __u64* next_ns) {
    if (limit->interval_ns == 0) {
        *next_ns = full_ns;
        return 1;
    }
    const __u64 base = full_ns > now_ns ? full_ns : now_ns;
    if (base - now_ns > limit->tolerance_ns) return 0;
    *next_ns = base + limit->interval_ns;
    return 1;
}

#endif
