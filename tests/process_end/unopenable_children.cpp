// Preloaded into a program, fails every open of a thread's list of children, as on a kernel without them or
// for a thread that ends between its listing and the open.

#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>
#include <string_view>

namespace {

bool names_children(const char* path) {
  const std::string_view name(path);
  return name == "children" || name.ends_with("/children");
}

// The mode that follows the flags where they create a file.
mode_t mode_of(int flags, va_list more) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(more, mode_t) : 0;
}

template <class Open>
Open next(const char* name) {
  return reinterpret_cast<Open>(dlsym(RTLD_NEXT, name));
}

int refuse() {
  errno = ENOENT;
  return -1;
}

using OpenAt = int (*)(int, const char*, int, ...);
using OpenPath = int (*)(const char*, int, ...);

}  // namespace

// The C library's opens, each as a program may call it: `openat` for the library's own reads, `open` for a
// command's.
#define QUORL_REFUSING_OPENAT(name)                                                                          \
  extern "C" __attribute__((visibility("default"))) int name(int folder, const char* path, int flags, ...) { \
    static const auto open = next<OpenAt>(#name);                                                            \
    va_list more;                                                                                            \
    va_start(more, flags);                                                                                   \
    const mode_t mode = mode_of(flags, more);                                                                \
    va_end(more);                                                                                            \
    return names_children(path) ? refuse() : open(folder, path, flags, mode);                                \
  }
#define QUORL_REFUSING_OPEN(name)                                                                \
  extern "C" __attribute__((visibility("default"))) int name(const char* path, int flags, ...) { \
    static const auto open = next<OpenPath>(#name);                                              \
    va_list more;                                                                                \
    va_start(more, flags);                                                                       \
    const mode_t mode = mode_of(flags, more);                                                    \
    va_end(more);                                                                                \
    return names_children(path) ? refuse() : open(path, flags, mode);                            \
  }

QUORL_REFUSING_OPENAT(openat)
QUORL_REFUSING_OPENAT(openat64)
QUORL_REFUSING_OPEN(open)
QUORL_REFUSING_OPEN(open64)
