// Saving to targets that are not a plain file in a plain folder: links, hard links,
// folders and FIFOs, folders the user may not write to, odd names, a full file
// system, two programs saving one file, a temporary name planted by another user,
// and the permissions of new files. Every save is the program's own
// (TClientDataSet::SaveToFile) and every case checks what the user is told, that
// the old data (and every other file beside it) is kept byte for byte or the new
// table is there whole, and that no temporary file is left.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "TableFixture.h"
#include "support/SkipOutsideCi.h"
#include "table/SafeFile.h"

namespace tt {
namespace {

// An unprivileged user for the cases that need permissions to count.
const User kUser{2101, 2101, {}};

// The message of a save that cannot create `full`, with the system's text.
std::string Refused(const std::string& full, const std::string& text) {
  return "EFCreateError|Cannot create file \"" + full + "\". " + text;
}

// Everything under `root`, by relative path: "file <bytes>", "link <text>",
// "folder", "fifo" or "other". Links are not followed.
using Tree = std::map<std::string, std::string>;
Tree Snapshot(const std::string& root) {
  Tree tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string path = it->path().string();
    std::string& entry = tree[path.substr(root.size() + 1)];
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
      entry = std::string("gone: ") + std::strerror(errno);
    else if (S_ISREG(st.st_mode))
      entry = "file " + ReadBytes(path);
    else if (S_ISLNK(st.st_mode))
      entry = "link " + fs::read_symlink(it->path()).string();
    else if (S_ISDIR(st.st_mode))
      entry = "folder";
    else if (S_ISFIFO(st.st_mode))
      entry = "fifo";
    else
      entry = "other";
  }
  if (ec) tree["?"] = "cannot list: " + ec.message();
  return tree;
}

// Gives everything under `root` (links themselves, not what they name) to `user`.
void GiveTree(const std::string& root, const User& user) {
  EXPECT_EQ(::lchown(root.c_str(), user.uid, user.gid), 0);
  for (const auto& e : fs::recursive_directory_iterator(root))
    EXPECT_EQ(::lchown(e.path().c_str(), user.uid, user.gid), 0) << e.path();
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

nlink_t LinksOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// The rows of a table file as another table loads it, "ID|Name|Phone" in name order,
// or what loading it threw.
std::vector<std::string> LoadBack(const std::string& path) {
  TClientDataSet other("ClientDataSet1");
  DefineContactTable(other);
  std::string err = Caught([&] { other.LoadFromFile(path); });
  if (!err.empty()) return {err};
  std::vector<std::string> rows;
  for (other.First(); !other.Eof() && !other.IsEmpty(); other.Next())
    rows.push_back(other.Fields()[0]->AsString() + "|" + other.Fields()[1]->AsString() + "|" +
                   other.Fields()[2]->AsString());
  return rows;
}

// One target: how it is made and what a save to it must do.
struct Target {
  const char* what;
  // Makes the target in `d`, an empty folder, and returns the name to save to: a
  // relative name is saved from `d` as the current folder.
  std::function<std::string(const std::string& d)> make;
  // The system's text in the message; "" when the save goes through.
  const char* told;
  // A save that goes through: the file under `d` that then holds the new table.
  std::string written = "";
  // A folder under `d` given `mode` just for the save.
  const char* locked = nullptr;
  mode_t mode = 0;
  // Anything more to check afterwards.
  std::function<void(const std::string& d)> also = nullptr;
};

class SaveTargets : public TableTest {
 protected:
  void SetUp() override {
    LoadContacts({{"Ann", "1"}, {"Bob", "2"}});
    rows_ = Rows();
    // The bytes every save of this table writes.
    table.SaveToFile(dir.File("expected.xml"), 1);
    expected_ = ReadBytes(dir.File("expected.xml"));
    ASSERT_EQ(expected_.rfind("<?xml", 0), 0u);
    fs::remove(dir.File("expected.xml"));
    // Another user must reach the folders inside.
    ::chmod(dir.path().c_str(), 0755);
  }

  // Saves the table to `name` in a child process (from `from` when `name` is
  // relative), as kUser when `as_user` and this is root; returns what it threw.
  std::string Save(const std::string& name, const std::string& from, bool as_user) {
    auto save = [&] {
      ::alarm(30);  // a save that blocks ends here, and the case fails
      if (::chdir(from.c_str()) != 0) return "cannot enter " + from;
      return Caught([&] { table.SaveToFile(name, 1); });
    };
    return as_user && ::geteuid() == 0 ? AsUser(kUser, save) : InChild(save);
  }

  void Check(const Target& t, bool as_user) {
    SCOPED_TRACE(t.what);
    const std::string d = dir.File("case" + std::to_string(++cases_));
    fs::create_directory(d);
    const std::string name = t.make(d);
    const std::string full = name[0] == '/' ? name : d + "/" + name;
    if (as_user && ::geteuid() == 0) GiveTree(d, kUser);
    const Tree before = Snapshot(d);
    const std::string locked = t.locked ? d + "/" + t.locked : "";
    if (t.locked) {
      ASSERT_EQ(::chmod(locked.c_str(), t.mode), 0);
    }

    const std::string told = Save(name, d, as_user);

    if (t.locked) ::chmod(locked.c_str(), 0755);
    const Tree after = Snapshot(d);
    if (*t.told) {
      EXPECT_EQ(told, Refused(full, t.told));
      EXPECT_EQ(after, before);  // nothing changed, nothing left behind
    } else {
      EXPECT_EQ(told, "");
      Tree want = before;
      want[t.written] = "file " + expected_;
      EXPECT_EQ(after, want);  // only the file written changed; no temporary file
      EXPECT_EQ(LoadBack(d + "/" + t.written), rows_);
    }
    if (t.also) t.also(d);
  }

  std::vector<std::string> rows_;  // the table's rows
  std::string expected_;           // the bytes a save of the table writes
  int cases_ = 0;
};

TEST_F(SaveTargets, LinksFileTypesAndNames) {
  const std::string k255(251, 'n'), k256(252, 'n');
  const Target targets[] = {
      {"a link into another folder: the file it names is replaced, the link stays",
       [](const std::string& d) {
         fs::create_directory(d + "/here");
         fs::create_directory(d + "/there");
         WriteBytes(d + "/there/real.xml", "old");
         fs::create_symlink("../there/real.xml", d + "/here/t.xml");
         return d + "/here/t.xml";
       },
       "", "there/real.xml"},
      {"a dangling link: the file it names is created",
       [](const std::string& d) {
         fs::create_directory(d + "/there");
         fs::create_symlink("there/new.xml", d + "/t.xml");
         return d + "/t.xml";
       },
       "", "there/new.xml"},
      {"a dangling link into a folder that does not exist",
       [](const std::string& d) {
         fs::create_symlink("gone/new.xml", d + "/t.xml");
         return d + "/t.xml";
       },
       "No such file or directory"},
      {"a link loop",
       [](const std::string& d) {
         fs::create_symlink("b.xml", d + "/a.xml");
         fs::create_symlink("a.xml", d + "/b.xml");
         return d + "/a.xml";
       },
       "Too many levels of symbolic links"},
      {"a hard-linked file: the name saved to gets the new file, the other keeps the old bytes",
       [](const std::string& d) {
         WriteBytes(d + "/t.xml", "old");
         fs::create_hard_link(d + "/t.xml", d + "/other.xml");
         return d + "/t.xml";
       },
       "", "t.xml", nullptr, 0,
       [](const std::string& d) {
         EXPECT_EQ(LinksOf(d + "/t.xml"), 1u);
         EXPECT_EQ(LinksOf(d + "/other.xml"), 1u);
       }},
      {"a name of 255 bytes", [&](const std::string& d) { return d + "/" + k255 + ".xml"; }, "",
       k255 + ".xml"},
      {"a name of 256 bytes", [&](const std::string& d) { return d + "/" + k256 + ".xml"; }, "File name too long"},
      {"a name with a newline", [](const std::string& d) { return d + "/two\nlines.xml"; }, "", "two\nlines.xml"},
      {"a relative name with a leading dash", [](const std::string&) { return std::string("-x.xml"); }, "",
       "-x.xml"},
      {"a name of bytes that are not UTF-8", [](const std::string& d) { return d + "/\xff\xfe\x80.xml"; }, "",
       "\xff\xfe\x80.xml"},
      {"a folder",
       [](const std::string& d) {
         fs::create_directory(d + "/t.xml");
         WriteBytes(d + "/t.xml/inside", "old");
         return d + "/t.xml";
       },
       "Is a directory"},
      // Opened for writing, a FIFO would block the save until a reader came, then
      // hand it the table; a save refuses it without opening it.
      {"a FIFO",
       [](const std::string& d) {
         EXPECT_EQ(::mkfifo((d + "/t.xml").c_str(), 0644), 0);
         return d + "/t.xml";
       },
       "Invalid argument"},
      {"a link to a FIFO",
       [](const std::string& d) {
         EXPECT_EQ(::mkfifo((d + "/pipe").c_str(), 0644), 0);
         fs::create_symlink("pipe", d + "/t.xml");
         return d + "/t.xml";
       },
       "Invalid argument"},
  };
  for (const Target& t : targets) Check(t, false);
}

TEST_F(SaveTargets, FoldersTheUserMayNotWriteTo) {
  // Root may write anywhere: the saves run as an unprivileged user instead.
  if (::geteuid() == 0 && AsUser(kUser, [] { return std::string(); }) != "")
    SKIP_OUTSIDE_CI("running as root, which folder permissions do not bind, and unable to act as user "
                    << kUser.uid);
  const Target targets[] = {
      {"an existing file in a read-only folder",
       [](const std::string& d) {
         fs::create_directory(d + "/ro");
         WriteBytes(d + "/ro/t.xml", "old");
         return d + "/ro/t.xml";
       },
       "Permission denied", "", "ro", 0555},
      {"a new file in a read-only folder",
       [](const std::string& d) {
         fs::create_directory(d + "/ro");
         return d + "/ro/t.xml";
       },
       "Permission denied", "", "ro", 0555},
      {"a link in a writable folder to a file in a read-only folder",
       [](const std::string& d) {
         fs::create_directory(d + "/ro");
         WriteBytes(d + "/ro/real.xml", "old");
         fs::create_symlink("ro/real.xml", d + "/t.xml");
         return d + "/t.xml";
       },
       "Permission denied", "", "ro", 0555},
      {"a file in a folder without the search bit",
       [](const std::string& d) {
         fs::create_directory(d + "/nox");
         WriteBytes(d + "/nox/t.xml", "old");
         return d + "/nox/t.xml";
       },
       "Permission denied", "", "nox", 0666},
  };
  for (const Target& t : targets) Check(t, true);
}

std::string Octal(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode));
  return buf;
}

