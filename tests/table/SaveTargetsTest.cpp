// Saving to targets that are not a plain file in a plain folder: links, hard links,
// folders and FIFOs, folders the user may not write to, odd names, a full file
// system, two programs saving one file, a temporary name planted by another user,
// and the permissions of new files. Every save is the program's own
// (TClientDataSet::SaveToFile) and every case checks what the user is told, that
// the old data (and every other file beside it) is kept byte for byte or the new
// table is there whole, and that no temporary file is left.
#include "SaveTargetsFixture.h"

namespace tt {
namespace {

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

}  // namespace
}  // namespace tt
