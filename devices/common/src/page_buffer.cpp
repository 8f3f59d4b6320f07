// Page buffers over the platform's page allocator (it rounds to whole pages and zero-fills).
#include "kov/devices/page_buffer.h"

#include "kov/platform.h"

namespace kov::devices {

void* page_buffer_take(size_t size) { return kp_pages_alloc(size); }

int page_buffer_release(void* buffer) { return buffer ? kp_pages_free(buffer) : 0; }

}  // namespace kov::devices
