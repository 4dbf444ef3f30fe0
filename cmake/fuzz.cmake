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
