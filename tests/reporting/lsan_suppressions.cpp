// Pango starts a thread of its own that loads the process-wide fontconfig configuration
// from the system's XML files, and fontconfig's parser loses a few blocks there. The
// renderer never uses that configuration (it builds a private one). fontconfig has no
// frame pointers, so the leak's stack shows only its own frames: match the library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
