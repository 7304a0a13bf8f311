/* A library the image tests load at run time, built several times under other prefixes
 * (IMAGES_PREFIX): its call two deep hands the stack to the caller's callback, or without one
 * stores through a null pointer. Built with optimisation and without frame pointers, so that only
 * its unwind tables lead a stack walk out of it. */
#define IMAGES_GLUE2(a, b) a##b
#define IMAGES_GLUE(a, b) IMAGES_GLUE2(a, b)
#define IMAGES_FUNCTION(name) IMAGES_GLUE(IMAGES_PREFIX, name)

typedef void (*images_module_callback)(void* context);

static int* volatile images_null = 0;

__attribute__((noinline)) int IMAGES_FUNCTION(inner)(images_module_callback callback, void* context) {
    if (callback)
        callback(context);
    else
        *images_null = 1;
    __asm__ volatile("" ::: "memory"); /* no tail call: this frame stays */
    return 1;
}

__attribute__((noinline)) int IMAGES_FUNCTION(outer)(images_module_callback callback, void* context) {
    const int result = IMAGES_FUNCTION(inner)(callback, context);
    __asm__ volatile("" ::: "memory");
    return result * 2;
}
