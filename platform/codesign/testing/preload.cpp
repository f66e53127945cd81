// A library that does nothing: the code-signing tests preload it into a signed program.
extern "C" int trd_codesign_test_preloaded() { return 1; }
