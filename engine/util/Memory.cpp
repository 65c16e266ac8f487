// The memory this process may really use and may still take (Engine.h): physical
// memory, the memory cgroups' limits and usage, and the resource limits.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "engine/Engine.h"

namespace engine {

namespace {

constexpr uint64_t kNone = UINT64_MAX;

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

// A limit file's value: a number of bytes, or "max" (v2) for none. A file that is
// missing or unreadable sets no limit.
uint64_t ReadLimit(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  if (!(in >> word) || word.empty() || word == "max") return kNone;
  uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return kNone;
    if (v > (kNone - 9) / 10) return kNone;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// A mount of a cgroup hierarchy: where it is mounted, and which cgroup is its root.
struct Mount {
  std::string root, point;
};

// From /proc/self/mountinfo: "id parent major:minor root point options [tags] - fstype
// source super-options". v2: fstype cgroup2; v1: fstype cgroup with "memory" among
// the super options.
bool FindMount(const std::vector<std::string>& mountinfo, bool v2, Mount* out) {
  for (const std::string& line : mountinfo) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    auto dash = std::find(words.begin(), words.end(), "-");
    if (words.size() < 5 || dash == words.end() || words.end() - dash < 4) continue;
    const std::string& type = dash[1];
    const std::vector<std::string> super = Split(dash[3], ',');
    const bool match = v2 ? type == "cgroup2"
                          : type == "cgroup" && std::find(super.begin(), super.end(), "memory") != super.end();
    if (match) {
      *out = {words[3], words[4]};
      return true;
    }
  }
  return false;
}

// Calls `level(dir)` for the folder of the cgroup at `path` (as /proc/self/cgroup
// names it) and of each of its ancestors inside the mount, the cgroup's own first:
// a parent's limit binds its children too.
template <class Level>
void EachLevel(const std::string& root, const Mount& m, std::string path, Level level) {
  // Without a cgroup namespace, the mount's root is a cgroup of its own and the
  // process's path lies inside it ("/docker/abc" holds "/docker/abc/x", not
  // "/docker/abcdef"). A cgroup outside the mount's root cannot be reached through
  // this mount, and the files read there would be another cgroup's.
  if (m.root != "/") {
    const std::string& r = m.root;
    const bool inside = path.compare(0, r.size(), r) == 0 && (path.size() == r.size() || path[r.size()] == '/');
    if (!inside) return;
    path.erase(0, r.size());
  }
  while (true) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    level(root + m.point + path + "/");
    if (path.empty()) break;
    path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  }
}

// The memory cgroup hierarchies this process is in: for each, whether it is v2, and
// its mount. Calls `each(v2, mount, path)`.
template <class Each>
void EachMemoryCgroup(const std::string& root, Each each) {
  std::vector<std::string> mountinfo;  // read once, when a memory cgroup is named
  for (const std::string& line : Lines(root + "/proc/self/cgroup")) {
    // "hierarchy:controllers:path"; v2 has hierarchy 0 and no controllers.
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    const std::vector<std::string> names = Split(controllers, ',');
    const bool v2 = line.compare(0, a, "0") == 0 && controllers.empty();
    if (!v2 && std::find(names.begin(), names.end(), "memory") == names.end()) continue;
    if (mountinfo.empty()) mountinfo = Lines(root + "/proc/self/mountinfo");
    Mount m;
    if (FindMount(mountinfo, v2, &m)) each(v2, m, path);
  }
}

// The sum of the values of `keys` among the lines of a "key value" file (memory.stat).
uint64_t StatSum(const std::vector<std::string>& lines, std::initializer_list<std::string_view> keys) {
  uint64_t sum = 0;
  for (const std::string& line : lines) {
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    if (std::find(keys.begin(), keys.end(), std::string_view(line).substr(0, space)) == keys.end()) continue;
    uint64_t v = 0;
    for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
      v = v * 10 + static_cast<uint64_t>(line[i] - '0');
    sum += v;
  }
  return sum;
}

// v1 writes "no limit" as the largest count of pages (2^63 less a page); nothing
// real comes near 2^62 bytes.
constexpr uint64_t kNoRealLimit = uint64_t{1} << 62;

uint64_t ResourceLimit(int resource) {
  struct rlimit r;
  if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kNone;
  return static_cast<uint64_t>(r.rlim_cur);
}

}  // namespace

