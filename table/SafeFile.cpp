#include "table/SafeFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "engine/Engine.h"

namespace safefile {
namespace {

int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

const SysCalls kReal = {RealOpen, ::write, ::fsync, ::close, ::rename, ::unlink, ::fchmod, ::fchown, ::flock, ::read};
SysCalls g_sys = kReal;

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the link `link` (its lstat) in folder `dir` may be followed, by the rule
// Linux applies when fs.protected_symlinks is set: in a sticky folder that anybody
// may write to (/tmp), only a link of this user or of the folder's owner. Anybody
// else's link there may have been planted to make this process write to a file of
// its choice. Returns 0 or an errno value (EACCES when the link may not be followed).
int MayFollow(const struct stat& link, const std::string& dir) {
  if (link.st_uid == ::geteuid()) return 0;
  struct stat folder;
  if (::stat(dir.c_str(), &folder) != 0) return errno;
  if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return 0;
  return link.st_uid == folder.st_uid ? 0 : EACCES;
}

// Follows symbolic links from `path` to the file they finally name (which need not
// exist yet), each only where MayFollow allows. Returns 0 or an errno value.
int ResolveLinks(const std::string& path, std::string* out) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        *out = p;
        return 0;
      }
      return errno;
    }
    if (!S_ISLNK(st.st_mode)) {
      *out = p;
      return 0;
    }
    if (int err = MayFollow(st, DirName(p))) return err;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(p.c_str(), link.data(), link.size());
    if (n < 0) return errno;
    if (static_cast<size_t>(n) >= link.size()) return ENAMETOOLONG;
    link.resize(static_cast<size_t>(n));
    if (link.empty()) return ENOENT;
    p = link[0] == '/' ? link : DirName(p) + "/" + link;
  }
  return ELOOP;
}

constexpr size_t kReadChunk = size_t{1} << 20;

// Room for the suffix within NAME_MAX.
constexpr size_t kMaxBase = 160;

std::string TempBase(const std::string& target) {
  std::string base = BaseName(target);
  if (base.size() > kMaxBase) base.resize(kMaxBase);
  return base;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A temporary file's name is "." + base + ".<pid>.<counter>.<8 hex digits>.tmp".
std::string UniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  static std::mt19937_64 rng{std::random_device{}()};
  char buf[64];
  std::snprintf(buf, sizeof buf, ".%ld.%u.%08llx", static_cast<long>(::getpid()), counter++,
                static_cast<unsigned long long>(rng() & 0xffffffffULL));
  return buf;
}

// The signal a lease holder gets when another process opens the file. SIGIO, the
// default, would end the program; SIGURG is ignored unless handled, and this
// program has no sockets whose urgent data it could be mistaken for.
constexpr int kLeaseSignal = SIGURG;

// Takes a lease of `type` (F_RDLCK, F_WRLCK) on `fd`. Returns 0 (held), kInUse
// (another process has the file open in a way the lease excludes) or an errno value
// (no lease can be taken here: not the file's owner, a file system without leases).
int TakeLease(int fd, int type) {
  // The signal is set anew for every lease: releasing one resets it.
  if (::fcntl(fd, F_SETSIG, kLeaseSignal) != 0) return errno;
  if (::fcntl(fd, F_SETLEASE, type) == 0) return 0;
  return errno == EAGAIN ? kInUse : errno;
}

// The waits between tries of a file another process has open: short at first, for
// a program that only passes over the file (an indexer, a backup), growing, about a
// second in all; a program that keeps the file open is still refused after that.
class InUseRetry {
 public:
  // Waits before the next try; false when the time is up.
  bool Wait() {
    static constexpr int kWaitsMs[] = {5, 10, 20, 40, 60, 80, 100, 120, 150, 180, 200};
    if (tries_ == std::size(kWaitsMs)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kWaitsMs[tries_++]));
    return true;
  }

 private:
  size_t tries_ = 0;
};

}  // namespace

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
  if (exists) {
    InUseRetry retry;
    while ((err = TakeWriteLease(st)) == kInUse && retry.Wait()) {
    }
    if (err) return err;
  }
  RemoveStaleTemporaries(target_);
  std::string dir = DirName(target_);
  std::string base = TempBase(target_);
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    std::string temp = dir + "/." + base + UniqueSuffix() + ".tmp";
    // In place of an existing file the temporary file is this user's alone until it
    // has that file's owner and mode: whoever opened it in between would keep it
    // open, and could read the new contents whatever mode it got later.
    int fd = Sys().open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : 0666);
    if (fd < 0) {
      if (errno != EEXIST) return errno;
      continue;
    }
    if (Sys().flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // Another save may have taken the new file for a dead writer's between the
      // open and the lock, and removed it: then it is no longer ours to use.
      struct stat mine, named;
      if (::fstat(fd, &mine) != 0 || ::lstat(temp.c_str(), &named) != 0 || !SameFile(mine, named)) {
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
  }
  if (fd_ < 0) return EEXIST;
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
      err = ::stat(target_.c_str(), &st) == 0 ? TakeWriteLease(st) : 0;
    } while (err == kInUse);
  }
  if (Sys().rename(temp_.c_str(), target_.c_str()) != 0) {
    err = errno;
    Abort();
    return err;
  }
  temp_.clear();
  ReleaseLock();
  ReleaseLease();
  int dfd = Sys().open(DirName(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd >= 0) {
    while (Sys().fsync(dfd) != 0) {
      if (errno == EINTR) continue;
      // Some file systems cannot flush a folder; the rename then is as durable as it gets.
      if (errno != EINVAL && errno != EROFS) err = errno;
      break;
    }
    Sys().close(dfd);
  }
  return err;
}

void Writer::Abort() {
  if (fd_ >= 0) {
    Sys().close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    Sys().unlink(temp_.c_str());
    temp_.clear();
  }
  ReleaseLock();
  ReleaseLease();
}

