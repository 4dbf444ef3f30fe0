// AddressSanitizer's settings in every fuzzer, unless ASAN_OPTIONS says
// otherwise. libFuzzer checks for leaks after each input that found something
// new without freeing all it took, and that check walks every chunk the
// allocator holds, the freed ones waiting in quarantine included: with the
// default quarantine of 256 MB one check cost as much as about a hundred
// inputs of the connection fuzzer. 16 MB still keeps the memory that many
// recent inputs freed poisoned, so a use after free is still caught.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
