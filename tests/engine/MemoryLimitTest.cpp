// The memory the process may really use: the memory cgroup's limit read from
// folders laid out like /proc and /sys/fs/cgroup, and the resource limits set in a
// child process.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/Engine.h"

namespace engine {
namespace {

namespace fs = std::filesystem;

// Checks the functions that report how much memory the process may use, in two ways. The fixture's
// tests lay out a small copy of the proc and cgroup files under a temporary root and pass that
// root to the reader, so the results do not depend on the machine's own cgroups. The ProcessMemory
// tests question the running system, and those that need a lower resource limit set it in a forked
// child, which reports through its exit code. UINT64_MAX stands for "no limit" in both readers, so
// a case expecting it also proves that no stray file was taken for a limit.
constexpr uint64_t kNone = UINT64_MAX;
// In a mountinfo line the fourth field is the mount's root within the hierarchy, the fifth is the
// mount point, and the type follows the lone dash. With a root of "/", a process's cgroup path is
// simply appended to /sys/fs/cgroup.
constexpr const char* kV2Mount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// Both hierarchies have the type cgroup, and only the options at the end of the line tell which
// one has the memory controller. The cpu line comes first, so a reader that took the first cgroup
// mount would look in the wrong folder.
constexpr const char* kV1Mounts =
    "34 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:14 - cgroup cgroup rw,cpu,cpuacct\n"
    "35 25 0:30 / /sys/fs/cgroup/memory rw,nosuid,nodev,noexec,relatime shared:15 - cgroup cgroup rw,memory\n";

class CgroupFiles : public ::testing::Test {
 protected:
  // mkdtemp overwrites the X's in place, so it needs a writable string; the finished path is then
  // copied into root_.
  CgroupFiles() {
    std::string tmpl = (fs::temp_directory_path() / "cgroup-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~CgroupFiles() override { fs::remove_all(root_); }

  // The path starts with a slash and is joined as a string. Joining with the filesystem path's /
  // operator would drop root_ before an absolute path and aim at the real /proc or /sys. The
  // temporary stream closes at the end of its statement, so the text is on file before a reader
  // opens it.
  void Put(const std::string& path, const std::string& text) {
    const fs::path p = root_ + path;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  // Has no trailing slash, since the paths added to it begin with one.
  std::string root_;
};

// What a cgroup's files give, each case read by one of the two: CgroupMemoryLimit,
// the smallest limit of the cgroup and its parents; CgroupMemoryRoom, the room
// left, each level's limit less its usage, page cache that is neither mapped nor
// waiting for the disk counted as free, the least over the levels.
TEST_F(CgroupFiles, TheLimitAndTheRoomOfTheCgroupAndItsParents) {
  using Read = uint64_t (*)(const std::string&);
  const Read limit = CgroupMemoryLimit, room = CgroupMemoryRoom;
  struct Case {
    const char* what;
    Read read;
    // Absolute paths as the process would see them, with their contents; a level whose file is not
    // listed has no such file at all.
    std::vector<std::pair<std::string, std::string>> files;
    // For the room this is written as limit - (usage - free cache). In the first v1 case 40
    // mapped, 50 dirty and 10 under writeback leave 400 of the 500 cached bytes free, so usage
    // counts as 500 and the room is 500. In the v2 case 3000 - 600 = 2400 are free, which gives
    // 4096 - 1600 = 2496.
    uint64_t expected;
  } cases[] = {
      {"v2, a container with its own cgroup namespace", limit,
       {{"/proc/self/cgroup", "0::/\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/memory.max", "536870912\n"}},
       536870912},
      {"v2, a service without a limit of its own in a slice with MemoryMax", limit,
       {{"/proc/self/cgroup", "0::/system.slice/contacts.service\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/system.slice/contacts.service/memory.max", "max\n"},
        {"/sys/fs/cgroup/system.slice/memory.max", "1073741824\n"}},
       1073741824},
      {"v2, a service below its slice's limit", limit,
       {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/user.slice/app.scope/memory.max", "209715200\n"},
        {"/sys/fs/cgroup/user.slice/memory.max", "1073741824\n"}},
       209715200},
      {"v2, no limit anywhere", limit,
       {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/user.slice/app.scope/memory.max", "max\n"}},
       kNone},
      {"v1, the memory controller's own hierarchy", limit,
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/x\n5:memory:/user.slice/u\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/sys/fs/cgroup/memory/user.slice/u/memory.limit_in_bytes", "268435456\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/x/memory.limit_in_bytes", "1\n"}},
       268435456},
      {"v1, a container whose mount's root is its own cgroup", limit,
       {{"/proc/self/cgroup", "5:memory:/docker/abc\n"},
        {"/proc/self/mountinfo",
         "35 25 0:30 /docker/abc /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "300000000\n"}},
       300000000},
      {"v1, a container mount whose root is a cgroup below it", limit,
       {{"/proc/self/cgroup", "5:memory:/docker/abc/job\n"},
        {"/proc/self/mountinfo",
         "35 25 0:30 /docker/abc /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n"},
        {"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "200000000\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "300000000\n"}},
       200000000},
      // The mount's root is a cgroup whose name only begins the process's: its
      // limit is not the process's, and the process's own cgroup is not in reach.
      {"v1, a mount's root that is a sibling whose name begins the process's cgroup", limit,
       {{"/proc/self/cgroup", "5:memory:/docker/abcdef\n"},
        {"/proc/self/mountinfo",
         "35 25 0:30 /docker/abc /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n"},
        {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "300000000\n"},
        {"/sys/fs/cgroup/memorydef/memory.limit_in_bytes", "1\n"}},
       kNone},
      {"hybrid: v1 memory controller beside a v2 hierarchy without one", limit,
       {{"/proc/self/cgroup", "5:memory:/user.slice\n0::/user.slice\n"},
        {"/proc/self/mountinfo",
         std::string(kV1Mounts) +
             "36 25 0:31 / /sys/fs/cgroup/unified rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"},
        {"/sys/fs/cgroup/memory/user.slice/memory.limit_in_bytes", "400000000\n"}},
       400000000},
      {"no cgroup files", limit, {}, kNone},
      {"v2 with no cgroup2 mount", limit,
       {{"/proc/self/cgroup", "0::/\n"}, {"/proc/self/mountinfo", kV1Mounts}},
       kNone},
      {"an unreadable limit sets none", limit,
       {{"/proc/self/cgroup", "0::/a\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/a/memory.max", "12k\n"}},
       kNone},
      // The room left.
      {"v1: usage with page cache, part of it mapped, dirty or being written", room,
       {{"/proc/self/cgroup", "5:memory:/job\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "1000\n"},
        {"/sys/fs/cgroup/memory/job/memory.usage_in_bytes", "900\n"},
        {"/sys/fs/cgroup/memory/job/memory.stat",
         "cache 500\nactive_file 1\ntotal_active_file 200\ntotal_inactive_file 300\n"
         "total_mapped_file 40\ntotal_dirty 50\ntotal_writeback 10\n"}},
       1000 - (900 - (500 - 100))},
      {"v1: a parent with less room than its child", room,
       {{"/proc/self/cgroup", "5:memory:/a/b\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", "1000\n"},
        {"/sys/fs/cgroup/memory/a/b/memory.usage_in_bytes", "100\n"},
        {"/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "2000\n"},
        {"/sys/fs/cgroup/memory/a/memory.usage_in_bytes", "1800\n"}},
       200},
      {"v1: usage over the limit leaves none", room,
       {{"/proc/self/cgroup", "5:memory:/job\n"},
        {"/proc/self/mountinfo", kV1Mounts},
        {"/sys/fs/cgroup/memory/job/memory.limit_in_bytes", "1000\n"},
        {"/sys/fs/cgroup/memory/job/memory.usage_in_bytes", "1200\n"}},
       0},
      {"v2: memory.current and the file pages of memory.stat", room,
       {{"/proc/self/cgroup", "0::/user.slice/app.scope\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/user.slice/app.scope/memory.max", "max\n"},
        {"/sys/fs/cgroup/user.slice/memory.max", "4096\n"},
        {"/sys/fs/cgroup/user.slice/memory.current", "4000\n"},
        {"/sys/fs/cgroup/user.slice/memory.stat",
         "anon 1000\nfile 3000\nactive_file 1000\ninactive_file 2000\nfile_mapped 500\nfile_dirty 100\n"
         "file_writeback 0\n"}},
       4096 - (4000 - 2400)},
      {"no limit anywhere", room,
       {{"/proc/self/cgroup", "0::/a\n"},
        {"/proc/self/mountinfo", kV2Mount},
        {"/sys/fs/cgroup/a/memory.max", "max\n"},
        {"/sys/fs/cgroup/a/memory.current", "123\n"}},
       kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files left from the case before could supply a limit this case means to be absent. The root
    // is made again here because a case with no files never calls Put.
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [path, text] : c.files) Put(path, text);
    EXPECT_EQ(c.read(root_), c.expected);
  }
}

// RLIMIT_AS and RLIMIT_DATA leave the room their limit minus what the process
// already has; the room is never more than the memory the system has available.
TEST(ProcessMemory, TheRoomIsWithinEveryLimit) {
  const uint64_t room = ProcessMemoryRoom();
  EXPECT_LE(room, ProcessMemoryLimit());
  // The limit is lowered in a child because it would otherwise stay in force for the tests that
  // follow.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint64_t size_pages = 0;
    // The first number in statm is the total address space in pages, which is what RLIMIT_AS is
    // measured against.
    std::ifstream("/proc/self/statm") >> size_pages;
    const uint64_t size = size_pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t extra = uint64_t{64} << 20;
    struct rlimit r = {static_cast<rlim_t>(size + extra), static_cast<rlim_t>(size + extra)};
    // The child leaves by _exit, which skips exit handlers and the flushing of output buffers
    // copied from the parent. A failed assertion here would be recorded only in the child's
    // memory, so the exit code carries the verdict.
    if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(3);
    // Accepted from 63 to 64 MiB: never above the 64 MiB added to the size, and at most 1 MiB
    // below it.
    const uint64_t left = ProcessMemoryRoom();
    // Within a few pages of what is left (the process changes a little meanwhile).
    ::_exit(left <= extra && left + (uint64_t{1} << 20) >= extra ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An exit status has meaning only after a normal exit, so a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the room is not the limit less the address space; 3: setrlimit failed";
}

TEST(ProcessMemory, NeverMoreThanThePhysicalMemory) {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  // sysconf gives -1 when it cannot tell, and the cast below would turn that into a huge bound
  // that nothing could exceed.
  ASSERT_GT(pages, 0);
  EXPECT_LE(ProcessMemoryLimit(), static_cast<uint64_t>(pages) * static_cast<uint64_t>(page));
  EXPECT_LE(RowMemoryLimit(), ProcessMemoryLimit() / 2);
}

// In a child, RLIMIT_AS or RLIMIT_DATA set below the memory otherwise allowed (and
// above what the process already uses) becomes the limit, and the rows get half of it.
TEST(ProcessMemory, AResourceLimitBelowTheOtherLimitsIsTheLimit) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const uint64_t allowed = ProcessMemoryLimit();
  uint64_t used = 0;  // the address space already taken, in bytes
  {
    std::ifstream statm("/proc/self/statm");
    statm >> used;
    used *= static_cast<uint64_t>(page);
  }
  // Lies above the address space in use, so the child can go on allocating, and normally below
  // what is allowed, so it is the smallest limit. With 16 GiB allowed and 1 GiB used it is 3 GiB.
  const uint64_t limit = used + allowed / 8;
  // Reached once the address space takes about seven eighths of the allowed memory, as it does
  // under sanitizers that reserve huge ranges; the new limit would then not be the smallest.
  if (limit >= allowed) GTEST_SKIP() << "this process's address space (" << used << " bytes) leaves no room";
  // A child for each resource, so the limit on address space is not still in force when the one on
  // data is tried.
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    SCOPED_TRACE(resource == RLIMIT_AS ? "RLIMIT_AS" : "RLIMIT_DATA");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      struct rlimit r = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      if (::setrlimit(resource, &r) != 0) ::_exit(3);
      // The limit must come back exactly, with nothing taken off for memory in use; that
      // subtraction belongs to ProcessMemoryRoom.
      if (ProcessMemoryLimit() != limit) ::_exit(1);
      if (RowMemoryLimit() != limit / 2) ::_exit(2);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the process limit, 2: the rows' limit, 3: setrlimit failed";
  }
}

}  // namespace
}  // namespace engine
