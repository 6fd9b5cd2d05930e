// The module's view of files and threads on the native host.
//
// Files: the module mounts the page's storage ("html5fs") at a path such as
// "/persistent" and then uses the C library's file calls on paths below it.
// Programs that run the module are linked with --wrap for fopen, rename,
// remove and mount, so those calls land here: a path below a mount point is
// mapped onto the host's storage directory, every other path goes to the
// real call unchanged. Nothing below a mount point resolves outside the
// storage directory: ".." is refused, and the path is walked one directory
// at a time without following a symbolic link anywhere below the storage
// directory, the last component included (a link planted there is refused,
// never followed).
//
// Threads: pthread_create is wrapped too, to count the threads the module
// has running. The host is idle only when none is left, and it waits for
// them before the module is unloaded.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/native/host_internal.h"
#include "platform/ppapi/nacl_io.h"

extern "C" {
FILE* __real_fopen(const char* path, const char* mode);
int __real_rename(const char* from, const char* to);
int __real_remove(const char* path);
int __real_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*),
                          void* argument);
}

namespace native_host {

namespace {

struct Mount {
  std::string target;  // "/persistent"
  std::string dir;     // host directory, empty = storage unavailable
};

std::mutex g_fs_mutex;
std::vector<Mount> g_mounts;
std::string g_storage_dir;
std::atomic<int> g_live_threads{0};

enum Resolution { kNotMounted, kMapped, kRefused };

// A path below a mount point: the storage directory and the components
// below it ("" and no components = the directory itself).
struct Mapped {
  std::string dir;
  std::vector<std::string> parts;
};

// Maps `path` through the mount table.
Resolution resolve(const char* path, Mapped* out, int* error) {
  if (!path) return kNotMounted;
  std::lock_guard<std::mutex> lock(g_fs_mutex);
  for (const Mount& m : g_mounts) {
    size_t n = m.target.size();
    if (strncmp(path, m.target.c_str(), n) != 0 || (path[n] != '/' && path[n] != '\0')) continue;
    if (m.dir.empty()) {
      *error = ENODEV;
      return kRefused;
    }
    Mapped mapped{m.dir, {}};
    const char* p = path + n;
    while (*p) {
      while (*p == '/') ++p;
      const char* end = p;
      while (*end && *end != '/') ++end;
      std::string part(p, end);
      if (part == "..") {
        *error = EACCES;
        return kRefused;
      }
      if (!part.empty() && part != ".") mapped.parts.push_back(part);
      p = end;
    }
    *out = mapped;
    return kMapped;
  }
  return kNotMounted;
}

// Opens the directory that holds the last component of `m` (the storage
// directory itself for no components), following no link below the storage
// directory. Returns the descriptor, or -1 with errno set; `leaf` gets the
// last component ("." for the directory itself).
int open_parent(const Mapped& m, std::string* leaf) {
  int dir = open(m.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  if (m.parts.empty()) {
    *leaf = ".";
    return dir;
  }
  for (size_t i = 0; i + 1 < m.parts.size(); ++i) {
    int next = openat(dir, m.parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    close(dir);
    if (next < 0) {
      errno = saved == ENOTDIR ? ELOOP : saved;  // a link to a directory is refused too
      return -1;
    }
    dir = next;
  }
  *leaf = m.parts.back();
  return dir;
}

// The open(2) flags of an fopen mode, and the mode fdopen takes for them.
bool open_flags(const char* mode, int* flags, std::string* fd_mode) {
  int access;
  switch (mode[0]) {
    case 'r': access = 0; *fd_mode = "r"; break;
    case 'w': access = O_CREAT | O_TRUNC; *fd_mode = "w"; break;
    case 'a': access = O_CREAT | O_APPEND; *fd_mode = "a"; break;
    default: return false;
  }
  bool plus = false, exclusive = false;
  for (const char* c = mode + 1; *c; ++c) {
    if (*c == '+') plus = true;
    if (*c == 'x') exclusive = true;
  }
  if (plus) *fd_mode += "+";
  *flags = access | (plus ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY)) | O_NOFOLLOW | O_CLOEXEC;
  if (exclusive && mode[0] != 'r') *flags |= O_EXCL;
  return true;
}

FILE* open_mapped(const Mapped& m, const char* mode) {
  int flags;
  std::string fd_mode;
  if (!open_flags(mode, &flags, &fd_mode)) {
    errno = EINVAL;
    return nullptr;
  }
  std::string leaf;
  int dir = open_parent(m, &leaf);
  if (dir < 0) return nullptr;
  int fd = openat(dir, leaf.c_str(), flags, 0644);
  int saved = errno;
  close(dir);
  if (fd < 0) {
    errno = saved;
    return nullptr;
  }
  FILE* f = fdopen(fd, fd_mode.c_str());
  if (!f) {
    saved = errno;
    close(fd);
    errno = saved;
  }
  return f;
}

struct ThreadStart {
  void* (*body)(void*);
  void* argument;
};

void* counted_thread(void* p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  void* result = start.body(start.argument);
  g_live_threads.fetch_sub(1);
  return result;
}

}  // namespace

void file_layer_reset(const std::string& persistent_dir) {
  std::lock_guard<std::mutex> lock(g_fs_mutex);
  g_mounts.clear();
  g_storage_dir = persistent_dir;
  if (!g_storage_dir.empty()) {
    // The page's storage exists from the start, empty the first time.
    std::string partial;
    for (size_t i = 0; i <= g_storage_dir.size(); ++i) {
      if (i == g_storage_dir.size() || (g_storage_dir[i] == '/' && i > 0)) {
        partial = g_storage_dir.substr(0, i);
        mkdir(partial.c_str(), 0755);
      }
    }
  }
}

int live_thread_count() { return g_live_threads.load(); }

}  // namespace native_host

using native_host::Resolution;

extern "C" int nacl_io_init_ppapi(PP_Instance, PPB_GetInterface) { return 0; }

extern "C" int __wrap_mount(const char* source, const char* target, const char* type,
                            unsigned long flags, const void* data) {
  (void)source;
  (void)flags;
  (void)data;
  if (!target || target[0] != '/' || !type) {
    errno = EINVAL;
    return -1;
  }
  if (strcmp(type, "html5fs") != 0) {
    errno = ENODEV;
    return -1;
  }
  std::lock_guard<std::mutex> lock(native_host::g_fs_mutex);
  std::string t = target;
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  for (auto it = native_host::g_mounts.begin(); it != native_host::g_mounts.end(); ++it)
    if (it->target == t) {
      native_host::g_mounts.erase(it);
      break;
    }
  // Without storage the mount point still exists, and refuses every file.
  native_host::g_mounts.push_back({t, native_host::g_storage_dir});
  if (native_host::g_storage_dir.empty()) {
    errno = ENODEV;
    return -1;
  }
  return 0;
}

extern "C" FILE* __wrap_fopen(const char* path, const char* mode) {
  native_host::Mapped mapped;
  int error = 0;
  switch (native_host::resolve(path, &mapped, &error)) {
    case native_host::kMapped:
      return mode ? native_host::open_mapped(mapped, mode) : nullptr;
    case native_host::kRefused:
      errno = error;
      return nullptr;
    default:
      return __real_fopen(path, mode);
  }
}

extern "C" int __wrap_remove(const char* path) {
  native_host::Mapped mapped;
  int error = 0;
  switch (native_host::resolve(path, &mapped, &error)) {
    case native_host::kMapped: {
      std::string leaf;
      int dir = native_host::open_parent(mapped, &leaf);
      if (dir < 0) return -1;
      // A link is removed itself, as remove(3) does; a directory as rmdir.
      int rc = unlinkat(dir, leaf.c_str(), 0);
      if (rc != 0 && errno == EISDIR) rc = unlinkat(dir, leaf.c_str(), AT_REMOVEDIR);
      int saved = errno;
      close(dir);
      errno = saved;
      return rc;
    }
    case native_host::kRefused:
      errno = error;
      return -1;
    default:
      return __real_remove(path);
  }
}

extern "C" int __wrap_rename(const char* from, const char* to) {
  native_host::Mapped a, b;
  int error = 0;
  Resolution ra = native_host::resolve(from, &a, &error);
  if (ra == native_host::kRefused) {
    errno = error;
    return -1;
  }
  Resolution rb = native_host::resolve(to, &b, &error);
  if (rb == native_host::kRefused) {
    errno = error;
    return -1;
  }
  if (ra != rb) {
    errno = EXDEV;  // across file systems
    return -1;
  }
  if (ra != native_host::kMapped) return __real_rename(from, to);
  // rename(2) follows no link in its last components; the directories
  // above them are walked without following any.
  std::string leaf_a, leaf_b;
  int dir_a = native_host::open_parent(a, &leaf_a);
  if (dir_a < 0) return -1;
  int dir_b = native_host::open_parent(b, &leaf_b);
  if (dir_b < 0) {
    int saved = errno;
    close(dir_a);
    errno = saved;
    return -1;
  }
  int rc = renameat(dir_a, leaf_a.c_str(), dir_b, leaf_b.c_str());
  int saved = errno;
  close(dir_a);
  close(dir_b);
  errno = saved;
  return rc;
}

extern "C" int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                     void* (*body)(void*), void* argument) {
  auto* start = new (std::nothrow) native_host::ThreadStart{body, argument};
  if (!start) return EAGAIN;
  native_host::g_live_threads.fetch_add(1);
  int rc = __real_pthread_create(thread, attr, native_host::counted_thread, start);
  if (rc != 0) {
    native_host::g_live_threads.fetch_sub(1);
    delete start;
  }
  return rc;
}
