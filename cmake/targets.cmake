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

# The simulated platform: the Linux stand-ins behind platform/*.h.
add_library(platform_sim
  platform/sim/default_machine.cc
  ${CMAKE_BINARY_DIR}/generated/default_machine_data.cc
  platform/sim/machine_profile.cc
  platform/sim/asio_dispatch.cc
  platform/sim/peer_identity.cc
  platform/sim/posix_files.cc
  platform/sim/read_file.cc
  platform/sim/requirement.cc
  platform/sim/service_socket.cc
  platform/sim/sha256.cc
  platform/sim/signing_registry.cc
  platform/sim/socket_xpc.cc
  platform/sim/wire_format.cc
  platform/sim/simulated_hid.cc
  platform/sim/simulated_smc.cc
  platform/sim/virtual_dispatch.cc)
target_link_libraries(platform_sim PUBLIC contract Threads::Threads)
target_include_directories(platform_sim SYSTEM PUBLIC ${ASIO_INCLUDE_DIR})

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

add_library(platform_default platform/sim/process.cc)
target_link_libraries(platform_default PUBLIC platform_sim)

add_executable(sensor-helper helper/main.cc)
target_link_libraries(sensor-helper PRIVATE helper_core platform_default)
# The installed helper is one file in its support directory: carrying its C++
# runtime makes it self-contained and spares the dynamic loader at every start.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT HELPER_SANITIZE)
  target_link_options(sensor-helper PRIVATE -static-libstdc++ -static-libgcc)
endif()


# The signing stand-in.
add_executable(codesign platform/sim/codesign_main.cc)
target_link_libraries(codesign PRIVATE platform_sim)

# The app's side: sensorctl.
add_library(client_core client/snapshot_table.cc)
target_link_libraries(client_core PUBLIC contract)
add_executable(sensorctl client/sensorctl.cc)
target_link_libraries(sensorctl PRIVATE client_core platform_default)
