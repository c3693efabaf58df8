// The rule for a file waiting for upload, with the one directory pass that
// applies it; see layout.hpp. Any thread; no state.
#include "spool/layout.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace rozi::spool {

base::Result<WaitingScan> ScanWaiting(const std::string& dir, std::string_view ext,
                                      const std::function<void(std::string_view name)>& visit) {
  WaitingScan scan;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) {
    if (errno == ENOENT) return scan;
    return base::SysError("open", dir, errno);
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return base::SysError("readdir", dir, errno);
      return scan;
    }
    const std::string_view name = e->d_name;
    if (!IsWaitingName(name, ext)) continue;
    // The entry's type mostly comes with it; only some file systems make us
    // ask.
    mode_t mode = DTTOIF(e->d_type);
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      mode = st.st_mode;
    }
    if (!IsWaitingFile(name, mode, ext)) {
      if (!S_ISDIR(mode)) ++scan.Lookalikes;
      continue;
    }
    ++scan.Files;
    if (visit) visit(name);
  }
}

}  // namespace rozi::spool
