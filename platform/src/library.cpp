// Dynamic libraries: loading by name, symbols, unloading, paths.
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "kov/platform.h"

namespace {

bool ends_with(const char* text, size_t len, const char* tail) {
  size_t n = strlen(tail);
  return len >= n && memcmp(text + len - n, tail, n) == 0;
}

size_t copy_cut(const char* text, size_t len, char* out, size_t out_len) {
  if (!out || out_len == 0) return 0;
  size_t n = len < out_len - 1 ? len : out_len - 1;
  memcpy(out, text, n);
  out[n] = '\0';
  return n == len ? len : 0;
}

// The folder of this library: the kit's output folder. Bare names are looked for there first and then
// through the system's search. Searching it explicitly (rather than relying on this library's RUNPATH)
// keeps the order when a sanitizer runtime intercepts dlopen and becomes the "caller".
const std::string& kit_folder() {
  static const std::string* folder = [] {
    Dl_info info;
    std::string dir;
    if (dladdr(reinterpret_cast<const void*>(&kp_lib_load), &info) && info.dli_fname) {
      dir = info.dli_fname;
      size_t slash = dir.rfind('/');
      dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
    }
    return new std::string(dir);
  }();
  return *folder;
}

}  // namespace

KP_API size_t kp_lib_file_name(const char* name, char* out, size_t out_len) {
  if (!name || !out || out_len == 0) return 0;
  size_t len = strnlen(name, PATH_MAX);
  if (len == 0 || len >= PATH_MAX) {
    out[0] = '\0';
    return 0;
  }
  char buffer[PATH_MAX + 16];
  if (memchr(name, '/', len) || ends_with(name, len, ".so")) {
    memcpy(buffer, name, len);
    buffer[len] = '\0';
  } else {
    // "x.dll" (any case of the extension) and "x" both name libx.so.
    size_t stem = len;
    if (len > 4 && strncasecmp(name + len - 4, ".dll", 4) == 0) stem = len - 4;
    memcpy(buffer, "lib", 3);
    memcpy(buffer + 3, name, stem);
    memcpy(buffer + 3 + stem, ".so", 4);
    len = stem + 6;
  }
  return copy_cut(buffer, len, out, out_len);
}

KP_API void* kp_lib_load(const char* name) {
  char file[PATH_MAX + 16];
  if (!kp_lib_file_name(name, file, sizeof file)) return nullptr;
  if (!strchr(file, '/') && !kit_folder().empty()) {
    std::string local = kit_folder() + "/" + file;
    if (access(local.c_str(), F_OK) == 0) return dlopen(local.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  return dlopen(file, RTLD_NOW | RTLD_LOCAL);
}

KP_API void* kp_lib_symbol(void* handle, const char* name) {
  if (!handle || !name) return nullptr;
  return dlsym(handle, name);
}

KP_API int kp_lib_unload(void* handle) {
  if (!handle) return 1;
  return dlclose(handle) == 0 ? 0 : 1;
}

KP_API size_t kp_lib_path(void* handle, char* out, size_t out_len) {
  if (!out || out_len == 0) return 0;
  char path[PATH_MAX];
  size_t len = 0;
  if (!handle) {
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return 0;
    len = static_cast<size_t>(n);
    path[len] = '\0';
  } else {
    if (dlinfo(handle, RTLD_DI_ORIGIN, path) != 0) return 0;
    // RTLD_DI_ORIGIN gives the folder; the link map gives the file name.
    struct link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name || !*map->l_name) return 0;
    const char* base = strrchr(map->l_name, '/');
    base = base ? base + 1 : map->l_name;
    len = strlen(path);
    size_t blen = strlen(base);
    if (len + 1 + blen >= sizeof path) return 0;
    path[len++] = '/';
    memcpy(path + len, base, blen + 1);
    len += blen;
  }
  size_t n = len < out_len - 1 ? len : out_len - 1;
  memcpy(out, path, n);
  out[n] = '\0';
  return len;
}

KP_API void* kp_lib_containing(const void* address) {
  Dl_info info;
  if (!address || dladdr(address, &info) == 0 || !info.dli_fname) return nullptr;
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
}
