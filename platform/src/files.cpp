// Folders, files written from their start, the user's data folder and name, console and standard output.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>

#include "kov/platform.h"

namespace {

// Wraps POSIX folder, environment, account and file calls in functions that report failure through
// their return value. Text results pass through one helper that copies the whole string or nothing
// and returns its length without the terminator, so 0 means no result. Output to the console goes
// through one lock, which keeps the text of one call together. A file is created, written any
// number of times and then finished; the first failed write is remembered in its object, and
// finishing closes it, frees the object and decides whether a newly created file stays.
size_t copy_whole(const std::string& text, char* out, size_t out_len) {
  if (!out || text.empty() || text.size() + 1 > out_len) return 0;
  memcpy(out, text.c_str(), text.size() + 1);
  return text.size();
}

int kind_of(const std::string& folder, const dirent* entry) {
  unsigned char type = entry->d_type;
  // Some file systems leave the type unknown, and a link should count as what it points to; stat
  // settles both. A link without a target ends as KP_ENTRY_OTHER.
  if (type == DT_UNKNOWN || type == DT_LNK) {
    struct stat st;
    std::string path = folder + "/" + entry->d_name;
    if (stat(path.c_str(), &st) != 0) return KP_ENTRY_OTHER;
    if (S_ISDIR(st.st_mode)) return KP_ENTRY_DIRECTORY;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return KP_ENTRY_DEVICE;
    if (S_ISREG(st.st_mode)) return KP_ENTRY_FILE;
    return KP_ENTRY_OTHER;
  }
  switch (type) {
    case DT_DIR: return KP_ENTRY_DIRECTORY;
    case DT_CHR:
    case DT_BLK: return KP_ENTRY_DEVICE;
    case DT_REG: return KP_ENTRY_FILE;
    default: return KP_ENTRY_OTHER;
  }
}

std::mutex& stdout_lock() {
  // Never destroyed, so output during exit still finds a valid lock.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

void write_all(const char* data, size_t len) {
  while (len > 0) {
    // write may take only part of the data: if 4096 of 10000 bytes go out, the next round offers
    // the remaining 5904.
    ssize_t n = write(STDOUT_FILENO, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

// Calls fn on this thread for each entry, "." and ".." included. The name belongs to the directory
// stream, so fn must copy it to keep it.
KP_API int kp_dir_list(const char* path, kp_dir_fn fn, void* context) {
  if (!path || !*path || !fn) return -1;
  DIR* dir = opendir(path);
  if (!dir) return -1;
  std::string folder(path);
  while (dirent* entry = readdir(dir)) fn(context, entry->d_name, kind_of(folder, entry));
  closedir(dir);
  return 0;
}

// The first variable that is set and not empty decides, even if its value does not fit and the
// result is 0. With only HOME=/home/u the answer is /home/u/.local/share.
KP_API size_t kp_local_appdata(char* out, size_t out_len) {
  const char* v = getenv("LOCALAPPDATA");
  if (v && *v) return copy_whole(v, out, out_len);
  v = getenv("XDG_DATA_HOME");
  if (v && *v) return copy_whole(v, out, out_len);
  v = getenv("HOME");
  if (!v || !*v) {
    const passwd* pw = getpwuid(getuid());
    v = pw ? pw->pw_dir : nullptr;
  }
  if (!v || !*v) return 0;
  return copy_whole(std::string(v) + "/.local/share", out, out_len);
}

KP_API size_t kp_user_name(char* out, size_t out_len) {
  char buffer[256];
  passwd pw;
  passwd* result = nullptr;
  // An account entry that does not fit the buffer makes the call fail, and USER is used instead.
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result && result->pw_name)
    return copy_whole(result->pw_name, out, out_len);
  const char* v = getenv("USER");
  return v ? copy_whole(v, out, out_len) : 0;
}

KP_API int kp_make_directory(const char* path) {
  if (!path || !*path) return 0;
  if (mkdir(path, 0755) == 0) return 1;
  // mkdir also fails when the folder is already there, which counts as success. Missing parent
  // folders are not created.
  return kp_path_is_directory(path);
}

KP_API int kp_path_is_directory(const char* path) {
  struct stat st;
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

KP_API int kp_console_open(int) { return 1; }

KP_API void kp_stdout_line(const char* text) {
  std::string line(text ? text : "");
  // Joined to the text before the lock is taken, so line and newline go out under one hold.
  line.push_back('\n');
  std::lock_guard<std::mutex> guard(stdout_lock());
  write_all(line.data(), line.size());
}

KP_API void kp_stdout_write(const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> guard(stdout_lock());
  write_all(text, strlen(text));
}

// A file being written: its descriptor, whether this open created it, and whether every write so far went out.
struct kp_file {
  std::string path;
  int fd = -1;
  // Only a file made by this open may be removed on failure; one that existed before is left in
  // place.
  bool created = false;
  bool ok = true;
};

KP_API kp_file* kp_file_create(const char* path) {
  if (!path || !*path) return nullptr;
  // An exclusive create tells a file of our own from one that was there (a symbolic link counts as there).
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    bool created = fd >= 0;
    // The file was there already: empty it and write from its start.
    if (fd < 0 && errno == EEXIST) fd = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0) {
      kp_file* file = new (std::nothrow) kp_file;
      if (!file) {
        close(fd);
        if (created) unlink(path);
        return nullptr;
      }
      file->fd = fd;
      file->created = created;
      try {
        if (created) file->path = path;
      } catch (...) {
        file->ok = false;  // cannot be undone by name: the writer's finish fails, the empty file stays
      }
      return file;
    }
    if (errno != ENOENT) return nullptr;  // ENOENT after EEXIST: it went away between the two opens
  }
  return nullptr;
}

KP_API int kp_file_write(kp_file* file, const void* data, size_t len) {
  if (!file || (!data && len)) return 0;
  const char* p = static_cast<const char*>(data);
  while (file->ok && len > 0) {
    ssize_t n = write(file->fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    // A write of nothing counts as a failure too, since retrying it could loop forever. Once ok is
    // false, later writes return 0 without trying.
    if (n <= 0) {
      file->ok = false;
      break;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return file->ok ? 1 : 0;
}

// Frees the object whatever the outcome. A keep of 0 discards a newly created file and returns 0,
// as a failed write does.
KP_API int kp_file_finish(kp_file* file, int keep) {
  if (!file) return 0;
  bool ok = file->ok && keep;
  struct stat own;
  // Must come before the close: the identity of the file is read through the descriptor.
  const bool known = fstat(file->fd, &own) == 0;
  // Some file systems report a failed write only at close.
  if (close(file->fd) != 0) ok = false;
  if (!ok && file->created && known && !file->path.empty()) {
    // Removed only while the path still names the regular file created here, not what replaced it since.
    struct stat now;
    if (lstat(file->path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == own.st_dev &&
        now.st_ino == own.st_ino)
      unlink(file->path.c_str());
  }
  delete file;
  return ok ? 1 : 0;
}