// The mode of the save's temporary file when it is made. Whoever opens the file
// then keeps it open, and may read the new table from it whatever mode it gets later.
mode_t g_made_mode = 0;

int ModeRecordingOpen(int dirfd, const char* path, int flags, mode_t mode) {
  int fd = ::openat(dirfd, path, flags, mode);
  struct stat st;
  if (fd >= 0 && (flags & O_CREAT) && ::fstat(fd, &st) == 0) g_made_mode = st.st_mode & 07777;
  return fd;
}

TEST_F(SaveTargets, NewFilesFollowTheUmaskAndAReplacedFileKeepsItsMode) {
  struct Case {
    mode_t umask;
    mode_t existing;  // 0: no file yet
    mode_t want;
  } cases[] = {
      {022, 0, 0644},    {027, 0, 0640},    {077, 0, 0600},    {0, 0, 0666},
      {077, 0644, 0644}, {022, 0600, 0600}, {0, 0600, 0600}, {027, 0606, 0606},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("umask " + Octal(c.umask) + ", existing mode " + Octal(c.existing));
    const std::string path = dir.File("mode" + std::to_string(++n) + ".xml");
    if (c.existing) {
      WriteBytes(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), c.existing), 0);
    }
    EXPECT_EQ(InChild([&] {
                ::umask(c.umask);
                safefile::Sys().openat = ModeRecordingOpen;
                std::string told = Caught([&] { table.SaveToFile(path, 1); });
                // The group and others may open the temporary file only where they
                // may open the file it becomes.
                if (g_made_mode & 077 & ~c.want) told += "temporary file made with mode " + Octal(g_made_mode);
                return told;
              }),
              "");
    EXPECT_EQ(ModeOf(path), c.want);
    EXPECT_EQ(ReadBytes(path), expected_);
  }
}

TEST_F(SaveTargets, AFullFileSystemKeepsTheOldFileWhole) {
  if (::geteuid() != 0) SKIP_OUTSIDE_CI("mounting a small file system needs root");
  const std::string small = dir.File("small");
  fs::create_directory(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
    SKIP_OUTSIDE_CI("cannot mount a 64 KiB tmpfs: " << std::strerror(errno));
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};

  const std::string target = small + "/test.xml";
  WriteBytes(target, expected_);
  // A table larger than the room left: 16 KiB once the rest is filled.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 600; ++i) many.push_back({"contact number " + std::to_string(i), "+1 555 0100 " + std::to_string(i)});
  LoadContacts(many);
  const std::vector<std::string> rows = Rows();
  table.SaveToFile(dir.File("big.xml"), 1);
  const std::string big = ReadBytes(dir.File("big.xml"));

  const std::string filler = small + "/filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  off_t filled = 0;
  for (ssize_t w; (w = ::write(fd, block.data(), block.size())) > 0;) filled += w;
  EXPECT_EQ(errno, ENOSPC);
  ASSERT_EQ(::ftruncate(fd, filled > 16384 ? filled - 16384 : 0), 0);
  ::close(fd);
  struct statvfs vfs;
  ASSERT_EQ(::statvfs(small.c_str(), &vfs), 0);
  ASSERT_LT(vfs.f_bavail * vfs.f_frsize, big.size());
  ASSERT_GT(vfs.f_bavail * vfs.f_frsize, 0u);  // part of the table fits: the disk fills part-way
  const Tree before = Snapshot(small);

  EXPECT_EQ(Caught([&] { table.SaveToFile(target, 1); }), Refused(target, "No space left on device"));
  EXPECT_EQ(Snapshot(small), before);  // the old file whole, no temporary file
  EXPECT_EQ(Rows(), rows);             // the table in memory as it was

  // With room again the same save goes through.
  fs::remove(filler);
  EXPECT_EQ(Caught([&] { table.SaveToFile(target, 1); }), "");
  EXPECT_EQ(ReadBytes(target), big);
  EXPECT_EQ(fs::directory_iterator(small)->path().filename(), "test.xml");
}

