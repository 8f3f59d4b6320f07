// Page buffers: the device modules take all their large buffers (records, packet and staging buffers,
// tables) from the platform's page allocator: whole pages, zero-filled, released by address alone.
//
// Threads: any thread. Owns: a buffer is the taker's until it releases it.
#pragma once

#include <stddef.h>

namespace kov::devices {

void* page_buffer_take(size_t size);    // null when the pages cannot be had
int page_buffer_release(void* buffer);  // 1 when released; 0 for null or an address not taken here

}  // namespace kov::devices
