// The safe replacement of a save's target under failures injected into every step
// of the writer, a failing post, and the temporary files that writers which died
// left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "FileOpsFixture.h"
#include "table/SafeFile.h"

namespace tt::fileops {
namespace {

// ---- Failures injected into the safe writer ----------------------------------------------

// State of the injected failures: which call fails and how.
struct Injected {
  int calls = 0;
  int fail_at = 1;  // 1-based call that fails
  int err = 0;
};
Injected g_inj;

bool Fails() { return ++g_inj.calls >= g_inj.fail_at; }

// Fails the making of the temporary file (the opening of the folder goes through).
int FailOpen(int d, const char* p, int f, mode_t m) {
  if ((f & O_CREAT) && Fails()) {
    errno = g_inj.err;
    return -1;
  }
  return ::openat(d, p, f, m);
}
ssize_t FailWrite(int fd, const void* b, size_t n) {
  if (Fails()) {
    errno = g_inj.err;
    return -1;
  }
  return ::write(fd, b, n);
}
// The disk fills part-way: the first write stores a few bytes, the next fails.
ssize_t ShortThenFull(int fd, const void* b, size_t n) {
  if (++g_inj.calls == 1) return ::write(fd, b, std::min<size_t>(n, 7));
  errno = ENOSPC;
  return -1;
}
ssize_t WritesNothing(int, const void*, size_t) {
  ++g_inj.calls;
  return 0;
}
ssize_t InterruptedOnce(int fd, const void* b, size_t n) {
  if (++g_inj.calls == 1) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, b, std::min<size_t>(n, 5));
}
int FailFsync(int fd) {
  if (Fails()) {
    errno = g_inj.err;
    return -1;
  }
  return ::fsync(fd);
}
int FailClose(int fd) {
  ::close(fd);
  if (Fails()) {
    errno = g_inj.err;
    return -1;
  }
  return 0;
}
int FailRename(int da, const char* a, int db, const char* b) {
  if (Fails()) {
    errno = g_inj.err;
    return -1;
  }
  return ::renameat(da, a, db, b);
}
int FailFchmod(int fd, mode_t m) {
  if (Fails()) {
    errno = g_inj.err;
    return -1;
  }
  return ::fchmod(fd, m);
}

TEST_F(FileOps, AFailedSaveLeavesTheTargetIntactAndNoTemporaryFile) {
  struct Case {
    const char* what;
    std::function<void(safefile::SysCalls&)> inject;
    int err;  // the error reported; 0: the save succeeds
    bool existing_only = false;
    // The file is prepared before a pending record is posted: a failure there
    // leaves the record pending.
    bool before_post = false;
  } cases[] = {
      {"temporary file cannot be made", [](auto& s) { s.openat = FailOpen; }, ENOSPC, false, true},
      {"permissions cannot be copied", [](auto& s) { s.fchmod = FailFchmod; }, EPERM, true, true},
      {"disk full at once", [](auto& s) { s.write = FailWrite; }, ENOSPC},
      {"disk full part-way", [](auto& s) { s.write = ShortThenFull; }, ENOSPC},
      {"I/O error on write", [](auto& s) { s.write = FailWrite; }, EIO},
      {"write stores nothing", [](auto& s) { s.write = WritesNothing; }, EIO},
      {"I/O error on flush", [](auto& s) { s.fsync = FailFsync; }, EIO},
      {"disk full on flush", [](auto& s) { s.fsync = FailFsync; }, ENOSPC},
      {"I/O error on close", [](auto& s) { s.close = FailClose; }, EIO},
      {"rename refused", [](auto& s) { s.renameat = FailRename; }, EACCES},
      {"interrupted and short writes still finish", [](auto& s) { s.write = InterruptedOnce; }, 0},
  };
  LoadContacts({{"Ann", "1"}, {"Bob", "2"}});
  table.SaveToFile(dir.File("fresh.xml"), 1);
  const std::string fresh = ReadBytes(dir.File("fresh.xml"));
  fs::remove(dir.File("fresh.xml"));
  for (bool existing : {true, false}) {
    for (const Case& c : cases) {
      if (c.existing_only && !existing) continue;
      SCOPED_TRACE(std::string(c.what) + (existing ? ", existing target" : ", new target"));
      if (existing) {
        WriteBytes(dir.File("target.xml"), "the old contents");
        ::chmod(dir.File("target.xml").c_str(), 0640);
      }
      const auto before = dir.Entries();
      table.Edit();
      table.Fields()[2]->SetAsVariant(std::string("3"));
      g_inj = Injected{0, 1, c.err};
      c.inject(safefile::Sys());
      std::string err = Caught([&] { table.SaveToFile(dir.File("target.xml"), 1); });
      safefile::Sys() = safefile::RealSys();
      EXPECT_GT(g_inj.calls, 0);  // the failure was reached
      if (c.err == 0) {
        EXPECT_EQ(err, "");
        EXPECT_EQ(ReadBytes(dir.File("target.xml")).substr(0, 5), "<?xml");
      } else {
        EXPECT_EQ(err, CreateMsg(dir.File("target.xml"), c.err));
        EXPECT_EQ(dir.Entries(), before);  // no temporary file, no new empty target
        if (existing) {
          EXPECT_EQ(ReadBytes(dir.File("target.xml")), "the old contents");
          EXPECT_EQ(ModeOf(dir.File("target.xml")), 0640u);
        }
      }
      EXPECT_EQ(table.State(), c.before_post ? S::dsEdit : S::dsBrowse);
      EXPECT_EQ(table.Fields()[2]->AsString(), "3");
      table.Edit();
      table.Fields()[2]->SetAsVariant(std::string("1"));
      table.Post();
      fs::remove(dir.File("target.xml"));
    }
  }
  // With the real calls back the same save writes the same bytes as before.
  table.SaveToFile(dir.File("fresh.xml"), 1);
  EXPECT_EQ(ReadBytes(dir.File("fresh.xml")), fresh);
}

// Fails the flush of a folder (only), g_inj.fail_at-th such call on, with g_inj.err.
int FailFolderFsync(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (Fails()) {
      errno = g_inj.err;
      return -1;
    }
  }
  return ::fsync(fd);
}

