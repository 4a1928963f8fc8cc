// Settings built into every program of the asan variant (AddressSanitizer, LeakSanitizer and
// UndefinedBehaviorSanitizer), so that they hold however it is started: by ctest, by hand from
// any folder, or as the child process of a death test. An environment variable
// (ASAN_OPTIONS...) still overrides them for one run.

// Mesa's GLX driver, loaded when GDK opens an X display, keeps a buffer from its one-time set-up
// that it never frees. The driver is unloaded before the leak check, so only a full stack of the
// allocation (not the fast one, which stops at the unloaded driver) reaches libGLX_mesa's frames.
// The full stack makes allocation slower, for every program of the variant alike.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" const char* __lsan_default_suppressions() {
  // The leak described above: outside the project, once per process.
  return "leak:libGLX_mesa.so\n";
}

// A report names the path that led to the fault, not only its line.
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }
