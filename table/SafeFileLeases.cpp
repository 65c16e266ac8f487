// File leases: a lease tells whether another process has a file open, and the
// waits before a file in use is tried again. The writer holds a write lease on
// its target from Begin to the rename.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>

#include "table/SafeFile.h"
#include "table/SafeFilePrivate.h"

namespace safefile {
namespace detail {

namespace {

// The signal a lease holder gets when another process opens the file. SIGIO, the
// default, would end the program; SIGURG is ignored unless handled, and this
// program has no sockets whose urgent data it could be mistaken for.
constexpr int kLeaseSignal = SIGURG;

}  // namespace

int TakeLease(int fd, int type) {
  // The signal is set anew for every lease: releasing one resets it.
  if (::fcntl(fd, F_SETSIG, kLeaseSignal) != 0) return errno;
  if (::fcntl(fd, F_SETLEASE, type) == 0) return 0;
  return errno == EAGAIN ? kInUse : errno;
}

bool InUseRetry::Wait() {
  static constexpr int kWaitsMs[] = {5, 10, 20, 40, 60, 80, 100, 120, 150, 180, 200};
  if (tries_ == std::size(kWaitsMs)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(kWaitsMs[tries_++]));
  return true;
}

}  // namespace detail

using namespace detail;

int Writer::TakeWriteLease(const struct stat& target) {
  // A read-only descriptor does for a write lease; a file this user may only write
  // to is opened for writing instead. O_NONBLOCK: another process's lease on the
  // file refuses the open at once instead of making it wait.
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::openat(dir_fd_, target_name_.c_str(), O_RDONLY | flags);
  if (fd < 0 && errno == EACCES) fd = ::openat(dir_fd_, target_name_.c_str(), O_WRONLY | flags);
  if (fd < 0) return errno == EWOULDBLOCK ? kInUse : 0;
  struct stat st;
  int err = ::fstat(fd, &st) != 0 || !SameFile(st, target) ? ESTALE : TakeLease(fd, F_WRLCK);
  if (err) {
    ::close(fd);
    // Without a lease (not the owner, a file system without leases) the save goes
    // on as it always did.
    return err == kInUse ? kInUse : 0;
  }
  lease_fd_ = fd;
  return 0;
}

void Writer::ReleaseLease() {
  if (lease_fd_ >= 0) {
    ::fcntl(lease_fd_, F_SETLEASE, F_UNLCK);
    ::close(lease_fd_);
    lease_fd_ = -1;
  }
}

}  // namespace safefile
