add_executable(unit_tests
  client/metrics_text_test.cc
  client/snapshot_table_test.cc
  client/sparkline_test.cc
  client/text_escape_test.cc
  client/watch_screen_test.cc
  contract/helper_constants_test.cc
  contract/document_writer_test.cc
  contract/helper_snapshot_test.cc
  json/json_document_test.cc
  json/json_number_test.cc
  json/json_tokenizer_test.cc
  platform/bytes_test.cc
  platform/kernel_test.cc
  platform/smc_device_test.cc
  platform/linux/dispatch_test.cc
  platform/sim/constant_smc_test.cc
  platform/sim/machine_motion_test.cc
  platform/sim/machine_profile_test.cc
  platform/sim/value_bytes_test.cc
  platform/linux/posix_files_test.cc
  platform/linux/read_file_test.cc
  platform/linux/user_test.cc
  platform/linux/codesign/mapped_code_test.cc
  platform/linux/codesign/peer_identity_test.cc
  platform/linux/codesign/requirement_test.cc
  platform/linux/codesign/signing_test.cc
  platform/linux/ipc/owned_socket_file_test.cc
  platform/linux/ipc/wire_format_test.cc
  sensing/sensor_list_test.cc
  sensing/smc_test.cc
  sensing/snapshot_builder_test.cc
  sensing/thermal_sensors_test.cc
  helper/helper_service_test.cc
  helper/helper_service_listener_test.cc
  helper/helper_service_snapshot_test.cc
  helper/helper_service_uninstall_test.cc)
target_link_libraries(unit_tests PRIVATE helper_core client_core platform_machines platform_client test_support GTest::gtest GTest::gtest_main
                      GTest::gmock)
target_compile_definitions(unit_tests PRIVATE
  SOURCE_DIR="${PROJECT_SOURCE_DIR}")
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 30 PROPERTIES LABELS unit)

# Benchmarks (not tests).
add_executable(smc_bench bench/smc_bench.cc)
target_link_libraries(smc_bench PRIVATE sensing platform_sim benchmark::benchmark)

