# Tests written as scripts: they drive the real executables with real tools
# (tmux, groff, systemd-analyze, a Prometheus parser, a JSON Schema validator,
# CMake itself). Each gets the build and source folders as its arguments.
set(HELPER_TEST_PYTHON /usr/bin/python3 CACHE FILEPATH "Debian's Python, with its python3-* packages")
set(script_test_dependencies sensor-helper sensorctl codesign)

foreach(name conventions_test metrics_test schema_test readme_walkthrough watch_terminal_test
             layering_test namespace_test)
  add_test(NAME ${name} COMMAND ${HELPER_TEST_PYTHON} ${PROJECT_SOURCE_DIR}/tests/scripts/${name}.py
                                ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT 300)
endforeach()
foreach(name manpage_test completion_test install_units_test check_style_test)
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/scripts/${name}.sh
                                ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT 600)
endforeach()
# The contract's package is built from scratch (two small projects beside the
# whole one): once, in the optimised build's suite, not again under each
# sanitizer.
if(NOT HELPER_SANITIZE)
  add_test(NAME consumer_package_test COMMAND ${PROJECT_SOURCE_DIR}/tests/scripts/consumer_package_test.sh
                                              ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  # The longest test: started first, it runs beside the others instead of
  # after them (ctest has no timings of its own in a fresh build folder).
  set_tests_properties(consumer_package_test PROPERTIES LABELS e2e TIMEOUT 600 COST 1000)
endif()