// The flush of the folder comes after the rename: the target already holds the new
// bytes whatever it reports. A failure other than "cannot flush a folder here" is
// reported as the save's error all the same; the record is posted, the temporary
// file gone.
TEST_F(FileOps, AFailedFolderFlushAfterTheRenameIsReportedWithTheNewFileInPlace) {
  struct Case {
    const char* what;
    int fail_at;  // 1-based flush of the folder that fails
    int err;
    int reported;  // the error the save reports; 0: none
  } cases[] = {
      {"I/O error", 1, EIO, EIO},
      {"disk full", 1, ENOSPC, ENOSPC},
      {"interrupted, then flushed", 2, EINTR, 0},
      {"the file system cannot flush a folder", 1, EINVAL, 0},
      {"a read-only file system", 1, EROFS, 0},
  };
  LoadContacts({{"Ann", "1"}, {"Bob", "2"}});
  for (bool existing : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (existing ? ", existing target" : ", new target"));
      if (existing) WriteBytes(dir.File("target.xml"), "the old contents");
      table.Edit();
      table.Fields()[2]->SetAsVariant(std::string("3"));
      g_inj = Injected{0, 1, c.err};
      if (c.err == EINTR) {
        // Only the first flush of the folder is interrupted.
        safefile::Sys().fsync = [](int fd) {
          struct stat st;
          if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && ++g_inj.calls == 1) {
            errno = EINTR;
            return -1;
          }
          return ::fsync(fd);
        };
      } else {
        safefile::Sys().fsync = FailFolderFsync;
      }
      std::string err = Caught([&] { table.SaveToFile(dir.File("target.xml"), 1); });
      safefile::Sys() = safefile::RealSys();
      EXPECT_GE(g_inj.calls, c.fail_at);  // the folder's flush was reached
      EXPECT_EQ(err, c.reported ? CreateMsg(dir.File("target.xml"), c.reported) : "");
      // The new file is in place whole, and nothing else is left beside it.
      EXPECT_EQ(table.State(), S::dsBrowse);
      const std::string saved = ReadBytes(dir.File("target.xml"));
      EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"in.xml", "target.xml"}));
      // The same bytes as a save without failures writes.
      fs::remove(dir.File("target.xml"));
      table.SaveToFile(dir.File("target.xml"), 1);
      EXPECT_EQ(saved, ReadBytes(dir.File("target.xml")));
      table.Edit();
      table.Fields()[2]->SetAsVariant(std::string("1"));
      table.Post();
      fs::remove(dir.File("target.xml"));
    }
  }
}

TEST_F(FileOps, AFailingPostAtSaveLeavesAnExistingTargetAndNoTemporaryFile) {
  Load(Packet(kContactFields, ContactRows({{"dup", "1"}}), "",
              R"(<index name="iName" unique="true"><key field="1" descending="false" caseinsensitive="false"/></index>)"));
  WriteBytes(dir.File("target.xml"), "old");
  table.Insert();
  table.Fields()[1]->SetAsVariant(std::string("dup"));
  const auto before = dir.Entries();
  std::string err = Caught([&] { table.SaveToFile(dir.File("target.xml"), 1); });
  EXPECT_EQ(err.rfind("EDBClient|", 0), 0u) << err;
  EXPECT_EQ(ReadBytes(dir.File("target.xml")), "old");
  EXPECT_EQ(dir.Entries(), before);
  EXPECT_EQ(table.State(), S::dsInsert);
  EXPECT_TRUE(table.Modified());
}

