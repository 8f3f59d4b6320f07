# The older-camera firmware model is part of libkov_camera_sim.so.
target_sources(kov_camera_sim PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/older_camera.cpp ${CMAKE_CURRENT_LIST_DIR}/older_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sha1.cpp)
target_link_libraries(kov_camera_sim PRIVATE kov_plugin_sdk_headers)

# The transport plug-in stand-ins, one source built once per transport, in a folder of their own so that
# kov_sdk alone finds no plug-in: programs put KIT_PLUGIN_DIR on LD_LIBRARY_PATH to use them.
set(KIT_PLUGIN_DIR "${CMAKE_BINARY_DIR}/plugins" CACHE INTERNAL "folder of the transport plug-in stand-ins")
# kit_transport_plugin(<target> <output name> <interface type> <dir> SOURCES ...)
function(kit_transport_plugin target outname type dir)
  cmake_parse_arguments(K "" "" "SOURCES" ${ARGN})
  kit_library(${target} SOURCES ${CMAKE_SOURCE_DIR}/sim/transport/transport_plugin.cpp ${K_SOURCES}
    LINKS kov_camera_sim kov_plugin_sdk_headers DEFINES KOV_PLUGIN_TYPE=${type} OUTPUT_DIR "${dir}"
    INCLUDES ${CMAKE_SOURCE_DIR}/sim/transport)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${outname} INSTALL_RPATH "$ORIGIN:${KIT_OUTPUT_DIR}"
    LINK_DEPENDS "${CMAKE_SOURCE_DIR}/sim/transport/exports.map")
  target_link_options(${target} PRIVATE "-Wl,--version-script=${CMAKE_SOURCE_DIR}/sim/transport/exports.map")
endfunction()
foreach(p "grabwell;5" "netwell;4" "kov_usb;3")
  list(GET p 0 name)
  list(GET p 1 type)
  kit_transport_plugin(plugin_${name} ${name} ${type} "${KIT_PLUGIN_DIR}"
    SOURCES ${CMAKE_SOURCE_DIR}/sim/transport/exports.cpp)
endforeach()
