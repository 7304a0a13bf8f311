/* A library for the crash report benchmark built without unwind tables but with debugging
 * information, so that its only call-frame table is the .debug_frame of its file: a chain of a
 * thousand distinct functions, each calling the next (a stack of distinct frames as deep as asked),
 * and thirteen thousand small functions beside them, so that the table has the size of a large
 * library's (about half a megabyte). */
typedef int (*bench_deep_callback)(void* context);
typedef int (*bench_link)(int depth, bench_deep_callback callback, void* context);
extern const bench_link bench_links[];

int bench_deep_filler_next(int x);
int bench_deep_filler_next(int x) {
    return x + 1;
}

/* clang-format off */
#define FILLER(n)                                                                                            \
    __attribute__((noinline)) int bench_deep_filler_##n(int x);                                              \
    __attribute__((noinline)) int bench_deep_filler_##n(int x) {                                             \
        __asm__ volatile("" ::: "memory");                                                                   \
        return x * (n + 1) + bench_deep_filler_next(x);                                                      \
    }
#define FILLER10(n) FILLER(n##0) FILLER(n##1) FILLER(n##2) FILLER(n##3) FILLER(n##4) FILLER(n##5)           \
    FILLER(n##6) FILLER(n##7) FILLER(n##8) FILLER(n##9)
#define FILLER100(n) FILLER10(n##0) FILLER10(n##1) FILLER10(n##2) FILLER10(n##3) FILLER10(n##4)             \
    FILLER10(n##5) FILLER10(n##6) FILLER10(n##7) FILLER10(n##8) FILLER10(n##9)
#define FILLER1000(n) FILLER100(n##0) FILLER100(n##1) FILLER100(n##2) FILLER100(n##3) FILLER100(n##4)       \
    FILLER100(n##5) FILLER100(n##6) FILLER100(n##7) FILLER100(n##8) FILLER100(n##9)

FILLER1000(1) FILLER1000(2) FILLER1000(3) FILLER1000(4) FILLER1000(5) FILLER1000(6) FILLER1000(7)
FILLER1000(8) FILLER1000(9) FILLER1000(10) FILLER1000(11) FILLER1000(12) FILLER1000(13)

/* Link n calls link n-1 through the table, and the last calls back: every frame a function of
 * its own. */
#define LINK(n)                                                                                              \
    __attribute__((noinline)) int bench_link_##n(int depth, bench_deep_callback callback, void* context);    \
    __attribute__((noinline)) int bench_link_##n(int depth, bench_deep_callback callback, void* context) {   \
        const int r = depth == 0 ? callback(context) : bench_links[depth - 1](depth - 1, callback, context); \
        __asm__ volatile("" ::: "memory");                                                                   \
        return r + 1;                                                                                        \
    }
#define LINK10(n) LINK(n##0) LINK(n##1) LINK(n##2) LINK(n##3) LINK(n##4) LINK(n##5) LINK(n##6) LINK(n##7)   \
    LINK(n##8) LINK(n##9)
#define LINK100(n) LINK10(n##0) LINK10(n##1) LINK10(n##2) LINK10(n##3) LINK10(n##4) LINK10(n##5)           \
    LINK10(n##6) LINK10(n##7) LINK10(n##8) LINK10(n##9)
LINK100(1) LINK100(2) LINK100(3) LINK100(4) LINK100(5) LINK100(6) LINK100(7) LINK100(8) LINK100(9)
LINK100(10)

#define REF(n) bench_link_##n,
#define REF10(n) REF(n##0) REF(n##1) REF(n##2) REF(n##3) REF(n##4) REF(n##5) REF(n##6) REF(n##7) REF(n##8)  \
    REF(n##9)
#define REF100(n) REF10(n##0) REF10(n##1) REF10(n##2) REF10(n##3) REF10(n##4) REF10(n##5) REF10(n##6)       \
    REF10(n##7) REF10(n##8) REF10(n##9)
const bench_link bench_links[] = {REF100(1) REF100(2) REF100(3) REF100(4) REF100(5) REF100(6) REF100(7)
                                  REF100(8) REF100(9) REF100(10)};
/* clang-format on */

/* Calls `callback` under `depth` frames of the chain. */
int bench_deep(int depth, bench_deep_callback callback, void* context);
int bench_deep(int depth, bench_deep_callback callback, void* context) {
    if (depth < 1 || depth > (int)(sizeof(bench_links) / sizeof(bench_links[0])))
        return -1;
    return bench_links[depth - 1](depth - 1, callback, context);
}
