// Loads inside a real memory cgroup: whatever its limit, a load either opens the
// file or is refused with the out-of-memory message, the earlier table kept; the
// kernel never ends the process. Each load runs in a child process moved into a
// fresh child group of this process's memory cgroup (v1), with the limit set
// around once and twice the file's size. Needs root and the v1 memory controller
// (mounted here when it is not); skips without them, and fails so in CI.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <new>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "TableFixture.h"
#include "engine/Engine.h"
#include "engine/store/RowArena.h"
#include "support/SkipOutsideCi.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define CONTACTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define CONTACTS_SANITIZED 1
#endif
#endif

namespace tt {
namespace {

// A sanitizer's shadow memory and quarantine take several times what the program
// takes, inside the same cgroup: the limits here are sized for the program alone.
#ifdef CONTACTS_SANITIZED
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "a sanitizer's own memory counts against the cgroup's limit"
#else
#define SKIP_UNDER_SANITIZERS() \
  do {                          \
  } while (0)
#endif

constexpr const char* kNoMemory = "EVariantArrayCreateError|Error creating variant or safe array";

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

bool Put(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  f.flush();
  return static_cast<bool>(f);
}

std::string Get(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s, '\0');
  return s;
}

// This process's folder in the v1 memory hierarchy mounted at `point` with root
// `root`; "" when /proc/self/cgroup names none.
std::string OwnFolder(const std::string& root, const std::string& point) {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
    if (controllers.find(",memory,") == std::string::npos) continue;
    std::string path = line.substr(b + 1);
    if (root != "/") {
      if (path.compare(0, root.size(), root) != 0 || (path.size() > root.size() && path[root.size()] != '/'))
        return "";
      path.erase(0, root.size());
    }
    return point + path;
  }
  return "";
}

// The v1 memory hierarchy (found in /proc/self/mountinfo, or mounted for the test
// and unmounted after it) and fresh child groups of this process's group in it.
class MemoryHierarchy {
 public:
  ~MemoryHierarchy() {
    if (!mounted_.empty()) {
      ::umount(mounted_.c_str());
      ::rmdir(mounted_.c_str());
    }
  }
  // Empty when the hierarchy is at hand; why not otherwise.
  std::string Find() {
    if (::geteuid() != 0) return "needs root to make a memory cgroup";
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
      const std::vector<std::string> w = Words(line);
      size_t dash = 0;
      while (dash < w.size() && w[dash] != "-") ++dash;
      if (dash + 3 >= w.size() || w[dash + 1] != "cgroup") continue;
      if (("," + w[dash + 3] + ",").find(",memory,") == std::string::npos) continue;
      own_ = OwnFolder(w[3], w[4]);
      if (!own_.empty()) return "";
    }
    char tmpl[] = "/tmp/contacts-memcg-XXXXXX";
    if (!::mkdtemp(tmpl)) return "cannot make a folder to mount the memory controller on";
    if (::mount("cgroup", tmpl, "cgroup", 0, "memory") != 0) {
      ::rmdir(tmpl);
      return "the v1 memory controller is neither mounted nor mountable (cgroup v2 only?)";
    }
    mounted_ = tmpl;
    own_ = OwnFolder("/", mounted_);
    return own_.empty() ? "this process is in no memory cgroup" : "";
  }
  const std::string& Own() const { return own_; }

 private:
  std::string own_;
  std::string mounted_;
};

// A child group with a limit, removed (once its processes have ended) with the object.
class Group {
 public:
  Group(const std::string& parent, uint64_t limit) {
    static int n = 0;
    dir_ = parent + "/contacts-test-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
    if (::mkdir(dir_.c_str(), 0755) != 0) {
      error_ = "cannot make " + dir_;
      dir_.clear();
      return;
    }
    if (!Put(dir_ + "/memory.limit_in_bytes", std::to_string(limit))) error_ = "cannot set the limit of " + dir_;
  }
  ~Group() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  const std::string& error() const { return error_; }
  // In the child: moves the calling process into the group.
  bool Enter() const { return Put(dir_ + "/cgroup.procs", std::to_string(::getpid())); }
  // The kernel's count of processes it ended for memory in this group.
  std::string OomKills() const {
    std::istringstream in(Get(dir_ + "/memory.oom_control"));
    for (std::string key, value; in >> key >> value;)
      if (key == "oom_kill") return value;
    return "?";
  }
  uint64_t Peak() const { return std::strtoull(Get(dir_ + "/memory.max_usage_in_bytes").c_str(), nullptr, 10); }

 private:
  std::string dir_;
  std::string error_;
};

// What a child's run came to.
struct Outcome {
  std::string text;  // what the child reported
  bool killed = false;
  std::string oom_kills;
  uint64_t peak = 0;
};

