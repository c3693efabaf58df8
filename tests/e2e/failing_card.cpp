// A failing card for the real service, preloaded (LD_PRELOAD): while the file
// named by ROZI_FAILING_CARD_SWITCH exists, every create, write, flush, cut,
// rename, link and removal of a file below ROZI_FAILING_CARD_UNDER fails with
// EIO, as a card does once it starts to fail; the file's removal ends the
// fault. Everything else goes to the C library untouched. Built without
// sanitizers: it only passes calls on.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* under() {
  static const char* dir = std::getenv("ROZI_FAILING_CARD_UNDER");
  return dir;
}

bool faultOn() {
  static const char* sw = std::getenv("ROZI_FAILING_CARD_SWITCH");
  return sw != nullptr && under() != nullptr && ::access(sw, F_OK) == 0;
}

bool below(const char* path) {
  const char* dir = under();
  // The service names every spool file by its absolute path.
  if (path == nullptr || dir == nullptr || path[0] != '/') return false;
  return std::strncmp(path, dir, std::strlen(dir)) == 0;
}

bool fdBelow(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return below(path);
}

// Fails the call when the fault is on and it touches the card.
bool failPath(const char* path) {
  if (!faultOn() || !below(path)) return false;
  errno = EIO;
  return true;
}
bool failFd(int fd) {
  if (!faultOn() || !fdBelow(fd)) return false;
  errno = EIO;
  return true;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if ((flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0 && failPath(path)) return -1;
  static auto real = next<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}

// The same call on a 64-bit system.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

ssize_t write(int fd, const void* buf, size_t n) {
  if (failFd(fd)) return -1;
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  return real(fd, buf, n);
}

ssize_t writev(int fd, const iovec* iov, int count) {
  if (failFd(fd)) return -1;
  static auto real = next<ssize_t (*)(int, const iovec*, int)>("writev");
  return real(fd, iov, count);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  if (failFd(fd)) return -1;
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return real(fd, buf, n, at);
}

int fsync(int fd) {
  if (failFd(fd)) return -1;
  static auto real = next<int (*)(int)>("fsync");
  return real(fd);
}

int fdatasync(int fd) {
  if (failFd(fd)) return -1;
  static auto real = next<int (*)(int)>("fdatasync");
  return real(fd);
}

int syncfs(int fd) {
  if (failFd(fd)) return -1;
  static auto real = next<int (*)(int)>("syncfs");
  return real(fd);
}

int ftruncate(int fd, off_t length) {
  if (failFd(fd)) return -1;
  static auto real = next<int (*)(int, off_t)>("ftruncate");
  return real(fd, length);
}

int rename(const char* from, const char* to) {
  if (failPath(from)) return -1;
  static auto real = next<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (failPath(from)) return -1;
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return real(fromDir, from, toDir, to, flags);
}

int link(const char* from, const char* to) {
  if (failPath(from)) return -1;
  static auto real = next<int (*)(const char*, const char*)>("link");
  return real(from, to);
}

int unlink(const char* path) {
  if (failPath(path)) return -1;
  static auto real = next<int (*)(const char*)>("unlink");
  return real(path);
}

}  // extern "C"