TEST_F(FileOps, ASaveRemovesTemporaryFilesLeftByDeadWritersOnly) {
  LoadContacts({{"Ann", "1"}});
  const std::string target = dir.File("target.xml");
  // A save in progress (its writer alive) and what a killed one left behind. The
  // live save began when there was no file yet: a save that holds the lease on the
  // file would make the next one refuse it as in use.
  safefile::Writer live;
  ASSERT_EQ(live.Begin(target), 0);
  ASSERT_EQ(live.Append("partial"), 0);
  WriteBytes(target, "old");
  const std::string live_name = fs::path(live.TempPath()).filename().string();
  const char* stale[] = {".target.xml.4242.0.0000beef.tmp", ".target.xml.1.17.abcdef01.tmp"};
  for (const char* name : stale) WriteBytes(dir.File(name), "left by a killed save");
  // Names that only look alike are somebody else's.
  const char* kept[] = {".target.xml.backup.tmp", ".target.xml.1.2.abc.tmp", "target.xml.1.2.0000abcd.tmp",
                        ".other.xml.1.2.0000abcd.tmp", ".target.xml.1.2.0000abcd.tmp~"};
  for (const char* name : kept) WriteBytes(dir.File(name), "keep");
  // A link named like a temporary file is not followed.
  WriteBytes(dir.File("elsewhere"), "keep");
  fs::create_symlink(dir.File("elsewhere"), dir.File(".target.xml.7.7.00000007.tmp"));

  table.SaveToFile(target, 1);

  for (const char* name : stale) EXPECT_FALSE(fs::exists(dir.File(name))) << name;
  for (const char* name : kept) EXPECT_EQ(ReadBytes(dir.File(name)), "keep") << name;
  EXPECT_EQ(ReadBytes(dir.File("elsewhere")), "keep");
  EXPECT_TRUE(fs::exists(live.TempPath())) << "a live writer's file was taken";
  // The live writer still finishes, replacing the target with its own bytes.
  ASSERT_EQ(live.Commit(), 0);
  EXPECT_EQ(ReadBytes(target), "partial");
  EXPECT_FALSE(fs::exists(dir.File(live_name)));
}

// ---- The folder moved during a save -------------------------------------------------------

// Moves g_move.from to g_move.to at the first write of the save, then writes, or
// fails with g_move.err when it is set.
struct Move {
  std::string from, to;
  int err = 0;
  bool moved = false;
  bool refill = false;  // a new folder is made at the old path
};
Move g_move;

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

ssize_t MovingWrite(int fd, const void* b, size_t n) {
  if (!g_move.moved) {
    g_move.moved = true;
    if (::rename(g_move.from.c_str(), g_move.to.c_str()) != 0) {
      errno = EXDEV;  // seen in the test as a failure of its own
      return -1;
    }
    if (g_move.refill) ::mkdir(g_move.from.c_str(), 0755);
  }
  if (g_move.err) {
    errno = g_move.err;
    return -1;
  }
  return ::write(fd, b, n);
}

// The save works in the folder it found, wherever that goes: renamed during the
// write, the save completes there, or, failing, removes its temporary file from
// it; nothing is written at the old path, whatever stands there now.
TEST_F(FileOps, AFolderMovedDuringASaveKeepsNoTemporaryFileAndGetsTheFileWhole) {
  struct Case {
    const char* what;
    int err;      // the write's failure after the move; 0: none
    bool refill;  // another folder made at the old path
  } cases[] = {
      {"moved, the save goes through", 0, false},
      {"moved, the disk full after it", ENOSPC, false},
      {"moved, another folder made in its place", 0, true},
      {"moved and replaced, an I/O error after it", EIO, true},
  };
  LoadContacts({{"Ann", "1"}, {"Bob", "2"}});
  table.SaveToFile(dir.File("fresh.xml"), 1);
  const std::string fresh = ReadBytes(dir.File("fresh.xml"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string from = dir.File("folder" + std::to_string(++n)), to = from + "-moved";
    fs::create_directory(from);
    WriteBytes(from + "/target.xml", "the old contents");
    g_move = Move{from, to, c.err, false, c.refill};
    safefile::Sys().write = MovingWrite;
    const std::string err = Caught([&] { table.SaveToFile(from + "/target.xml", 1); });
    safefile::Sys() = safefile::RealSys();
    ASSERT_TRUE(g_move.moved);
    EXPECT_EQ(err, c.err ? CreateMsg(from + "/target.xml", c.err) : "");
    EXPECT_EQ(Names(to), std::vector<std::string>{"target.xml"});  // no temporary file
    EXPECT_EQ(ReadBytes(to + "/target.xml"), c.err ? "the old contents" : fresh);
    if (c.refill) {
      EXPECT_TRUE(Names(from).empty());
    } else {
      EXPECT_FALSE(fs::exists(from));
    }
  }
}

}  // namespace
}  // namespace tt::fileops