TEST_F(SaveTargets, TwoProgramsSavingOneFileLeaveOneTableWhole) {
  TClientDataSet other("ClientDataSet1");
  DefineContactTable(other);
  WriteBytes(dir.File("b.xml"), ContactPacket({{"Cid", "3"}, {"Dan", "4"}, {"Eve", "5"}}));
  other.LoadFromFile(dir.File("b.xml"));
  other.SaveToFile(dir.File("b-expected.xml"), 1);
  const std::string expected_b = ReadBytes(dir.File("b-expected.xml"));
  ASSERT_NE(expected_b, expected_);

  const std::string folder = dir.File("race");
  fs::create_directory(folder);
  const std::string target = folder + "/test.xml";
  // Both start together, when the pipe is closed.
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  auto saver = [&](TClientDataSet& t) {
    return [&] {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 0) return std::string("no start");
      ::alarm(120);
      // While one program saves, the other may find the file in its hands and be
      // refused; that is the only failure allowed.
      const std::string in_use = Refused(target, "The file is in use by another program");
      for (int i = 0; i < 200; ++i) {
        std::string told = Caught([&] { t.SaveToFile(target, 1); });
        if (!told.empty() && told != in_use) return told;
      }
      return std::string("done");
    };
  };
  Child a = Spawn(saver(table));
  Child b = Spawn(saver(other));
  ::close(go[0]);
  ::close(go[1]);
  EXPECT_EQ(Reap(a), "done");
  EXPECT_EQ(Reap(b), "done");

  const std::string last = ReadBytes(target);
  EXPECT_TRUE(last == expected_ || last == expected_b) << last;
  EXPECT_EQ(LoadBack(target), last == expected_ ? rows_ : LoadBack(dir.File("b.xml")));
  EXPECT_EQ(Snapshot(folder).size(), 1u);  // no temporary file
}

