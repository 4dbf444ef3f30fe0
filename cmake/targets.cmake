# Parsing of the project's JSON documents (a tree of the members a reader
# reads, exact integers), for the contract's reader, profiles and the registry.
add_library(json_document
  json/json_document.cc
  json/json_number.cc
  json/read_tree.cc
  json/json_tokenizer.cc)
target_link_libraries(json_document PUBLIC $<BUILD_INTERFACE:project_options>
                                            $<BUILD_INTERFACE:project_code_options> nlohmann_json::nlohmann_json)
set_target_properties(json_document PROPERTIES OUTPUT_NAME sensor-helper-json)

# The shared app/helper contract. Its headers carry no JSON library type.
add_library(contract
  contract/helper_constants.cc
  contract/document_writer.cc
  contract/escaped_text.cc
  contract/helper_snapshot.cc
  contract/helper_snapshot_reading.cc)
# Apps use it as SensorHelper::contract (cmake/install.cmake exports it): its
# public headers are the three that need nothing beyond the standard library.
target_link_libraries(contract PUBLIC $<BUILD_INTERFACE:project_options> $<BUILD_INTERFACE:project_code_options>
                               PRIVATE json_document)
target_include_directories(contract PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
                                           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/sensor-helper>)
set_target_properties(contract PROPERTIES EXPORT_NAME contract OUTPUT_NAME sensor-helper-contract)
add_library(SensorHelper::contract ALIAS contract)


# The Linux platform: dispatch on Asio, the IPC over Unix sockets, code
# signing, files and processes.
add_library(platform_linux
  platform/linux/asio_dispatch.cc
  platform/linux/thread_queue.cc
  platform/linux/posix_files.cc
  platform/linux/tree_removal.cc
  platform/linux/process.cc
  platform/linux/read_file.cc
  platform/linux/user.cc
  platform/linux/codesign/code_identity_cache.cc
  platform/linux/codesign/file_digest.cc
  platform/linux/codesign/file_system_trust.cc
  platform/linux/codesign/mapped_code.cc
  platform/linux/codesign/peer_identity.cc
  platform/linux/codesign/requirement.cc
  platform/linux/codesign/signing_registry.cc
  platform/linux/ipc/endpoint.cc
  platform/linux/ipc/owned_socket_file.cc
  platform/linux/ipc/peer_identifier.cc
  platform/linux/ipc/sender_identification.cc
  platform/linux/ipc/server_connection.cc
  platform/linux/ipc/service_socket.cc
  platform/linux/ipc/socket_client.cc
  platform/linux/ipc/socket_listener.cc
  platform/linux/ipc/socket_xpc.cc
  platform/linux/ipc/wire_format.cc)
target_link_libraries(platform_linux PUBLIC contract json_document Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(platform_linux PRIVATE ${OPENSSL_INCLUDE_DIR})
target_include_directories(platform_linux SYSTEM PUBLIC ${ASIO_INCLUDE_DIR})

# Machine profiles, and the generator that compiles the default machine into
# the helper as C++ data (no parsing at start).
add_library(machine_profile platform/sim/machine_profile.cc platform/sim/motion_reader.cc)
target_link_libraries(machine_profile PUBLIC project_options json_document)
add_executable(machine_source platform/sim/machine_source_main.cc)
target_link_libraries(machine_source PRIVATE machine_profile)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/generated/default_machine_data.cc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated
  COMMAND machine_source ${PROJECT_SOURCE_DIR}/machines/default.json
          ${PROJECT_BINARY_DIR}/generated/default_machine_data.cc
  DEPENDS machine_source ${PROJECT_SOURCE_DIR}/machines/default.json
  VERBATIM)

# The simulated Mac: the simulated SMC and HID, the default machine, and the
# virtual clock.
# The SMC user client's record protocol, shared by every SMC backend.
add_library(smc_device platform/smc_device.cc)
target_link_libraries(smc_device PUBLIC project_options project_code_options)

add_library(platform_sim
  platform/sim/constant_smc.cc
  platform/sim/default_machine.cc
  platform/sim/machine_motion.cc
  ${PROJECT_BINARY_DIR}/generated/default_machine_data.cc
  platform/sim/simulated_hid.cc
  platform/sim/simulated_smc.cc
  platform/sim/memory_xpc.cc
  platform/sim/stepped_dispatch.cc
  platform/sim/virtual_dispatch.cc)
# The motion loads the math library's exponential when it is first built.
target_link_libraries(platform_sim PUBLIC machine_profile smc_device ${CMAKE_DL_LIBS})

# The real SMC of an Intel Mac running Linux, through the applesmc driver.
add_library(platform_applesmc
  platform/applesmc/attribute_files.cc
  platform/applesmc/driver_directory.cc
  platform/applesmc/driver_kernel.cc)
