/* The library that crash_demo opens with dlopen after enabling the reporter: its crash, two calls
 * deep, must come out of the report named, with the library's own name and build-id. */
int* volatile demo_module_null = 0;

__attribute__((noinline)) int demo_module_inner(int depth) {
    *demo_module_null = depth;
    __asm__ volatile("" ::: "memory");
    return depth + 1;
}

__attribute__((noinline)) int demo_module_outer(int depth) {
    const int result = demo_module_inner(depth + 1);
    __asm__ volatile("" ::: "memory"); /* no tail call: the outer frame stays */
    return result * 2;
}