// The save's first temporary file, planted the moment before the save makes it,
// as if another user had guessed its name: the save asks through `ask` and waits
// for a byte on `done`.
struct Planting {
  int ask = -1;
  int done = -1;
  bool asked = false;
};
Planting g_planting;

// `path` is a name in the folder `dirfd`: the planter is told the name.
int PlantingOpen(int dirfd, const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) && !g_planting.asked) {
    g_planting.asked = true;
    const std::string line = std::string(path) + "\n";
    char c;
    if (::write(g_planting.ask, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::read(g_planting.done, &c, 1) != 1) {
      errno = EIO;
      return -1;
    }
  }
  return ::openat(dirfd, path, flags, mode);
}

TEST_F(SaveTargets, ATemporaryNamePlantedByAnotherUserIsNeverFollowed) {
  if (::geteuid() != 0) SKIP_OUTSIDE_CI("planting a link as another user needs root");
  const User victim{2202, 2202, {}}, planter{2201, 2201, {}};
  struct Case {
    const char* what;
    User saver;
    bool dangling;  // the link names a file that does not exist yet
  } cases[] = {
      {"a link to another user's file, saved by root", kRootUser, false},
      {"a link to another user's file, saved by that user", victim, false},
      {"a link to a new file in another user's folder, saved by root", kRootUser, true},
  };
  const std::string priv = dir.File("private");
  fs::create_directory(priv);
  ASSERT_EQ(::chown(priv.c_str(), victim.uid, victim.gid), 0);
  ASSERT_EQ(::chmod(priv.c_str(), 0700), 0);
  const std::string secret = priv + "/secret.xml";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(secret, "secret");
    ASSERT_EQ(::chown(secret.c_str(), victim.uid, victim.gid), 0);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    const std::string shared = dir.File("shared" + std::to_string(++n));
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string points_to = c.dangling ? priv + "/new.xml" : secret;
    const std::string target = shared + "/test.xml";

    int ask[2], done[2];
    ASSERT_EQ(::pipe2(ask, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    std::string planted;
    // The planter: a link of its own at the name the save is about to create.
    std::thread plant([&] {
      char ch;
      while (::read(ask[0], &ch, 1) == 1 && ch != '\n') planted += ch;
      if (planted.empty()) return;
      planted = shared + "/" + planted;
      if (::symlink(points_to.c_str(), planted.c_str()) != 0 ||
          ::lchown(planted.c_str(), planter.uid, planter.gid) != 0)
        planted = "cannot plant: " + std::string(std::strerror(errno));
      ch = 'x';
      if (::write(done[1], &ch, 1) != 1) planted = "cannot answer";
    });
    const std::string told = AsUser(c.saver, [&] {
      g_planting = {ask[1], done[0], false};
      safefile::Sys().openat = PlantingOpen;
      return Caught([&] { table.SaveToFile(target, 1); });
    });
    ::close(ask[1]);  // the planter sees the end when the save never asked
    plant.join();
    for (int fd : {ask[0], done[0], done[1]}) ::close(fd);

    EXPECT_EQ(told, "");
    ASSERT_EQ(fs::path(planted).parent_path().string(), shared) << planted;
    const std::string planted_name = fs::path(planted).filename().string();
    EXPECT_TRUE(safefile::IsTemporaryOf(planted_name, "test.xml")) << planted_name;
    // The save went on under another name; the planted link is the planter's and stays.
    EXPECT_EQ(Snapshot(shared), (Tree{{planted_name, "link " + points_to}, {"test.xml", "file " + expected_}}));
    EXPECT_EQ(LoadBack(target), rows_);
    EXPECT_EQ(ReadBytes(secret), "secret");
    EXPECT_EQ(ModeOf(secret), 0600u);
    EXPECT_EQ(Snapshot(priv), (Tree{{"secret.xml", "file secret"}}));
  }
}

}  // namespace
}  // namespace tt
