# The device interface of the platform layer (included by this folder's CMakeLists.txt).
# A host of the test's own is registered first; "none" keeps the simulator from being loaded instead.
kit_test(platform_device_test LABELS threads SOURCES test_device.cpp DEPENDS kov_setupapi ENV KOV_DEVICE_HOST=none)
# A host library that is not there.
kit_test(platform_device_no_host_test SOURCES test_device_no_host.cpp ENV KOV_DEVICE_HOST=kov_no_such_device_host)
