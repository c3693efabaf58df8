// File-system helpers; see fs.hpp.
#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace rozi::base {

// Keeps the elements on a stack of views into path and resolves them as text alone, never asking
// the file system, so "link/.." vanishes even where link is a symlink. "/a/./b//../c": a and b are
// pushed, "." and the empty element skipped, ".." pops b, c is pushed, giving "/a/c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." already kept must not be popped by the next one: "a/../../b" becomes "../b". Above
      // the root it is dropped, so "/../a" becomes "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result.push_back('/');
    result.append(out[k]);
  }
  if (result.empty()) return ".";
  return result;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (const auto p : parts) {
    if (p.empty()) continue;
    // A later part that starts with "/" does not restart the path: "a" and "/b" give "a//b",
    // cleaned to "a/b".
    if (!joined.empty()) joined.push_back('/');
    joined.append(p);
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/a" yields "/" and not ".".
  return CleanPath(path.substr(0, slash + 1));
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir", path, ENOTDIR);
  }
  // Create the parent first, then this level.
  std::string parent = path;
  while (!parent.empty() && parent.back() == '/') parent.pop_back();
  const auto slash = parent.rfind('/');
  // The recursion ends at an ancestor that exists, at a bare name, or just below the root. Levels
  // made before a failure stay.
  if (slash != std::string::npos && slash > 0) {
    if (auto st2 = MkdirAll(parent.substr(0, slash), mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, as the stat below may overwrite errno.
    const int err = errno;
    // Lost a race with another creator, or the path ends in "/.".
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir", path, err);
  }
  return Ok();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path, errno);
  return ReadAll(fd.get(), path);
}

Status ReadToEnd(int fd, std::string_view path, const std::function<bool(std::string_view piece)>& each) {
  // Pieces this large read a spool file in few calls; on the heap, not on
  // the caller's stack.
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    // A short read is not the end; only 0 is. The piece points into buf, which the next read
    // overwrites, so each must copy what it keeps.
    if (n == 0 || !each(std::string_view(buf.data(), static_cast<size_t>(n)))) return Ok();
  }
}

Result<std::string> ReadAll(int fd, std::string_view path) {
  std::string data;
  auto st = ReadToEnd(fd, path, [&](std::string_view piece) {
    data.append(piece);
    return true;
  });
  if (!st) return st.error();
  return data;
}

void UniqueFd::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Status UniqueFd::Close(std::string_view path) {
  // Given up before the close, so that after a failure the destructor cannot close a number the
  // kernel may have handed out again.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return SysError("close", path, errno);
  return Ok();
}

Result<UniqueFd> LockFile(const std::string& path, mode_t mode) {
  // O_CLOEXEC keeps an executed program from inheriting the descriptor and with it the lock;
  // O_NOFOLLOW refuses a symlink as the last element.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return SysError("open", path, errno);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return SysError("lock", path, errno);
  }
  return fd;
}

}  // namespace rozi::base
