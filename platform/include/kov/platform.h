// libkov_platform.so: the kit's one layer over the operating system.
//
// Every deliverable links this library; nothing above it calls the operating system for the services
// listed here. It is one shared object so that process-wide state (the test clock, the device host,
// page records) exists once per process. It knows nothing of cameras.
//
// Thread safety: every function may be called from any thread unless its comment says otherwise.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kov/export.h"

#define KP_API KOV_API

#ifdef __cplusplus
#define KP_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define KP_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- Libraries -------------------------------------------------------------------------------------
// Names are mapped to the Linux file: "x.dll" -> "libx.so", "x" -> "libx.so"; a name that already ends
// in ".so" or holds a '/' is used as it is. A bare name is looked for first in the folder of this library
// (the kit's output folder, or the test folder it was copied to), then through the system's search.
// Loads are RTLD_NOW | RTLD_LOCAL.
// Null names and handles never reach the dynamic loader: they answer null / failure.
KP_API size_t kp_lib_file_name(const char* name, char* out, size_t out_len);  // mapped name; length, 0 if cut
KP_API void* kp_lib_load(const char* name);                                 // null on failure
KP_API void* kp_lib_symbol(void* handle, const char* name);                 // null when missing
KP_API int kp_lib_unload(void* handle);                                     // 0 when released, 1 refused
// Full path of a loaded library (null handle: the program file). Returns the path length, 0 when the
// path cannot be obtained. The text is cut to out_len - 1 characters and always ends in a zero byte.
KP_API size_t kp_lib_path(void* handle, char* out, size_t out_len);
// Handle of the loaded library that contains the given address (one more load of it, which the caller
// releases with kp_lib_unload); null when the address is in no library.
KP_API void* kp_lib_containing(const void* address);

// ---- Interface class identifiers -------------------------------------------------------------------
// The 16-byte class identifiers of device interfaces (kov/platform_device.h enumerates by them).
typedef struct kp_guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
} kp_guid;
KP_STATIC_ASSERT(sizeof(kp_guid) == 16, "kp_guid is 16 bytes");

// Writes "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case, 38 characters and a zero). Answers 38, or
// 0 when out_len < 39 or an argument is null (nothing written then).
KP_API size_t kp_guid_format(const kp_guid* guid, char* out, size_t out_len);
KP_API int kp_guid_equal(const kp_guid* a, const kp_guid* b);  // 1 when equal; 0, also for null

// ---- Memory ----------------------------------------------------------------------------------------
// Zero-filled read-write pages, page aligned; released by address alone.
KP_API void* kp_pages_alloc(size_t size);     // null on failure
KP_API int kp_pages_free(void* address);      // 1 when released, 0 for an address not from kp_pages_alloc
KP_API uint64_t kp_free_physical_memory(void);
// The page size of the allocator (bytes; a power of two): blocks are reserved in whole pages of it.
KP_API size_t kp_page_size(void);
// Blocks of kp_pages_alloc not yet released, for leak checks of the callers.
KP_API size_t kp_pages_live(void);

// Test hooks of the memory functions (process-wide, for tests only).
// kp_test_free_physical_memory(1, bytes): kp_free_physical_memory answers bytes until it is called with
// enable 0, which brings back the system's figure.
KP_API void kp_test_free_physical_memory(int enable, uint64_t bytes);
// kp_test_fail_page_alloc(n): the n-th kp_pages_alloc from now on (1: the next one) answers null, once;
// the calls before it and after it are served. 0 withdraws a failure not yet reached.
KP_API void kp_test_fail_page_alloc(uint32_t n);

