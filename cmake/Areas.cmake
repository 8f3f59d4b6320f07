# The kit's areas in build order, written once: the top level adds each area's folder, tests/ each area's
# test folder, when present.
set(KIT_AREAS
  platform outside/logger outside/lut core/common core/kernel core/main core/sync_table_protocol sim
  usb/driver usb/hotplug_monitor usb/libusb devices/common devices/vq_camera_device devices/pelko_camera_device
  camera_sdk imaging/common imaging/demosaic imaging/color_processing imaging/polarization plugin_sdk examples)

# kit_add_areas(<root>): add_subdirectory of <root>/<area> for every area that has a CMakeLists.txt there.
# The image libraries and the demo start no threads: the ThreadSanitizer build leaves them out.
macro(kit_add_areas root)
  foreach(kit_area ${KIT_AREAS})
    if(KIT_TSAN AND kit_area MATCHES "^(imaging|examples)")
      continue()
    endif()
    if(EXISTS "${root}/${kit_area}/CMakeLists.txt")
      add_subdirectory("${root}/${kit_area}")
    endif()
  endforeach()
endmacro()
