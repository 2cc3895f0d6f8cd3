// Leaks the leak checker should not report in the widget tests: fontconfig
// keeps its font cache for the life of the process, on purpose.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
