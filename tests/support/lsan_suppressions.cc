// Leak-check settings built into the host's AddressSanitizer tests that open an X display, so that
// they hold however the test is started (ctest or by hand).

// Mesa's GLX driver, loaded when GDK opens the X display, keeps a buffer from its one-time set-up
// that it never frees. The driver is unloaded before the leak check, so only a full stack of the
// allocation (not the fast one, which stops at the unloaded driver) reaches libGLX_mesa's frames.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" const char* __lsan_default_suppressions() { return "leak:libGLX_mesa.so\n"; }
