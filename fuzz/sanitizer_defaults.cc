// AddressSanitizer's settings in every fuzzer, unless ASAN_OPTIONS says
// otherwise. libFuzzer checks for leaks after each input that found something
// new without freeing all it took, and that check walks every chunk the
// allocator holds, the freed ones waiting in quarantine included: with the
// default quarantine of 256 MB one check cost as much as about a hundred
// inputs of the connection fuzzer. 16 MB still keeps the memory that many
// recent inputs freed poisoned, so a use after free is still caught.
//
// Every allocation and every free records the calls that led to it, for the
// report of an error on that memory. Walking and storing the default thirty
// frames (the connection fuzzer allocates some 25 times per connection, from
// deep in Asio's handlers) cost an input that connects four times 4 to 9% of
// its time; five frames still name the function that allocated or freed and
// its callers, and errors are found the same. A report that needs the whole
// path comes from running its input again with
// ASAN_OPTIONS=malloc_context_size=30.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:malloc_context_size=5";
}
