/* A library for the crash report benchmark, with a thousand small functions before the one it is
 * looked up by, so that its unwind tables have the size of a real library's. Built with and
 * without .eh_frame_hdr. */
int bench_filler_next(int x);
int bench_filler_next(int x) {
    return x + 1;
}

/* clang-format off */
#define FILLER(n)                                                                                            \
    __attribute__((noinline)) int bench_filler_##n(int x) {                                                  \
        __asm__ volatile("" ::: "memory");                                                                   \
        return x * (n + 1) + bench_filler_next(x);                                                           \
    }
#define FILLER10(n) FILLER(n##0) FILLER(n##1) FILLER(n##2) FILLER(n##3) FILLER(n##4) FILLER(n##5)           \
    FILLER(n##6) FILLER(n##7) FILLER(n##8) FILLER(n##9)
#define FILLER100(n) FILLER10(n##0) FILLER10(n##1) FILLER10(n##2) FILLER10(n##3) FILLER10(n##4)             \
    FILLER10(n##5) FILLER10(n##6) FILLER10(n##7) FILLER10(n##8) FILLER10(n##9)

FILLER100(1) FILLER100(2) FILLER100(3) FILLER100(4) FILLER100(5)
FILLER100(6) FILLER100(7) FILLER100(8) FILLER100(9) FILLER100(10)
/* clang-format on */

typedef void (*bench_module_callback)(void* context);

__attribute__((noinline)) int bench_module_inner(bench_module_callback callback, void* context) {
    callback(context);
    __asm__ volatile("" ::: "memory"); /* no tail call: this frame stays */
    return 1;
}
