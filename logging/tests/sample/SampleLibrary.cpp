// A small library for the System-folder loading tests.
extern "C" __attribute__((visibility("default"))) int LoggingSampleAnswer() { return 42; }