// ---- Threads ---------------------------------------------------------------------------------------
typedef struct kp_thread kp_thread;
typedef void (*kp_thread_fn)(void* arg);
// name may be null; it is cut to the system's 15 characters.
KP_API kp_thread* kp_thread_start(kp_thread_fn fn, void* arg, const char* name);
// Waits up to timeout_ms (KP_INFINITE: no limit). 1 when the thread ended, 0 on time-out.
KP_API int kp_thread_join(kp_thread* thread, uint32_t timeout_ms);
// Releases the handle; a thread still running is detached.
KP_API void kp_thread_close(kp_thread* thread);
KP_API void kp_thread_set_name(const char* name);  // names the calling thread
KP_API uint64_t kp_thread_id(void);

#define KP_INFINITE 0xFFFFFFFFu

// ---- Events ----------------------------------------------------------------------------------------
// Auto-reset events release one waiter per set and are consumed by it; a set before the wait is kept.
// Manual-reset events stay set until reset.
typedef struct kp_event kp_event;
KP_API kp_event* kp_event_create(int manual_reset, int initially_set);
KP_API void kp_event_destroy(kp_event* event);
KP_API void kp_event_set(kp_event* event);
KP_API void kp_event_reset(kp_event* event);
KP_API int kp_event_is_set(kp_event* event);  // does not consume
// 0 when signalled (an auto-reset event is consumed), KP_WAIT_TIMEOUT on time-out.
KP_API int kp_event_wait(kp_event* event, uint32_t timeout_ms);
// Index of the first signalled event (lowest index wins; only it is consumed), or KP_WAIT_TIMEOUT.
KP_API int kp_event_wait_any(kp_event* const* events, int count, uint32_t timeout_ms);

#define KP_WAIT_TIMEOUT 258

// ---- Completion-port queues ------------------------------------------------------------------------
// FIFO queues of (key, bytes, pointer) packets. Closing wakes every waiter with a failure; packets still
// queued are dropped. The queue is freed by kp_port_destroy, which also closes it.
typedef struct kp_port kp_port;
KP_API kp_port* kp_port_create(void);
KP_API int kp_port_post(kp_port* port, uintptr_t key, uint32_t bytes, void* pointer);  // 1 ok, 0 closed
// Queues a packet without waking a thread already waiting in kp_port_get: a get that looks finds it, a
// waiter sees it at its next wake (a later kp_port_post or kp_port_wake, a close, or its time-out). A
// producer that hands packets over in runs posts them quietly and wakes the consumer once per run; it
// must wake before it pauses, or a waiter without a time-out may sleep on queued packets. 1 ok, 0 closed.
KP_API int kp_port_post_quiet(kp_port* port, uintptr_t key, uint32_t bytes, void* pointer);
// Wakes the threads waiting in kp_port_get when packets are queued (none are woken for an empty queue).
KP_API void kp_port_wake(kp_port* port);
// 1 with a packet, 0 on time-out (timeout 0: poll), -1 when the port is or becomes closed.
KP_API int kp_port_get(kp_port* port, uint32_t timeout_ms, uintptr_t* key, uint32_t* bytes, void** pointer);
// As kp_port_get, but a waiter that finds the queue empty first looks again for up to spin_us
// microseconds of real time (yielding the processor now and then) before it sleeps. For the consumer
// of a stream whose producer posts every few microseconds: a sleep and the wake that ends it cost more
// than such a wait. spin_us 0 or timeout 0: exactly kp_port_get.
KP_API int kp_port_get_spin(kp_port* port, uint32_t spin_us, uint32_t timeout_ms, uintptr_t* key, uint32_t* bytes,
                            void** pointer);
KP_API void kp_port_close(kp_port* port);
KP_API void kp_port_destroy(kp_port* port);  // no waiter may still be inside kp_port_get

// ---- Time ------------------------------------------------------------------------------------------
KP_API uint64_t kp_steady_ms(void);          // monotonic milliseconds
KP_API uint64_t kp_perf_counter(void);       // monotonic ticks
KP_API uint64_t kp_perf_frequency(void);     // ticks per second
typedef struct kp_utc_time {
  int year, month, day, hour, minute, second, millisecond;
} kp_utc_time;
KP_API void kp_utc_now(kp_utc_time* out);
KP_API void kp_local_now(kp_utc_time* out);
KP_API void kp_sleep_ms(uint32_t ms);

