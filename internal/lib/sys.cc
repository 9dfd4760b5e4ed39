#include "internal/lib/sys.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace lib {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    // The descriptor is gone after close(2) whatever it returns, so EINTR is
    // not retried here.
    ::close(fd_);
  }
  fd_ = fd;
}

int UniqueFd::Close() {
  int fd = release();
  if (fd < 0) return EBADF;
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

int Open(const char* path, int flags, mode_t mode, UniqueFd* out) {
  return OpenAt(AT_FDCWD, path, flags, mode, out);
}

int OpenAt(int dirfd, const char* name, int flags, mode_t mode, UniqueFd* out) {
  for (;;) {
    int fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
    if (fd >= 0) {
      out->reset(fd);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int ReadAll(int fd, std::string* out) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out->reserve(out->size() + static_cast<size_t>(st.st_size) + 1);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

namespace {
template <typename F>
int Retry(F f) {
  for (;;) {
    if (f() == 0) return 0;
    if (errno != EINTR) return errno;
  }
}
}  // namespace

int Fsync(int fd) {
  return Retry([&] { return ::fsync(fd); });
}
int Fstat(int fd, struct stat* st) {
  return Retry([&] { return ::fstat(fd, st); });
}
int Fchown(int fd, uid_t uid, gid_t gid) {
  return Retry([&] { return ::fchown(fd, uid, gid); });
}
int Fchmod(int fd, mode_t mode) {
  return Retry([&] { return ::fchmod(fd, mode); });
}

mode_t CurrentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace lib
