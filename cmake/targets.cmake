# The shared app/helper contract.
add_library(contract
  contract/helper_constants.cc
  contract/helper_snapshot.cc
  contract/json_document.cc
  contract/json_number.cc)
target_link_libraries(contract PUBLIC project_options nlohmann_json::nlohmann_json)

# The embedded default machine.
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/generated/default_machine_data.cc
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_SOURCE_DIR}/machines/default.json
          -DOUTPUT=${CMAKE_BINARY_DIR}/generated/default_machine_data.cc
          -DSYMBOL=kDefaultMachine -DNAMESPACE=sim -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/machines/default.json ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
  VERBATIM)

# The Linux platform: dispatch on Asio, the IPC over Unix sockets, code
# signing, files and processes.
add_library(platform_linux
  platform/linux/asio_dispatch.cc
  platform/linux/posix_files.cc
  platform/linux/process.cc
  platform/linux/read_file.cc
  platform/linux/codesign/code_identity_cache.cc
  platform/linux/codesign/file_digest.cc
  platform/linux/codesign/peer_identity.cc
  platform/linux/codesign/requirement.cc
  platform/linux/codesign/signing_registry.cc
  platform/linux/ipc/service_socket.cc
  platform/linux/ipc/socket_xpc.cc
  platform/linux/ipc/wire_format.cc)
target_link_libraries(platform_linux PUBLIC contract Threads::Threads OpenSSL::Crypto)
target_include_directories(platform_linux SYSTEM PUBLIC ${ASIO_INCLUDE_DIR})

# The simulated Mac: machine profiles, the simulated SMC and HID, the embedded
# default machine, and the virtual clock.
add_library(platform_sim
  platform/sim/default_machine.cc
  ${CMAKE_BINARY_DIR}/generated/default_machine_data.cc
  platform/sim/machine_profile.cc
  platform/sim/simulated_hid.cc
  platform/sim/simulated_smc.cc
  platform/sim/virtual_dispatch.cc)
target_link_libraries(platform_sim PUBLIC platform_linux)

# Hardware sensing.
add_library(sensing
  sensing/sensor_list.cc
  sensing/smc.cc
  sensing/snapshot_builder.cc
  sensing/thermal_sensors.cc)
target_link_libraries(sensing PUBLIC contract)

# The helper process.
add_library(helper_core
  helper/helper_service.cc
  helper/installed_files.cc
  helper/listener.cc
  helper/snapshot_request.cc
  helper/uninstall.cc)
target_link_libraries(helper_core PUBLIC sensing)

# The helper's default services: the Linux platform with the machine it reads.
add_library(platform_default platform/linux/default_services.cc)
target_link_libraries(platform_default PUBLIC platform_sim)

add_executable(sensor-helper helper/main.cc)
target_link_libraries(sensor-helper PRIVATE helper_core platform_default)
# The installed helper is one file in its support directory: carrying its C++
# runtime makes it self-contained and spares the dynamic loader at every start.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT HELPER_SANITIZE)
  target_link_options(sensor-helper PRIVATE -static-libstdc++ -static-libgcc)
endif()


# The signing stand-in.
add_executable(codesign platform/linux/codesign/codesign_main.cc)
target_link_libraries(codesign PRIVATE platform_sim)

# The app's side: sensorctl.
add_library(client_core client/snapshot_table.cc)
target_link_libraries(client_core PUBLIC contract)
add_executable(sensorctl client/sensorctl.cc)
target_link_libraries(sensorctl PRIVATE client_core platform_linux)
