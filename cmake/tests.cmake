add_executable(unit_tests
  contract/helper_constants_test.cc
  contract/helper_snapshot_test.cc
  contract/json_number_test.cc
  platform/sim/machine_profile_test.cc
  sensing/smc_test.cc)
target_link_libraries(unit_tests PRIVATE sensing platform_sim GTest::gtest GTest::gtest_main
                      GTest::gmock)
target_compile_definitions(unit_tests PRIVATE
  SOURCE_DIR="${CMAKE_SOURCE_DIR}")
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit)

# Benchmarks (not tests).
add_executable(smc_bench bench/smc_bench.cc)
target_link_libraries(smc_bench PRIVATE sensing platform_sim benchmark::benchmark)