int Writer::TakeWriteLease(const struct stat& target) {
  // A read-only descriptor does for a write lease; a file this user may only write
  // to is opened for writing instead. O_NONBLOCK: another process's lease on the
  // file refuses the open at once instead of making it wait.
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(target_.c_str(), O_RDONLY | flags);
  if (fd < 0 && errno == EACCES) fd = ::open(target_.c_str(), O_WRONLY | flags);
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

void Writer::ReleaseLock() {
  if (lock_fd_ >= 0) {
    Sys().close(lock_fd_);
    lock_fd_ = -1;
  }
}

bool IsTemporaryOf(const std::string& name, const std::string& base) {
  const std::string head = "." + TempBase(base) + ".";
  const std::string tail = ".tmp";
  if (name.size() < head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  std::string_view mid(name);
  mid = mid.substr(head.size(), mid.size() - head.size() - tail.size());
  // <pid>.<counter>.<8 hex digits>
  auto digits = [&mid](bool hex, size_t exact) {
    size_t n = 0;
    while (n < mid.size() && (hex ? std::isxdigit(static_cast<unsigned char>(mid[n]))
                                  : std::isdigit(static_cast<unsigned char>(mid[n]))))
      ++n;
    if (n == 0 || n > 20 || (exact && n != exact)) return false;
    mid.remove_prefix(n);
    return true;
  };
  auto dot = [&mid] {
    if (mid.empty() || mid[0] != '.') return false;
    mid.remove_prefix(1);
    return true;
  };
  return digits(false, 0) && dot() && digits(false, 0) && dot() && digits(true, 8) && mid.empty();
}

int RemoveStaleTemporaries(const std::string& target) {
  const std::string dir = DirName(target);
  const std::string base = BaseName(target);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (const struct dirent* e = ::readdir(d)) {
    if (!IsTemporaryOf(e->d_name, base)) continue;
    const std::string path = dir + "/" + e->d_name;
    const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(path.c_str(), O_RDONLY | flags);
    if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | flags);
    if (fd < 0) continue;
    struct stat held, named;
    // A writer holds its file's lock until the file is renamed or removed: one that
    // can be locked has no writer. The name must still be that file when it goes.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(path.c_str(), &named) == 0 && SameFile(held, named) && ::unlink(path.c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  ::closedir(d);
  return removed;
}

int WriteFile(const std::string& path, std::string_view bytes) {
  Writer w;
  int err = w.Begin(path);
  return err ? err : w.Commit(bytes);
}

namespace {

// ReadOnce's answer for a file that changed while it was read: kInUse to the
// caller, but not tried again, since its writer may not have finished.
constexpr int kChangedWhileRead = -2;

int ReadOnce(const std::string& path, std::string* out, bool* no_memory, const ReadProgress& progress,
             const std::function<bool()>& stop) {
  out->clear();
  *no_memory = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // EWOULDBLOCK: another process holds a lease on the file (a save of it under way).
  if (fd < 0) return errno == EWOULDBLOCK ? kInUse : errno;
  // Closing the descriptor also releases the lease.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  // Nobody may write to the file while it is read. Without a lease (not the owner,
  // a file system without leases) it is read as before.
  if (TakeLease(fd, F_RDLCK) == kInUse) return kInUse;
  uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  // More bytes than the process may hold cannot be read (a reserve inside a memory
  // cgroup would succeed and the kernel would end the process later).
  const uint64_t limit = std::min<uint64_t>(engine::ProcessMemoryLimit(), out->max_size());
  auto failed = [&](int err) {
    out->clear();
    out->shrink_to_fit();
    return err;
  };
  auto too_large = [&] {
    *no_memory = true;
    return failed(0);
  };
  if (size > limit) return too_large();
  // Reserved, not resized: zero-filling first would touch every page twice.
  try {
    out->reserve(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return too_large();
  } catch (const std::length_error&) {
    return too_large();
  }
  // Fresh memory is dear: a 60 MB file read into 4 KiB pages takes 15,000 page
  // faults. Where the kernel gives huge pages on request, the buffer asks for them.
  engine::AdviseHugePages(out->data(), out->capacity());
  auto report = [&] {
    if (progress) progress(out->size(), std::max<uint64_t>(size, out->size()));
  };
  report();
  // The size the file gave, straight into the buffer: no second copy through a chunk.
  if (size > 0) {
    out->resize(static_cast<size_t>(size));  // within the reserve: cannot throw
    size_t got = 0;
    while (got < size) {
      ssize_t n = Sys().read(fd, out->data() + got, std::min<uint64_t>(kReadChunk, size - got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      if (n == 0) break;  // the file shrank
      got += static_cast<size_t>(n);
      if (progress) progress(got, size);
      if (stop && stop()) return failed(ECANCELED);
    }
    out->resize(got);
  }
  // Then to the end, whatever the size said: a file of /proc reports 0 bytes, and
  // any file may grow while it is read.
  std::unique_ptr<char[]> chunk(new char[kReadChunk]);
  for (;;) {
    ssize_t n = Sys().read(fd, chunk.get(), kReadChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > limit - out->size()) return too_large();
    try {
      out->append(chunk.get(), static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      return too_large();
    } catch (const std::length_error&) {
      return too_large();
    }
    report();
    if (stop && stop()) return failed(ECANCELED);
  }
  // Written while it was read: the bytes may be neither the old file nor the new.
  struct stat after;
  if (::fstat(fd, &after) != 0 || after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != st.st_mtim.tv_nsec)
    return failed(kChangedWhileRead);
  return 0;
}

}  // namespace

int ReadFile(const std::string& path, std::string* out, bool* no_memory, const ReadProgress& progress,
             const std::function<bool()>& stop) {
  InUseRetry retry;
  int err;
  while ((err = ReadOnce(path, out, no_memory, progress, stop)) == kInUse && !(stop && stop()) && retry.Wait()) {
  }
  return err == kChangedWhileRead ? kInUse : err;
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

std::string FullPath(const std::string& name) {
  std::string full = name;
  if (full.empty() || full[0] != '/') {
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    if (!ec) full = cwd + "/" + full;
  }
  const bool absolute = !full.empty() && full[0] == '/';
  // Component by component: "" and "." go; ".." takes the part before it away only
  // when that part is no link, since the kernel goes up from where a link leads.
  std::vector<std::string> parts;
  auto join = [&parts, absolute] {
    std::string s;
    for (const std::string& p : parts) s += (s.empty() && !absolute ? "" : "/") + p;
    return s.empty() ? std::string(absolute ? "/" : ".") : s;
  };
  size_t pos = 0;
  while (pos <= full.size()) {
    size_t slash = full.find('/', pos);
    if (slash == std::string::npos) slash = full.size();
    std::string part = full.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty() && absolute) continue;  // "/.." is "/"
      struct stat st;
      if (!parts.empty() && parts.back() != ".." && !(::lstat(join().c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
        parts.pop_back();
        continue;
      }
    }
    parts.push_back(std::move(part));
  }
  return join();
}

}  // namespace safefile