# End-to-end tests that start the real executables.
add_library(test_support tests/subprocess.cc)
target_compile_definitions(test_support PRIVATE BUILD_DIR="${PROJECT_BINARY_DIR}" SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(test_support PUBLIC project_options GTest::gtest)

add_executable(xpc_test_peer tests/xpc_test_peer.cc)
target_link_libraries(xpc_test_peer PRIVATE platform_linux)

# A hostile process for the code-identity tests, in C as such a program is
# written: it sets its executable link to a file it does not run.
enable_language(C)
add_executable(exe_swapper tests/exe_swapper.c)
target_compile_options(exe_swapper PRIVATE -Wall -Wextra)

add_executable(e2e_tests tests/print_mode_test.cc tests/socket_xpc_test.cc tests/listener_mode_test.cc
  tests/install_test.cc tests/code_identity_test.cc)
target_link_libraries(e2e_tests PRIVATE test_support helper_core platform_machines GTest::gtest GTest::gtest_main GTest::gmock)
add_dependencies(e2e_tests sensor-helper sensorctl codesign xpc_test_peer exe_swapper)
gtest_discover_tests(e2e_tests DISCOVERY_TIMEOUT 30 PROPERTIES LABELS e2e)

add_executable(idle_exit_test tests/idle_exit_test.cc)
target_link_libraries(idle_exit_test PRIVATE test_support GTest::gtest GTest::gtest_main)
add_dependencies(idle_exit_test sensor-helper)
# Its cases wait for the helper's real idle exit: started first, beside the
# rest of the suite.
gtest_discover_tests(idle_exit_test DISCOVERY_TIMEOUT 30 PROPERTIES LABELS idle_exit COST 500)
add_executable(snapshot_bench bench/snapshot_bench.cc)
target_link_libraries(snapshot_bench PRIVATE sensing platform_sim benchmark::benchmark)
# The baseline of the whole-process timings: compiled and linked as the helper is.
add_executable(empty_program bench/empty_program.cc)
target_link_libraries(empty_program PRIVATE project_options project_code_options helper_executable_options)
add_executable(process_timing bench/process_timing.cc)
target_link_libraries(process_timing PRIVATE test_support)
add_dependencies(process_timing sensor-helper empty_program)
add_executable(ipc_bench bench/ipc_bench.cc)
target_link_libraries(ipc_bench PRIVATE helper_core platform_machines benchmark::benchmark)
add_executable(request_bench bench/request_bench.cc)
target_link_libraries(request_bench PRIVATE helper_core platform_sim platform_linux benchmark::benchmark)
add_executable(idle_program bench/idle_program.cc)
add_executable(helper_memory bench/helper_memory.cc)
target_link_libraries(helper_memory PRIVATE platform_linux)
target_compile_definitions(helper_memory PRIVATE BUILD_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(helper_memory sensor-helper idle_program)

# The applesmc driver backend: unit tests on directories held in memory and on
# real files, and the helper printing driver directories laid out on disk.
add_library(driver_trees tests/driver_trees.cc)
target_link_libraries(driver_trees PUBLIC platform_machines test_support)
target_sources(unit_tests PRIVATE
  platform/applesmc/attribute_files_test.cc
  platform/applesmc/driver_kernel_test.cc)
target_link_libraries(unit_tests PRIVATE driver_trees)
target_sources(e2e_tests PRIVATE tests/applesmc_print_test.cc)
target_link_libraries(e2e_tests PRIVATE driver_trees)
add_executable(applesmc_bench bench/applesmc_bench.cc)
target_link_libraries(applesmc_bench PRIVATE sensing driver_trees benchmark::benchmark)

include(cmake/script_tests.cmake)

add_executable(admission_bench bench/admission_bench.cc)
target_link_libraries(admission_bench PRIVATE platform_linux)
target_compile_definitions(admission_bench PRIVATE BUILD_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(admission_bench sensor-helper xpc_test_peer codesign)
# The whole request path of the helper process against bare servers of its
# thread model, driven by a separate client process.
add_executable(request_client bench/request_client.cc)
target_link_libraries(request_client PRIVATE platform_linux)
add_executable(bare_server bench/bare_server.cc)
target_link_libraries(bare_server PRIVATE platform_linux)
add_executable(request_path_bench bench/request_path_bench.cc)
target_link_libraries(request_path_bench PRIVATE contract)
target_compile_definitions(request_path_bench PRIVATE BUILD_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(request_path_bench sensor-helper request_client bare_server codesign)
add_executable(identity_bench bench/identity_bench.cc)
target_link_libraries(identity_bench PRIVATE platform_linux)

# The deterministic simulation: the helper's own code on a simulated platform
# whose every interleaving a seed chooses (simulation/world.h). CI runs a fixed
# set of seeds and a few seconds of random ones; README says how to run longer.
add_library(simulation
  simulation/device.cc
  simulation/expected.cc
  simulation/explorer.cc
  simulation/memory_files.cc
  simulation/world.cc
  simulation/world_actions.cc
  simulation/world_checks.cc)
target_link_libraries(simulation PUBLIC helper_core platform_sim)
add_executable(sim_explore simulation/sim_explore.cc)
target_link_libraries(sim_explore PRIVATE simulation)
target_sources(unit_tests PRIVATE simulation/world_test.cc platform/sim/memory_xpc_test.cc
               platform/sim/stepped_dispatch_test.cc)
target_link_libraries(unit_tests PRIVATE simulation)
add_test(NAME sim_explore_fixed_seeds COMMAND sim_explore --seed 1 --steps 200 --schedules 1000)
add_test(NAME sim_explore_random_batch
         COMMAND sh -c "exec \"$0\" --seed $(od -An -N4 -tu4 /dev/urandom) --steps 200 --seconds 5"
                 $<TARGET_FILE:sim_explore>)
set_tests_properties(sim_explore_fixed_seeds sim_explore_random_batch PROPERTIES LABELS sim)
add_executable(removal_bench bench/removal_bench.cc)
target_link_libraries(removal_bench PRIVATE platform_linux)
