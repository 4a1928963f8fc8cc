// Settings built into every program of the tsan variant (ThreadSanitizer), so that they hold
// however it is started: by ctest, by hand from any folder, or as the child process of a death
// test. An environment variable (TSAN_OPTIONS) still overrides them for one run.
//
// Each suppression covers a hand-off inside a system library that is not built with the
// sanitizer: the library's own atomics and futexes are invisible to it, so memory the library
// passes between its threads looks raced. Only the library's own functions are named, and only
// where both sides of the report are the library's; nothing of the project is suppressed. Frames
// of an uninstrumented library show only as the caller of an intercepted call (memcpy, malloc,
// free, pthread_mutex_lock...), so that caller is the narrowest name there is; a whole library
// is named only where no name of it is narrower.

// The first report fails the running test, rather than the whole program once it exits.
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }

extern "C" const char* __tsan_default_suppressions() {
  return
      // libpulse recycles its packets, tag structures and ring buffer reads through lock-free
      // free lists shared by all its threads (each stream's threaded main loop, a test's own
      // recorder). A buffer that one main loop thread released and another took again is
      // written by both, the hand-off between them being libpulse's uninstrumented atomics.
      // Under load the threads interleave more, so the same buffer changes threads more often.
      "race:pa_packet_new_data\n"
      "race:pa_srbchannel_read\n"
      "race:pa_iochannel_read_with_ancil_data\n"
      "race:pa_tagstruct_puts\n"
      "race:pa_tagstruct_put_arbitrary\n"
      // libpulse creates a static mutex when it is first needed and publishes it with an
      // uninstrumented compare-and-swap. In a fresh process the stream's thread and its main
      // loop thread may both reach it at once (more often under load): the second one locks a
      // mutex whose allocation (pa_xmalloc) it has no visible hand-off from. Named by the
      // allocation, a race against the allocation itself: a use after free still reports.
      "race:pa_xmalloc\n"
      // GLib hands its own blocks between threads (sources attached to another thread's main
      // context, GDBus's worker thread, its reader-writer locks) under locks built on futexes
      // that ThreadSanitizer cannot see. The functions involved are internal (no symbol to name),
      // and naming the allocating one, g_malloc0, would hide every hand-off of a block of ours
      // allocated through GLib: a race against an allocation is reported on every word of the
      // block, the fields written after it included. Ignoring what GLib itself does through
      // intercepted calls (its allocations, frees, copies and locks) keeps those reports: the
      // fields our code writes are still checked.
      "called_from_lib:libglib-2.0.so.0\n"
      // GObject and GIO hand work between their threads (GDBus's worker thread, the main
      // contexts a connection dispatches to, the child watch of a test's bus and X server) the
      // same way, under GLib's futex-based locks.
      "called_from_lib:libgobject-2.0.so.0\n"
      "called_from_lib:libgio-2.0.so.0\n"
      // libX11 1.8 unlocks a display's mutex twice when an I/O error exit handler returns
      // instead of ending the process: once before it calls the handlers, once more in the call
      // that found the connection broken. Only the key source's own thread uses that connection,
      // so the second unlock releases nobody else's lock.
      "mutex:XPending\n"
      // glibc's time zone set-up behind GLib's log time stamps, locked inside glibc.
      "race:tzset_internal\n";
}
