// Under ASan, the window tests unwind allocation stacks fully: GLib, GTK
// and WebKit have no frame pointers, and the suppressions for their own
// process-long allocations (tests/lsan.supp) need the frames past them to
// tell those from ours. Without ASan nothing calls this.

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name ASan looks for
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