// Runs `load` in a child process inside a fresh group limited to `limit`; the
// child reports through a pipe.
Outcome InGroup(const std::string& parent, uint64_t limit, const std::function<std::string()>& load) {
  Outcome o;
  Group group(parent, limit);
  if (!group.error().empty()) {
    o.text = group.error();
    return o;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    o.text = "pipe failed";
    return o;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = group.Enter() ? load() : "cannot enter the group";
    if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(3);
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) o.text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.killed = WIFSIGNALED(status);
  if (o.killed) o.text += "killed by signal " + std::to_string(WTERMSIG(status));
  o.oom_kills = group.OomKills();
  o.peak = group.Peak();
  return o;
}

// The file's pages out of the page cache, so that a child reading it is charged
// for them in its own group, as a program that opens a file is.
void DropCache(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// "loaded N": the file opened with N records; the refusal's message with
// "kept N" (the earlier table's records, reopened after the refusal); or what
// else was thrown.
std::string LoadIn(TClientDataSet& t, const std::string& file) {
  const std::string err = Caught([&] { t.LoadFromFile(file); });
  if (err.empty()) return "loaded " + std::to_string(t.RecordCount());
  if (err != kNoMemory) return err;
  const std::string again = Caught([&] { t.Open(); });
  if (!again.empty()) return err + ", and the earlier table does not reopen: " + again;
  return err + ", kept " + std::to_string(t.RecordCount());
}

// Files of contacts in the program's layout, written by the table itself, shared
// by the tests: big.xml (XML, UTF-8) and big.bin (binary) of Rows() rows, and
// small.xml of 1,000, the table each child has open before.
class MemoryCgroup : public ::testing::Test {
 protected:
  // 10^6; CONTACTS_CGROUP_ROWS sets another count for a run by hand (3×10^6 takes
  // a few minutes, too long for the suite).
  static int Rows() {
    const char* set = std::getenv("CONTACTS_CGROUP_ROWS");
    const int n = set ? std::atoi(set) : 0;
    return n > 0 ? n : 1000000;
  }
  // Made by the first test that runs (not by one that skips), kept for the others.
  static void MakeFiles() {
    if (files_) return;
    files_ = new TempDir;
    TClientDataSet t("ClientDataSet1");
    DefineContactTable(t);
    WriteBytes(File("big.xml"), ContactPacket(Contacts(Rows())));
    t.LoadFromFile(File("big.xml"));
    t.SaveToFile(File("big.xml"), 1);  // as the program writes it, with its index
    t.SaveToFile(File("big.bin"), 0);
    WriteBytes(File("small.xml"), ContactPacket(Contacts(1000)));
    t.LoadFromFile(File("small.xml"));
    t.SaveToFile(File("small.xml"), 1);
    t.Close();
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
    for (const char* f : {"big.xml", "big.bin", "small.xml"}) DropCache(File(f));
  }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  static std::string File(const char* name) { return files_->File(name); }
  static uint64_t Size(const char* name) { return fs::file_size(File(name)); }

  // Names like "Иванов Анна 123": surnames and first names repeat, two in three
  // with a number after them, at most 20 characters.
  static std::vector<std::pair<std::string, std::string>> Contacts(int rows) {
    static const char* kSurnames[] = {"Иванов", "Смирнов", "Кузнецов", "Попов", "Васильев", "Петров",
                                      "Соколов", "Михайлов", "Новиков", "Фёдоров", "Smith", "Brown"};
    static const char* kFirst[] = {"Александр", "Алексей", "Анна", "Мария", "Сергей", "Ольга", "John", "Елена"};
    std::vector<std::pair<std::string, std::string>> contacts;
    contacts.reserve(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      const uint64_t h = static_cast<uint64_t>(i) * 2654435761u;
      std::string name = std::string(kSurnames[h % 12]) + " " + kFirst[(h >> 8) % 8];
      if (i % 3) name += " " + std::to_string(h % 9973);
      contacts.emplace_back(Cut(name), "+7 (" + std::to_string(900 + h % 99) + ") " +
                                           std::to_string(1000000 + h % 8999999));
    }
    return contacts;
  }
  // At most 20 characters (the field's size), cut at a character's start.
  static std::string Cut(std::string s) {
    size_t chars = 0, i = 0;
    for (; i < s.size(); ++i)
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && ++chars > 20) break;
    s.resize(i);
    return s;
  }

  static TempDir* files_;
};

TempDir* MemoryCgroup::files_ = nullptr;