target_link_libraries(platform_applesmc PUBLIC smc_device)

# The machines the helper can read, chosen at start in one place above them
# (platform/default/machine_choice.h). Another backend is its own folder and
# library, added to this list.
set(HELPER_BACKENDS platform_sim platform_applesmc)
add_library(platform_machines platform/default/machine_choice.cc)
target_link_libraries(platform_machines PUBLIC platform_linux ${HELPER_BACKENDS})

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
  helper/helper_service_listener.cc
  helper/helper_service_uninstall.cc)
target_link_libraries(helper_core PUBLIC sensing)

# The helper's default services: the Linux platform with the machine it reads.
add_library(platform_default platform/default/default_services.cc)
target_link_libraries(platform_default PUBLIC platform_machines)

# A client's default IPC machinery.
add_library(platform_client platform/default/client_xpc.cc)
target_link_libraries(platform_client PUBLIC platform_linux)

# How the helper's executable is linked. The installed helper is one file in
# its support directory: carrying its C++ runtime makes it self-contained and
# spares the dynamic loader at every start. Sections nothing reaches are left
# out (of the runtime's above all): less to map, relocate and touch at start.
# The whole-process timings link their empty baseline program the same way.
add_library(helper_executable_options INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT HELPER_SANITIZE)
  target_link_options(helper_executable_options INTERFACE -static-libstdc++ -static-libgcc
                                                          -Wl,--gc-sections)
endif()

add_executable(sensor-helper helper/main.cc)
target_link_libraries(sensor-helper PRIVATE helper_core platform_default helper_executable_options)
# The code a print (--print) runs goes into the executable ahead of the
# libraries, as their own objects: it then lies in a few 64 KB stretches next
# to the entry point instead of across the whole text, and a print faults in
# fewer of them. First what every print runs, then what a machine named by a
# profile adds (its SMC, the profile's reading and parsing). Every symbol of
# these objects is then defined, so the libraries' copies are never taken.
target_sources(sensor-helper PRIVATE
  $<FILTER:$<TARGET_OBJECTS:helper_core>,INCLUDE,/helper_service\\.cc>
  $<TARGET_OBJECTS:platform_default>
  $<TARGET_OBJECTS:platform_machines>
  "$<FILTER:$<TARGET_OBJECTS:platform_sim>,INCLUDE,/(constant_smc|default_machine_data|simulated_hid)\\.cc>"
  $<TARGET_OBJECTS:smc_device>
  $<TARGET_OBJECTS:sensing>
  "$<FILTER:$<TARGET_OBJECTS:contract>,INCLUDE,/(helper_constants|document_writer|helper_snapshot)\\.cc>"
  "$<FILTER:$<TARGET_OBJECTS:platform_applesmc>,INCLUDE,/(attribute_files|driver_directory)\\.cc>"
  $<FILTER:$<TARGET_OBJECTS:platform_linux>,INCLUDE,/process\\.cc>
  $<FILTER:$<TARGET_OBJECTS:platform_sim>,INCLUDE,/simulated_smc\\.cc>
  $<FILTER:$<TARGET_OBJECTS:platform_linux>,INCLUDE,/read_file\\.cc>
  $<FILTER:$<TARGET_OBJECTS:machine_profile>,INCLUDE,/machine_profile\\.cc>
  $<TARGET_OBJECTS:json_document>)


# The signing stand-in.
add_executable(codesign platform/linux/codesign/codesign_main.cc)
target_link_libraries(codesign PRIVATE platform_linux)

# The app's side: sensorctl.
add_library(client_core
  client/metrics_text.cc
  client/snapshot_table.cc
  client/sparkline.cc
  client/terminal.cc
  client/text_escape.cc
  client/watch_screen.cc)
# What a terminal can do comes from the terminfo database, through ncurses'
# low-level library (no curses screen handling).
find_library(TINFO_LIBRARY tinfo REQUIRED)
find_path(TERM_INCLUDE_DIR term.h REQUIRED)
target_include_directories(client_core SYSTEM PRIVATE ${TERM_INCLUDE_DIR})
target_link_libraries(client_core PUBLIC contract PRIVATE ${TINFO_LIBRARY})
add_executable(sensorctl
  client/sensorctl.cc
  client/arguments.cc
  client/exit_status.cc
  client/helper_link.cc
  client/locale_glyphs.cc
  client/sensorctl_check.cc
  client/sensorctl_show.cc
  client/sensorctl_uninstall.cc
  client/sensorctl_watch.cc
  client/snapshot_fetch.cc
  client/standard_output.cc
  client/watch_output.cc)
target_link_libraries(sensorctl PRIVATE client_core platform_client)
