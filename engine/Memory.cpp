// The memory this process may really use (Engine.h): physical memory, the memory
// cgroup's limit and the resource limits, the smallest of them.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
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
bool FindMount(const std::string& mountinfo, bool v2, Mount* out) {
  for (const std::string& line : Lines(mountinfo)) {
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

// The smallest limit of the cgroup at `path` (as /proc/self/cgroup names it) and of
// its ancestors inside the mount: a parent's limit binds its children too.
uint64_t LimitUp(const std::string& root, const Mount& m, std::string path, const char* file) {
  // Without a cgroup namespace, the mount's root is a cgroup of its own and the
  // process's path lies inside it ("/docker/abc" holds "/docker/abc/x", not
  // "/docker/abcdef"). A cgroup outside the mount's root cannot be reached through
  // this mount, and the limits read there would be another cgroup's.
  if (m.root != "/") {
    const std::string& r = m.root;
    const bool inside = path.compare(0, r.size(), r) == 0 && (path.size() == r.size() || path[r.size()] == '/');
    if (!inside) return kNone;
    path.erase(0, r.size());
  }
  uint64_t limit = kNone;
  while (true) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    limit = std::min(limit, ReadLimit(root + m.point + path + "/" + file));
    if (path.empty()) break;
    path.erase(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  }
  return limit;
}

uint64_t ResourceLimit(int resource) {
  struct rlimit r;
  if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kNone;
  return static_cast<uint64_t>(r.rlim_cur);
}

}  // namespace

uint64_t CgroupMemoryLimit(const std::string& root) {
  uint64_t limit = kNone;
  for (const std::string& line : Lines(root + "/proc/self/cgroup")) {
    // "hierarchy:controllers:path"; v2 has hierarchy 0 and no controllers.
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    const std::vector<std::string> names = Split(controllers, ',');
    Mount m;
    if (line.compare(0, a, "0") == 0 && controllers.empty()) {
      if (FindMount(root + "/proc/self/mountinfo", true, &m))
        limit = std::min(limit, LimitUp(root, m, path, "memory.max"));
    } else if (std::find(names.begin(), names.end(), "memory") != names.end()) {
      if (FindMount(root + "/proc/self/mountinfo", false, &m))
        limit = std::min(limit, LimitUp(root, m, path, "memory.limit_in_bytes"));
    }
  }
  return limit;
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

}  // namespace engine
