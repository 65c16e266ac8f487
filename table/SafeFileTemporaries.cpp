// Temporary files: the name a writer gives its temporary file beside the target,
// and the removal of those that writers which died left behind.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "table/SafeFile.h"
#include "table/SafeFilePrivate.h"

namespace safefile {
namespace detail {

namespace {

// Room for the suffix within NAME_MAX.
constexpr size_t kMaxBase = 160;

}  // namespace

std::string TempBase(const std::string& target) {
  std::string base = BaseName(target);
  if (base.size() > kMaxBase) base.resize(kMaxBase);
  return base;
}

std::string UniqueSuffix() {
  static std::atomic<unsigned> counter{0};
  static std::mt19937_64 rng{std::random_device{}()};
  char buf[64];
  std::snprintf(buf, sizeof buf, ".%ld.%u.%08llx", static_cast<long>(::getpid()), counter++,
                static_cast<unsigned long long>(rng() & 0xffffffffULL));
  return buf;
}

}  // namespace detail

using namespace detail;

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

}  // namespace safefile
