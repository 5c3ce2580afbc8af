// SanitizerHooks: what the leak checker of a sanitized build is told about
// the processes that host the bridge module (tarvik-sim and the tests).
//
// The module loads the system's DNS-SD library, Avahi's compatibility layer
// over D-Bus, which keeps a few allocations of its own after each
// registration attempt. They are the library's, not the module's, and are
// not reported; everything else still is. Without a sanitizer nothing calls
// this hook.

/// Read by LeakSanitizer at start-up: one suppression per line.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libavahi-common.so\n"
         "leak:libavahi-client.so\n"
         "leak:libdns_sd.so\n"
         "leak:libdbus-1.so\n";
}
