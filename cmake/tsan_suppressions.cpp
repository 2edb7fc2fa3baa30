// ThreadSanitizer's suppressions, built into every program of a TEVRA_SANITIZE_THREAD build (the
// program and the tests, which start it): they hold wherever the program runs, with no setting to pass.
// GLib and the libraries on it (GIO's D-Bus client, libsecret's secure memory) lock with futexes
// ThreadSanitizer does not see, so it reports their hand-overs between threads as races: those reports
// are about the locks it can't see, not about this program.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libsecret-1.so\n";
}