uint64_t CgroupMemoryLimit(const std::string& root) {
  uint64_t limit = kNone;
  EachMemoryCgroup(root, [&](bool v2, const Mount& m, const std::string& path) {
    EachLevel(root, m, path, [&](const std::string& dir) {
      limit = std::min(limit, ReadLimit(dir + (v2 ? "memory.max" : "memory.limit_in_bytes")));
    });
  });
  return limit;
}

uint64_t CgroupMemoryRoom(const std::string& root) {
  uint64_t room = kNone;
  EachMemoryCgroup(root, [&](bool v2, const Mount& m, const std::string& path) {
    EachLevel(root, m, path, [&](const std::string& dir) {
      const uint64_t limit = ReadLimit(dir + (v2 ? "memory.max" : "memory.limit_in_bytes"));
      if (limit >= kNoRealLimit) return;
      uint64_t usage = ReadLimit(dir + (v2 ? "memory.current" : "memory.usage_in_bytes"));
      if (usage == kNone) usage = 0;
      // The page cache of files read and written counts as used, but the kernel
      // takes it back before it ends a process, except what processes have mapped
      // (their code, for one) and what is not yet on disk (dirty or being written:
      // a v1 cgroup's reclaim cannot write it out, and ends a process instead).
      // v1 gives the whole subtree's figures as "total_".
      const std::vector<std::string> stat = Lines(dir + "memory.stat");
      const uint64_t file = v2 ? StatSum(stat, {"active_file", "inactive_file"})
                               : StatSum(stat, {"total_active_file", "total_inactive_file"});
      const uint64_t mapped = v2 ? StatSum(stat, {"file_mapped", "file_dirty", "file_writeback"})
                                 : StatSum(stat, {"total_mapped_file", "total_dirty", "total_writeback"});
      const uint64_t reclaimable = file > mapped ? file - mapped : 0;
      const uint64_t used = usage > reclaimable ? usage - reclaimable : 0;
      room = std::min(room, limit > used ? limit - used : 0);
    });
  });
  return room;
}

namespace {

// The machine's memory and the cgroup's limit, read at most once a second: the
// files take a third of a millisecond to read, more than a small table takes to
// load, and they seldom change while a program runs.
uint64_t RecentSystemMemoryLimit() {
  static std::atomic<uint64_t> limit{kNone};
  static std::atomic<int64_t> read_at{-1};  // steady clock, ms; -1: never
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  const int64_t at = read_at.load();
  if (at >= 0 && now - at < 1000) return limit.load();
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  uint64_t fresh = pages > 0 && page > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(page) : kNone;
  fresh = std::min(fresh, CgroupMemoryLimit(""));
  limit.store(fresh);
  read_at.store(now);
  return fresh;
}

}  // namespace

uint64_t ProcessMemoryLimit() {
  uint64_t limit = RecentSystemMemoryLimit();
  limit = std::min(limit, ResourceLimit(RLIMIT_AS));
  limit = std::min(limit, ResourceLimit(RLIMIT_DATA));
  return limit;
}

namespace {

// A "Key:   value kB" line of a /proc file, in bytes; kNone when missing.
uint64_t ProcKb(const char* path, std::string_view key) {
  for (const std::string& line : Lines(path)) {
    if (line.compare(0, key.size(), key) != 0) continue;
    uint64_t v = 0;
    size_t i = key.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size() || line[i] < '0' || line[i] > '9') return kNone;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) v = v * 10 + static_cast<uint64_t>(line[i] - '0');
    return v << 10;
  }
  return kNone;
}

uint64_t Left(uint64_t limit, uint64_t used) {
  if (limit == kNone) return kNone;
  if (used == kNone) return limit;
  return limit > used ? limit - used : 0;
}

}  // namespace

uint64_t ProcessMemoryRoom() {
  uint64_t room = CgroupMemoryRoom("");
  // Physical memory: what the system could give without swapping, page cache it
  // can drop included.
  room = std::min(room, ProcKb("/proc/meminfo", "MemAvailable:"));
  const uint64_t as = ResourceLimit(RLIMIT_AS), data = ResourceLimit(RLIMIT_DATA);
  if (as != kNone) room = std::min(room, Left(as, ProcKb("/proc/self/status", "VmSize:")));
  if (data != kNone) room = std::min(room, Left(data, ProcKb("/proc/self/status", "VmData:")));
  return room;
}

}  // namespace engine
