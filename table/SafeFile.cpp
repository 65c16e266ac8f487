#include "table/SafeFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <random>

namespace safefile {
namespace {

int RealOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

const SysCalls kReal = {RealOpen, ::write, ::fsync, ::close, ::rename, ::unlink, ::fchmod, ::fchown, ::flock};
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

// Follows symbolic links from `path` to the file they finally name (which need not
// exist yet). Returns 0 or an errno value.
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
  RemoveStaleTemporaries(target_);
  std::string dir = DirName(target_);
  std::string base = TempBase(target_);
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    std::string temp = dir + "/." + base + UniqueSuffix() + ".tmp";
    int fd = Sys().open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
    // which fchmod then restores. Only root can give a file away; a user who
    // cannot keep the owner or group saves the file as their own, as any editor does.
    if (owner != ::geteuid() || group != ::getegid()) Sys().fchown(fd_, owner, group);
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
  if (Sys().rename(temp_.c_str(), target_.c_str()) != 0) {
    err = errno;
    Abort();
    return err;
  }
  temp_.clear();
  ReleaseLock();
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

int ReadFile(const std::string& path, std::string* out, bool* no_memory) {
  out->clear();
  *no_memory = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  uint64_t memory = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page)
                                          : UINT64_MAX;
  if (size > memory || size > out->max_size()) {
    *no_memory = true;
    return 0;
  }
  // Reserved, not resized: zero-filling first would touch every page twice.
  try {
    out->reserve(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    *no_memory = true;
    return 0;
  } catch (const std::length_error&) {
    *no_memory = true;
    return 0;
  }
  const size_t want = static_cast<size_t>(size);
  std::unique_ptr<char[]> chunk(new char[kReadChunk]);
  while (out->size() < want) {
    ssize_t n = ::read(fd, chunk.get(), std::min(kReadChunk, want - out->size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      out->clear();
      out->shrink_to_fit();
      return err;
    }
    if (n == 0) break;
    out->append(chunk.get(), static_cast<size_t>(n));
  }
  return 0;
}

std::string SystemText(int err) {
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
  namespace fs = std::filesystem;
  fs::path p(name);
  if (!p.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    p = cwd / p;
  }
  std::string full = p.lexically_normal().string();
  // "dir/" names the folder itself: no trailing separator in messages.
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  return full;
}

}  // namespace safefile
