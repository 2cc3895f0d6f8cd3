// A tiny library for the loader's tests: one C entry point.
extern "C" __attribute__((visibility("default"))) int quorvel_test_module_answer() { return 42; }
