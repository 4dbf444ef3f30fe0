# libFuzzer targets, one per parser, and one of the connection machinery
# (clang only; see the "fuzz" preset).
foreach(name snapshot_reader profile_loader requirement_parser frame_decoder connection)
  add_executable(${name}_fuzzer fuzz/${name}_fuzzer.cc fuzz/sanitizer_defaults.cc)
  target_link_libraries(${name}_fuzzer PRIVATE sensing platform_sim platform_linux)
  target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
  target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
endforeach()

# The applesmc driver backend on arbitrary driver directories.
add_executable(driver_attributes_fuzzer fuzz/driver_attributes_fuzzer.cc fuzz/sanitizer_defaults.cc)
target_link_libraries(driver_attributes_fuzzer PRIVATE sensing platform_applesmc)
target_compile_options(driver_attributes_fuzzer PRIVATE -fsanitize=fuzzer)
target_link_options(driver_attributes_fuzzer PRIVATE -fsanitize=fuzzer)

# Every source of the fuzz build carries libFuzzer's coverage and comparison
# hooks, so that a fuzzer is guided by the code it drives, not only by the
# code of its own file and the headers that file instantiates.
# The libraries' own functions are left out of them (fuzz/coverage_ignorelist.txt).
target_compile_options(project_options INTERFACE -fsanitize=fuzzer-no-link
  -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/coverage_ignorelist.txt)
