/* A small library that the image list tests load and unload. */
int crash_test_module_answer(void) { return 42; }
