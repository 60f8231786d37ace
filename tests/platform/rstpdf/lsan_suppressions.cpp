// Pango starts a thread of its own that loads the process-wide fontconfig configuration
// from the system's XML files, and fontconfig's parser loses a few blocks there. The
// renderer never uses that configuration (it builds a private one). fontconfig has no
// frame pointers, so the leak's stack shows only its own frames: match the library.
// libhyphen's loader loses a few hundred bytes of every UTF-8 dictionary it reads (the
// English one), whether or not it is freed again.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libhyphen.so\n"; }