// The earlier table is small.xml's 1,000 rows; then `file` is opened.
TEST_F(MemoryCgroup, EveryLimitLoadsOrRefusesWithTheEarlierTableKeptNeverAKill) {
  SKIP_UNDER_SANITIZERS();
  MemoryHierarchy memory;
  if (std::string why = memory.Find(); !why.empty()) SKIP_OUTSIDE_CI(why);
  MakeFiles();
  const std::string loaded = "loaded " + std::to_string(Rows());
  const std::string refused = std::string(kNoMemory) + ", kept 1000";
  struct Case {
    const char* file;
    double times;  // the limit, in the file's sizes
  } cases[] = {{"big.xml", 1.0}, {"big.xml", 1.5}, {"big.xml", 2.0}, {"big.xml", 2.5}, {"big.xml", 3.2},
               {"big.bin", 1.0}, {"big.bin", 1.5}, {"big.bin", 2.0}, {"big.bin", 2.5}, {"big.bin", 3.2}};
  for (const Case& c : cases) {
    const uint64_t limit = static_cast<uint64_t>(static_cast<double>(Size(c.file)) * c.times);
    SCOPED_TRACE(std::string(c.file) + " (" + std::to_string(Size(c.file) >> 20) + " MiB) under " +
                 std::to_string(limit >> 20) + " MiB");
    const Outcome o = InGroup(memory.Own(), limit, [&] {
      TClientDataSet t("ClientDataSet1");
      DefineContactTable(t);
      const std::string first = LoadIn(t, File("small.xml"));
      if (first != "loaded 1000") return "the earlier table: " + first;
      return LoadIn(t, File(c.file));
    });
    EXPECT_FALSE(o.killed) << o.text << "; oom kills " << o.oom_kills;
    EXPECT_TRUE(o.text == loaded || o.text == refused) << o.text;
    // The largest limit is no refusal for its own sake: the file opens there.
    if (c.times > 3) {
      EXPECT_EQ(o.text, loaded);
    }
    std::printf("%s, limit %.1fx = %llu MiB: %s; the group's peak %llu MiB\n", c.file, c.times,
                static_cast<unsigned long long>(limit >> 20), o.text.c_str(),
                static_cast<unsigned long long>(o.peak >> 20));
  }
}

// A large block (a chunk of rows, an index switch's entries) is asked for before
// it is taken: one larger than the group's room is refused at once, not taken and
// then the process ended as its pages are touched.
TEST_F(MemoryCgroup, ALargeBlockBeyondTheRoomIsRefusedWhenAskedFor) {
  SKIP_UNDER_SANITIZERS();
  MemoryHierarchy memory;
  if (std::string why = memory.Find(); !why.empty()) SKIP_OUTSIDE_CI(why);
  const uint64_t limit = uint64_t{64} << 20;
  struct Case {
    uint64_t bytes;
    const char* want;
  } cases[] = {{limit * 2, "refused"}, {limit - engine::kMemoryReserve, "refused"}, {limit / 4, "taken"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes >> 20) + " MiB under " + std::to_string(limit >> 20) + " MiB");
    const Outcome o = InGroup(memory.Own(), limit, [&]() -> std::string {
      void* p = nullptr;
      try {
        p = engine::AllocateLarge(c.bytes);
      } catch (const std::bad_alloc&) {
        return "refused";
      }
      std::memset(p, 1, c.bytes);
      engine::FreeLarge(p, c.bytes);
      return "taken";
    });
    EXPECT_FALSE(o.killed) << o.text;
    EXPECT_EQ(o.text, c.want);
  }
}

// A second large file opened while a large table is open: the earlier table's
// packet is kept while the new one loads, and comes back when it is refused.
TEST_F(MemoryCgroup, ASecondOpenBesideAKeptTableLoadsOrKeepsTheEarlierTable) {
  SKIP_UNDER_SANITIZERS();
  MemoryHierarchy memory;
  if (std::string why = memory.Find(); !why.empty()) SKIP_OUTSIDE_CI(why);
  MakeFiles();
  const std::string loaded = "loaded " + std::to_string(Rows());
  for (double times : {2.0, 2.5, 3.0, 4.5}) {
    const uint64_t limit = static_cast<uint64_t>(static_cast<double>(Size("big.xml")) * times);
    SCOPED_TRACE("under " + std::to_string(limit >> 20) + " MiB");
    const Outcome o = InGroup(memory.Own(), limit, [&] {
      TClientDataSet t("ClientDataSet1");
      DefineContactTable(t);
      const std::string small = LoadIn(t, File("small.xml"));
      if (small != "loaded 1000") return "the small table: " + small;
      const std::string first = LoadIn(t, File("big.bin"));
      if (first != loaded) return "first: " + first;
      return LoadIn(t, File("big.xml"));
    });
    EXPECT_FALSE(o.killed) << o.text << "; oom kills " << o.oom_kills;
    EXPECT_TRUE(o.text == loaded || o.text == std::string(kNoMemory) + ", kept " + std::to_string(Rows()) ||
                o.text == "first: " + std::string(kNoMemory) + ", kept 1000")
        << o.text;
    if (times > 4) {
      EXPECT_EQ(o.text, loaded);
    }
    std::printf("a second open under %.1fx = %llu MiB: %s; the group's peak %llu MiB\n", times,
                static_cast<unsigned long long>(limit >> 20), o.text.c_str(),
                static_cast<unsigned long long>(o.peak >> 20));
  }
}

}  // namespace
}  // namespace tt
