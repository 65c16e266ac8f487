#include "table/SafeFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "table/SafeFilePrivate.h"

namespace safefile {
namespace {

int RealOpenAt(int dirfd, const char* path, int flags, mode_t mode) { return ::openat(dirfd, path, flags, mode); }

const SysCalls kReal = {RealOpenAt, ::write, ::fsync,  ::close, ::renameat,
                        ::unlinkat, ::fchmod, ::fchown, ::flock, ::read};
SysCalls g_sys = kReal;

}  // namespace

using namespace detail;

SysCalls& Sys() { return g_sys; }
const SysCalls& RealSys() { return kReal; }

int Writer::Begin(const std::string& path) {
  Abort();
  int err = ResolveLinks(path, &target_);
  if (err) return err;
  struct stat st;
  bool exists = false;
  mode_t mode = 0666;
  uid_t owner = 0;
  gid_t group = 0;
  if (::stat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    // access() says yes to root; the permission bits are what marks a file read-only.
    if ((st.st_mode & 0222) == 0) return EACCES;
    if (::access(target_.c_str(), W_OK) != 0) return errno;
    exists = true;
    mode = st.st_mode & 07777;
    owner = st.st_uid;
    group = st.st_gid;
  } else if (errno != ENOENT) {
    return errno;
  }
  // From here on every name is taken in this folder, wherever it goes meanwhile.
  const std::string dir = DirName(target_);
  dir_fd_ = Sys().openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir_fd_ < 0) return errno;
  target_name_ = BaseName(target_);
  if (exists) {
    InUseRetry retry;
    while ((err = TakeWriteLease(st)) == kInUse && retry.Wait()) {
    }
    if (err) {
      Abort();
      return err;
    }
  }
  RemoveStaleTemporaries(target_);
  std::string base = TempBase(target_);
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    std::string name = "." + base + UniqueSuffix() + ".tmp";
    std::string temp = dir + "/" + name;
    // In place of an existing file the temporary file is this user's alone until it
    // has that file's owner and mode: whoever opened it in between would keep it
    // open, and could read the new contents whatever mode it got later.
    int fd = Sys().openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
    if (fd < 0) {
      if (errno != EEXIST) {
        err = errno;
        Abort();
        return err;
      }
      continue;
    }
    if (Sys().flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Another save may have taken the new file for a dead writer's between the
      // open and the lock, and removed it: then it is no longer ours to use.
      struct stat mine, named;
      if (::fstat(fd, &mine) != 0 || ::fstatat(dir_fd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          !SameFile(mine, named)) {
        Sys().close(fd);
        continue;
      }
      lock_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    } else if (errno == EWOULDBLOCK) {
      Sys().close(fd);  // another save holds it to remove it
      continue;
    }
    // Without locks on this file system no other save removes the file either.
    fd_ = fd;
    temp_ = temp;
    temp_name_ = name;
  }
  if (fd_ < 0) {
    Abort();
    return EEXIST;
  }
  if (exists) {
    // Owner first: a change of owner may clear the set-user and set-group bits,
    // which fchmod then restores. Only root can give a file away; a user who cannot
    // keep the owner still keeps the group when they belong to it, so a file shared
    // within a group stays shared. Otherwise the file becomes theirs, as with any editor.
    struct stat temp;
    const bool known = ::fstat(fd_, &temp) == 0;
    bool group_kept = known && temp.st_gid == group;
    if (!(known && temp.st_uid == owner) && Sys().fchown(fd_, owner, group) == 0) group_kept = true;
    if (!group_kept) Sys().fchown(fd_, static_cast<uid_t>(-1), group);
    if (Sys().fchmod(fd_, mode) != 0) {
      err = errno;
      Abort();
      return err;
    }
  }
  return 0;
}

int Writer::Append(std::string_view bytes) {
  if (fd_ < 0) return EBADF;
  size_t done = 0;
  while (done < bytes.size()) {
    size_t chunk = std::min<size_t>(bytes.size() - done, size_t{1} << 30);
    ssize_t n = Sys().write(fd_, bytes.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      Abort();
      return err;
    }
    if (n == 0) {
      Abort();
      return EIO;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int Writer::Commit(std::string_view bytes) {
  if (fd_ < 0) return EBADF;
  int err = Append(bytes);
  if (err) return err;
  while (!err && Sys().fsync(fd_) != 0) {
    if (errno != EINTR) err = errno;
  }
  if (err) {
    Abort();
    return err;
  }
  int fd = fd_;
  fd_ = -1;
  if (Sys().close(fd) != 0 && errno != EINTR) {
    err = errno;
    Abort();
    return err;
  }
  // Another process tried to open the target since the lease was taken, and may
  // be waiting for it: replaced now, the file would go on in its hands unlinked.
  // It is let in, and the lease taken again once it has let go of the file.
  if (lease_fd_ >= 0 && ::fcntl(lease_fd_, F_GETLEASE) != F_WRLCK) {
    InUseRetry retry;
    do {
      ReleaseLease();
      if (!retry.Wait()) {
        Abort();
        return kInUse;
      }
      struct stat st;
      // Gone or replaced meanwhile: the rename puts the new file in its place all the same.
      err = ::fstatat(dir_fd_, target_name_.c_str(), &st, 0) == 0 ? TakeWriteLease(st) : 0;
    } while (err == kInUse);
  }
  if (Sys().renameat(dir_fd_, temp_name_.c_str(), dir_fd_, target_name_.c_str()) != 0) {
    err = errno;
    Abort();
    return err;
  }
  temp_.clear();
  temp_name_.clear();
  ReleaseLock();
  ReleaseLease();
  while (Sys().fsync(dir_fd_) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot flush a folder; the rename then is as durable as it gets.
    if (errno != EINVAL && errno != EROFS) err = errno;
    break;
  }
  CloseFolder();
  return err;
}

void Writer::Abort() {
  if (fd_ >= 0) {
    Sys().close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    Sys().unlinkat(dir_fd_, temp_name_.c_str(), 0);
    temp_.clear();
    temp_name_.clear();
  }
  ReleaseLock();
  ReleaseLease();
  CloseFolder();
}

void Writer::CloseFolder() {
  if (dir_fd_ >= 0) {
    Sys().close(dir_fd_);
    dir_fd_ = -1;
  }
}

void Writer::ReleaseLock() {
  if (lock_fd_ >= 0) {
    Sys().close(lock_fd_);
    lock_fd_ = -1;
  }
}

int WriteFile(const std::string& path, std::string_view bytes) {
  Writer w;
  int err = w.Begin(path);
  return err ? err : w.Commit(bytes);
}

std::string SystemText(int err) {
  if (err == kInUse) return "The file is in use by another program";
  std::string s = std::strerror(err);
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c <= ' ' || c == '.' || c == 0x7F)
      s.pop_back();
    else
      break;
  }
  return s;
}

}  // namespace safefile
