// A save's temporary name planted by another user as a link the moment before
// the save makes it: the save never follows it, and the user's table is kept.
#include "SaveTargetsFixture.h"

namespace tt {
namespace {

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
