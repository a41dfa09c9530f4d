// Settings of the sanitizer runtime for the executables of the sanitizer
// build (ORVANE_SANITIZE): the first finding ends the process with a report,
// whoever starts it (ctest, a test that runs orvane-cmd, a person). Its exit
// code is one that orvane-cmd never uses, so a test that expects a failing
// run cannot take a finding for it. ASAN_OPTIONS and UBSAN_OPTIONS set in
// the environment still win.

extern "C" {

const char* __asan_default_options() {
  return "exitcode=99:halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:"
         "strict_string_checks=1:check_initialization_order=1";
}

const char* __ubsan_default_options() { return "exitcode=99:halt_on_error=1:print_stacktrace=1"; }

// GStreamer, libvips and GLib keep process-wide tables (plugin registry,
// type system, caches) that they never free, and the HEIF encoder that the
// photo tests write their files with keeps one block; leaks in our own code
// still end the run.
// Quiet about the suppressions used, so that stderr stays the program's.
const char* __lsan_default_options() { return "print_suppressions=0"; }

const char* __lsan_default_suppressions() {
  return "leak:libgstreamer-1.0.so\n"
         "leak:libgstbase-1.0.so\n"
         "leak:libgstpulseaudio.so\n"
         "leak:libgstlibav.so\n"
         "leak:libgstisomp4.so\n"
         "leak:libavcodec.so\n"
         "leak:libvips.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libpulse.so\n"
         "leak:libx265.so\n";
}
}