// Test clock. While enabled, the steady, performance and UTC clocks read a manual time that starts where
// the real clocks stood; kp_sleep_ms advances it at once; a timed wait (events, ports, joins) that times
// out advances it by its time-out after a short real wait (timeout_ms microseconds, at most 20 ms), so
// that code waiting for seconds runs in milliseconds.
KP_API void kp_test_clock_enable(int enable);
KP_API void kp_test_clock_advance_ms(uint64_t ms);
KP_API int kp_test_clock_enabled(void);

// ---- Files and folders -----------------------------------------------------------------------------
enum { KP_ENTRY_FILE = 0, KP_ENTRY_DIRECTORY = 1, KP_ENTRY_DEVICE = 2, KP_ENTRY_OTHER = 3 };
typedef void (*kp_dir_fn)(void* context, const char* name, int kind);
// Calls fn once per entry ("." and ".." included, as directories), in the file system's order.
// 0 on success, -1 when the folder cannot be opened (also for null or empty paths).
KP_API int kp_dir_list(const char* path, kp_dir_fn fn, void* context);
// The user's local application data folder: $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share.
// Returns the length, 0 when it cannot be found or does not fit (nothing is written then).
KP_API size_t kp_local_appdata(char* out, size_t out_len);
KP_API size_t kp_user_name(char* out, size_t out_len);  // 0 when unknown or it does not fit
KP_API int kp_make_directory(const char* path);          // 1 when it exists afterwards
KP_API int kp_path_is_directory(const char* path);

// Writing a file from its start. kp_file_create opens path for writing: a missing file is created, an existing
// one (or whatever a symbolic link names) is truncated and written in place, never replaced by another file.
// kp_file_finish closes it; when keep is 0 or anything failed (a write, the close) and this very open created
// the file, the file is removed again, but only while path still names that same file. Null paths and
// handles answer null / 0. One handle is used by one thread at a time.
typedef struct kp_file kp_file;
KP_API kp_file* kp_file_create(const char* path);                      // null when it cannot be opened
KP_API int kp_file_write(kp_file* file, const void* data, size_t len);  // 1 when every byte was written
KP_API int kp_file_finish(kp_file* file, int keep);  // 1 when every write and the close succeeded and keep

// ---- Console ---------------------------------------------------------------------------------------
// Stand-in for a console window: the process's standard output is the console. Returns 1.
KP_API int kp_console_open(int screen_buffer_lines);
// Writes text followed by a newline to standard output in one write, so lines of threads never mix.
KP_API void kp_stdout_line(const char* text);
KP_API void kp_stdout_write(const char* text);  // whole text in one write, no newline added

// ---- Processor features ----------------------------------------------------------------------------
// A feature counts only when the CPUID bit is set and, for AVX-class features, the operating system has
// enabled the AVX state (XGETBV). The environment variable KOV_CPU_DISABLE (a comma-separated list of
// "sse", "sse2", "sse41", "avx2", "fma" or "all") and kp_cpu_set_disabled() turn features off, as tests
// and users may want to force the scalar paths.
enum {
  KP_CPU_SSE = 1u << 0,
  KP_CPU_SSE2 = 1u << 1,
  KP_CPU_SSE41 = 1u << 2,
  KP_CPU_AVX2 = 1u << 3,
  KP_CPU_FMA = 1u << 4,
};
KP_API uint32_t kp_cpu_features(void);           // usable features, after the disabled mask
KP_API uint32_t kp_cpu_raw_features(void);       // CPUID bits alone, no OS check, no mask
KP_API void kp_cpu_set_disabled(uint32_t mask);  // replaces the mask taken from the environment

#ifdef __cplusplus
}  // extern "C"
#endif
