// The four device-setup functions over the platform's enumeration. Each answers 1 on success and 0 on
// failure with the reason in the thread's last error (kp_last_error).
#include <stddef.h>

#include "kov/platform_device.h"

namespace {

int fail(uint32_t error) {
  kp_set_last_error(error);
  return 0;
}

constexpr uint32_t kDetailHead = offsetof(kp_device_interface_detail_a, device_path);

}  // namespace

// The enumerator, parent and flags are not looked at: the list always holds the present interfaces of
// the class, which is what the kit asks for (KP_DIGCF_PRESENT | KP_DIGCF_DEVICEINTERFACE).
KOV_API kp_device_list* SetupDiGetClassDevsA(const kp_guid* class_guid, const char* enumerator, void* parent,
                                             uint32_t flags) {
  uint32_t error = 0;
  kp_device_list* list = kp_device_list_create(class_guid, &error);
  if (!list) kp_set_last_error(error);
  return list;
}

KOV_API int SetupDiEnumDeviceInterfaces(kp_device_list* list, void* device_info, const kp_guid* class_guid,
                                        uint32_t member_index, kp_device_interface_data* data) {
  if (!class_guid) return fail(KP_ERROR_INVALID_PARAMETER);
  const uint32_t rc = kp_device_list_interface(list, member_index, data);
  if (rc != KP_ERROR_SUCCESS) return fail(rc);
  // A list holds the interfaces of one class: asking for another finds none.
  if (!kp_guid_equal(&data->interface_class_guid, class_guid)) return fail(KP_ERROR_NO_MORE_ITEMS);
  return 1;
}

KOV_API int SetupDiGetDeviceInterfaceDetailA(kp_device_list* list, const kp_device_interface_data* data,
                                             kp_device_interface_detail_a* detail, uint32_t detail_size,
                                             uint32_t* required_size, void* device_info) {
  uint32_t path_size = 0;
  uint32_t rc = kp_device_list_path(list, data, nullptr, 0, &path_size);
  if (rc != KP_ERROR_INSUFFICIENT_BUFFER) return fail(rc == KP_ERROR_SUCCESS ? KP_ERROR_INVALID_DATA : rc);
  const uint32_t need = kDetailHead + path_size;
  if (required_size) *required_size = need;
  if (!detail) return fail(detail_size == 0 ? KP_ERROR_INSUFFICIENT_BUFFER : KP_ERROR_INVALID_PARAMETER);
  if (detail->cb_size != sizeof(kp_device_interface_detail_a)) return fail(KP_ERROR_INVALID_USER_BUFFER);
  if (detail_size < need) return fail(KP_ERROR_INSUFFICIENT_BUFFER);
  char* path = reinterpret_cast<char*>(detail) + kDetailHead;
  rc = kp_device_list_path(list, data, path, detail_size - kDetailHead, nullptr);
  if (rc != KP_ERROR_SUCCESS) return fail(rc);
  return 1;
}

KOV_API int SetupDiDestroyDeviceInfoList(kp_device_list* list) {
  if (!kp_device_list_destroy(list)) return fail(KP_ERROR_INVALID_HANDLE);
  return 1;
}
