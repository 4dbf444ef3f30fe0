# Install rules (GNUInstallDirs), in two components that are also the two
# Debian packages:
#   runtime   sensorctl in bindir, the helper in libexecdir, the signing
#             stand-in as sensor-helper-codesign, the man pages (compressed),
#             bash completion, the systemd user units and the launchd plist,
#             the copyright and changelog.
#   contract  the contract's headers, its static libraries and the CMake
#             package SensorHelperContract (the -dev package).
# Paths that name the installed helper are made when installing, from the
# prefix given then (`cmake --install --prefix DIR`). `--strip` (and the .deb)
# strips every binary and static library inside the prefix, as Debian's
# tools do: debug information and the .comment and .note sections.

# The identifiers, read from their one definition.
file(STRINGS ${PROJECT_SOURCE_DIR}/contract/helper_constants.h constant_lines
     REGEX "^inline constexpr std::string_view [A-Za-z]+ = \"")
foreach(line IN LISTS constant_lines)
  if(line MATCHES "std::string_view ([A-Za-z]+) = \"([^\"]*)\"")
    set(contract_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  endif()
endforeach()
set(HELPER_IDENTIFIER "${contract_helperIdentifier}")
set(MACH_SERVICE_NAME "${contract_machServiceName}")

# Compressed as Debian wants them (gzip -9n: no name, no time stamp), when
# configuring, so that installing any component finds them whatever was built;
# a change to a source configures again.
find_program(GZIP_PROGRAM gzip REQUIRED)
foreach(source IN ITEMS man/man1/sensorctl.1 man/man1/sensor-helper-codesign.1
                        man/man8/sensor-helper.8 changelog)
  set(output ${PROJECT_BINARY_DIR}/packaging/${source}.gz)
  get_filename_component(output_dir ${output} DIRECTORY)
  file(MAKE_DIRECTORY ${output_dir})
  execute_process(COMMAND ${GZIP_PROGRAM} -9nc ${PROJECT_SOURCE_DIR}/packaging/${source}
                  OUTPUT_FILE ${output} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot compress packaging/${source}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${source})
endforeach()

set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME runtime)
install(TARGETS sensorctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(TARGETS sensor-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR} COMPONENT runtime)
# The build calls the stand-in `codesign`, as the walk-through does; installed,
# it takes a name no other system's tool has.
install(PROGRAMS $<TARGET_FILE:codesign> DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME sensor-helper-codesign COMPONENT runtime)
install(FILES ${PROJECT_BINARY_DIR}/packaging/man/man1/sensorctl.1.gz
              ${PROJECT_BINARY_DIR}/packaging/man/man1/sensor-helper-codesign.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES ${PROJECT_BINARY_DIR}/packaging/man/man8/sensor-helper.8.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT runtime)
install(FILES packaging/sensorctl.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME sensorctl COMPONENT runtime)

# The contract as a library for apps: find_package(SensorHelperContract CONFIG)
# gives SensorHelper::contract.
install(TARGETS contract json_document EXPORT SensorHelperContractTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT contract)
install(FILES contract/helper_constants.h contract/helper_snapshot.h contract/helper_xpc_protocol.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sensor-helper/contract COMPONENT contract)
set(contract_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/SensorHelperContract)
install(EXPORT SensorHelperContractTargets NAMESPACE SensorHelper::
        DESTINATION ${contract_package_dir} COMPONENT contract)
include(CMakePackageConfigHelpers)
configure_package_config_file(packaging/SensorHelperContractConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/SensorHelperContractConfig.cmake
  INSTALL_DESTINATION ${contract_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/SensorHelperContractConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/SensorHelperContractConfig.cmake
              ${PROJECT_BINARY_DIR}/packaging/SensorHelperContractConfigVersion.cmake
        DESTINATION ${contract_package_dir} COMPONENT contract)

# Each package's copyright and changelog, in its own folder.
install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/sensor-helper COMPONENT runtime)
install(FILES packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/sensor-helper-dev COMPONENT contract)

# Made when installing, in the prefix given then: the units and the plist,
# and the stripping. Runs last in each component, after its files are in.
configure_file(cmake/install_time.cmake.in ${PROJECT_BINARY_DIR}/install_time.cmake @ONLY)
foreach(component IN ITEMS runtime contract)
  install(CODE "set(install_component ${component})
    include(\"${PROJECT_BINARY_DIR}/install_time.cmake\")" COMPONENT ${component})
endforeach()

# The Debian packages: sensor-helper (runtime, dependencies from
# dpkg-shlibdeps) and sensor-helper-dev (the contract).
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime contract)
set(CPACK_PACKAGE_NAME sensor-helper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Example Maintainers <maintainers@example.org>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME sensor-helper)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
# libcrypto is loaded at run time, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libssl3 | libssl3t64")
# The extended descriptions: CPack indents the lines and marks the empty
# ones as the control file wants.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"per-user helper that reads temperature sensors, and its client
sensor-helper reads a Mac's System Management Controller and the HID event
system's temperature services and answers a monitoring app with one JSON
snapshot: CPU, hottest core, GPU, SSD and battery temperatures, fans and
power. On Linux it reads a real Intel Mac's SMC through the applesmc driver
where that is loaded, and a simulated Mac otherwise.

It runs per user, started on demand by a systemd user socket unit, admits
only the app's signed code and ends itself when idle. The package also holds
sensorctl, the app's side for people and scripts (a table, a live view,
Prometheus metrics), and sensor-helper-codesign, the signing stand-in.")

set(CPACK_DEBIAN_CONTRACT_PACKAGE_NAME sensor-helper-dev)
set(CPACK_DEBIAN_CONTRACT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_CONTRACT_PACKAGE_SHLIBDEPS OFF)
# The package config finds the JSON library that the static library uses.
set(CPACK_DEBIAN_CONTRACT_PACKAGE_DEPENDS "nlohmann-json3-dev (>= 3.10)")
set(CPACK_DEBIAN_CONTRACT_DESCRIPTION
"app/helper contract of sensor-helper (development files)
The identifiers, the request interface and the snapshot document that a
monitoring app shares with sensor-helper, with the reader of that document,
as static libraries and C++ headers.

Apps use it as a CMake package: find_package(SensorHelperContract CONFIG)
gives the target SensorHelper::contract.")
include(CPack)
