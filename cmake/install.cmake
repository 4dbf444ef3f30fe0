# Install rules (GNUInstallDirs): sensorctl in bindir, the helper in
# libexecdir, the signing stand-in as sensor-helper-codesign, the man pages,
# bash completion, the systemd user units and the launchd plist generated from
# packaging/*.in, and the contract as the CMake package SensorHelperContract.
# `cmake --install --strip` (and the .deb) strips the binaries.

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
set(HELPER_INSTALLED "${CMAKE_INSTALL_FULL_LIBEXECDIR}/sensor-helper")
set(HELPER_EXEC "\"${HELPER_INSTALLED}\"")
set(HELPER_PROGRAM "${HELPER_INSTALLED}")
set(HELPER_HOME "%h")
foreach(template helper.socket helper.service)
  string(REPLACE "helper." "${HELPER_IDENTIFIER}." unit ${template})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${template}.in ${PROJECT_BINARY_DIR}/packaging/${unit}
                 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${unit}
          DESTINATION lib/systemd/user)
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/packaging/launchd.plist.in
               ${PROJECT_BINARY_DIR}/packaging/${HELPER_IDENTIFIER}.plist @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/${HELPER_IDENTIFIER}.plist
        DESTINATION ${CMAKE_INSTALL_DATADIR}/sensor-helper)

install(TARGETS sensorctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS sensor-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR})
# The build calls the stand-in `codesign`, as the walk-through does; installed,
# it takes a name no other system's tool has.
install(PROGRAMS $<TARGET_FILE:codesign> DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME sensor-helper-codesign)
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\"
      \"\$ENV{DESTDIR}${CMAKE_INSTALL_FULL_BINDIR}/sensor-helper-codesign\")
  endif()")

install(FILES packaging/man/man1/sensorctl.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/man/man8/sensor-helper.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES packaging/sensorctl.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME sensorctl)

# The contract as a library for apps: find_package(SensorHelperContract CONFIG)
# gives SensorHelper::contract.
# Its rules form the component "contract" (cmake --install --component contract).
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

# The Debian package: everything above, its dependencies from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sensor-helper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Example Maintainers <maintainers@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Per-user helper that reads temperature sensors, and its client")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcrypto is loaded at run time, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3 | libssl3t64")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
