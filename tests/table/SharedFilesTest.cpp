// Saving and loading files that other users and programs can reach: links planted
// in shared folders, files another program holds open, files shared within a group.
// The cases with several users fork children that become those users, so they need
// root; the others fork a child as the other program.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "TableFixture.h"
#include "support/SkipOutsideCi.h"
#include "table/SafeFile.h"

namespace tt {
namespace {

std::string OpenMsg(const std::string& path, int err) {
  return "EFOpenError|Cannot open file \"" + path + "\". " + safefile::SystemText(err);
}
std::string CreateMsg(const std::string& path, int err) {
  return "EFCreateError|Cannot create file \"" + path + "\". " + safefile::SystemText(err);
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

class SharedFiles : public TableTest {
 protected:
  void NeedRoot() {
    if (::geteuid() != 0) SKIP_OUTSIDE_CI("acting as several users needs root");
    // Every user must reach the folders inside.
    ::chmod(dir.path().c_str(), 0755);
  }
  // A folder of the temporary folder with the given owner and mode.
  std::string Folder(const std::string& name, uid_t owner, gid_t group, mode_t mode) {
    const std::string path = dir.File(name);
    fs::create_directory(path);
    EXPECT_EQ(::chown(path.c_str(), owner, group), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string File(const std::string& path, const std::string& bytes, uid_t owner, gid_t group, mode_t mode) {
    WriteBytes(path, bytes);
    EXPECT_EQ(::chown(path.c_str(), owner, group), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string SaveAs(const User& user, const std::string& path) {
    return AsUser(user, [&] { return Caught([&] { table.SaveToFile(path, 1); }); });
  }
};

// ---- Links planted in shared folders -------------------------------------------------

TEST_F(SharedFiles, ALinkAnotherUserPlantedInASharedFolderIsNotFollowed) {
  NeedRoot();
  if (IsSkipped()) return;
  const User victim{2002, 2002, {}}, planter{2001, 2001, {}}, folder_owner{2003, 2003, {}};
  struct Case {
    const char* what;
    mode_t folder_mode;
    uid_t folder_uid;
    User link_owner;
    User saver;
    bool own_link_first;  // the saver's own link leads to the planted one
    bool followed;
  } cases[] = {
      {"another user's link in a sticky folder anybody may write to, saved by root", 01777, kRoot, planter,
       kRootUser, false, false},
      {"the same, saved by the owner of the file it leads to", 01777, kRoot, planter, victim, false, false},
      {"the saver's own link there leading to another user's link", 01777, kRoot, planter, victim, true, false},
      {"the saver's own link there", 01777, kRoot, victim, victim, false, true},
      {"a link of the folder's owner", 01777, folder_owner.uid, folder_owner, victim, false, true},
      {"another user's link in a folder anybody may write to that is not sticky", 0777, kRoot, planter, victim,
       false, true},
      {"another user's link in a sticky folder only its owner may write to", 01755, planter.uid, planter, victim,
       false, true},
  };
  LoadContacts({{"a", "1"}});
  const std::string priv = Folder("private", victim.uid, victim.gid, 0700);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string secret = File(priv + "/secret.xml", "secret", victim.uid, victim.gid, 0600);
    const std::string shared = Folder("shared" + std::to_string(++n), c.folder_uid, c.folder_uid, c.folder_mode);
    const std::string planted = shared + (c.own_link_first ? "/planted" : "/test.xml");
    EXPECT_EQ(AsUser(c.link_owner,
                     [&] { return ::symlink(secret.c_str(), planted.c_str()) == 0 ? "" : std::strerror(errno); }),
              "");
    const std::string name = shared + "/test.xml";
    if (c.own_link_first) {
      EXPECT_EQ(AsUser(c.saver, [&] { return ::symlink(planted.c_str(), name.c_str()) == 0 ? "" : std::strerror(errno); }),
                "");
    }
    std::vector<std::string> before;
    for (const auto& e : fs::directory_iterator(shared)) before.push_back(e.path().filename());

    const std::string err = SaveAs(c.saver, name);

    std::vector<std::string> after;
    for (const auto& e : fs::directory_iterator(shared)) after.push_back(e.path().filename());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);  // links stay links; no temporary file
    EXPECT_TRUE(S_ISLNK(StatOf(name).st_mode));
    EXPECT_EQ(fs::directory_iterator(priv)->path().filename(), "secret.xml");
    if (c.followed) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(ReadBytes(secret).substr(0, 5), "<?xml");
    } else {
      EXPECT_EQ(err, CreateMsg(name, EACCES));
      EXPECT_EQ(ReadBytes(secret), "secret");
      EXPECT_EQ(StatOf(secret).st_mode & 07777, 0600u);
      EXPECT_EQ(StatOf(secret).st_uid, victim.uid);
    }
  }
}

// ---- Files shared within a group -----------------------------------------------------

TEST_F(SharedFiles, ASaveKeepsAGroupsFileInTheGroup) {
  NeedRoot();
  if (IsSkipped()) return;
  constexpr gid_t kGroup = 2000;
  const User owner{3000, 3000, {kGroup}};
  struct Case {
    const char* what;
    User saver;
    uid_t uid_after;
  } cases[] = {
      {"another member, whose own group is another", {3001, 3001, {kGroup}}, 3001},
      {"another member, whose own group it is", {3002, kGroup, {}}, 3002},
      {"root", kRootUser, owner.uid},
  };
  LoadContacts({{"a", "1"}});
  const std::string folder = Folder("group", owner.uid, kGroup, 0775);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = File(folder + "/shared.xml", "old", owner.uid, kGroup, 0664);
    EXPECT_EQ(SaveAs(c.saver, path), "");
    struct stat st = StatOf(path);
    EXPECT_EQ(st.st_uid, c.uid_after);
    EXPECT_EQ(st.st_gid, kGroup);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(ReadBytes(path).substr(0, 5), "<?xml");
    // The file's owner can still save it.
    EXPECT_EQ(SaveAs(owner, path), "");
  }
}

// ---- Files another program holds open ------------------------------------------------

// Another program holding a file open until told to let go, first appending to it
// when asked.
class Holder {
 public:
  Holder(const std::string& path, int flags) {
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      int fd = ::open(path.c_str(), flags | O_CLOEXEC);
      char c = fd >= 0 ? 'o' : 'e';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      if (::read(go[0], &c, 1) == 1 && c == 'a' && ::write(fd, "late", 4) != 4) ::_exit(1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char c = 0;
    opened_ = ::read(ready[0], &c, 1) == 1 && c == 'o';
    ::close(ready[0]);
  }
  ~Holder() { LetGo(false); }
  bool opened() const { return opened_; }
  // Appends "late" first when asked; true when the program ended well.
  bool LetGo(bool append) {
    if (pid_ <= 0) return false;
    if (append && ::write(go_, "a", 1) != 1) return false;
    ::close(go_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool opened_ = false;
};

// Whether this process can take a lease on files of the temporary folder.
bool LeasesWork(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

TEST_F(SharedFiles, AFileAnotherProgramHoldsOpenIsNeitherReplacedNorRead) {
  struct Case {
    const char* what;
    int flags;
    bool load_refused;
  } cases[] = {
      {"open for appending", O_WRONLY | O_APPEND, true},
      {"open for reading", O_RDONLY, false},
  };
  const std::string path = dir.File("held.xml");
  const std::string held = ContactPacket({{"held", "1"}});
  WriteBytes(path, held);
  if (!LeasesWork(path)) SKIP_OUTSIDE_CI("no file leases on " << dir.path());
  LoadContacts({{"mine", "2"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(path, held);
    const auto before = dir.Entries();
    Holder other(path, c.flags);
    ASSERT_TRUE(other.opened());

    table.Edit();
    table.Fields()[2]->SetAsVariant(std::string("3"));
    EXPECT_EQ(Caught([&] { table.SaveToFile(path, 1); }), CreateMsg(path, safefile::kInUse));
    EXPECT_EQ(ReadBytes(path), held);
    EXPECT_EQ(dir.Entries(), before);
    table.Cancel();

    TClientDataSet loader("ClientDataSet1");
    DefineContactTable(loader);
    EXPECT_EQ(Caught([&] { loader.LoadFromFile(path); }), c.load_refused ? OpenMsg(path, safefile::kInUse) : "");
    EXPECT_EQ(loader.Active(), !c.load_refused);

    // What the other program writes afterwards lands in the file.
    const bool writes = (c.flags & O_ACCMODE) != O_RDONLY;
    EXPECT_TRUE(other.LetGo(writes));
    EXPECT_EQ(ReadBytes(path), writes ? held + "late" : held);
  }
  // Held by nobody, the file is saved and loaded.
  WriteBytes(path, held);
  EXPECT_EQ(Caught([&] { table.SaveToFile(path, 1); }), "");
  TClientDataSet loader("ClientDataSet1");
  DefineContactTable(loader);
  EXPECT_EQ(Caught([&] { loader.LoadFromFile(path); }), "");
  EXPECT_EQ(loader.FieldByName("Name")->AsString(), "mine");
}

// A program that opens the file while a save writes it breaks the save's lease. One
// that was turned away (it does not wait) or that passes over the file and closes
// it lets the save through, after a wait; one that keeps the file open is refused
// the replacement, which would leave it holding an unlinked file.
TEST_F(SharedFiles, AFileAnotherProgramKeepsOpenFromDuringASaveIsNotReplaced) {
  struct Case {
    const char* what;
    bool keeps;  // the other program keeps the file open once it has it
    int result;
    const char* bytes;
  } cases[] = {
      {"turned away", false, 0, "new"},
      {"gets the file and keeps it open", true, safefile::kInUse, "old"},
  };
  const std::string path = dir.File("target.xml");
  WriteBytes(path, "old");
  if (!LeasesWork(path)) SKIP_OUTSIDE_CI("no file leases on " << dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(path, "old");
    safefile::Writer writer;
    ASSERT_EQ(writer.Begin(path), 0);
    ASSERT_EQ(writer.Append("new"), 0);
    int tried[2], go[2];
    ASSERT_EQ(::pipe2(tried, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    // A program that does not wait (O_NONBLOCK) is turned away at once; one that
    // waits gets the file once the save lets go of its lease.
    Child other = Spawn([&] {
      ::close(tried[0]);
      ::close(go[1]);
      int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      const std::string first = fd >= 0 ? "opened" : std::strerror(errno);
      if (::write(tried[1], "t", 1) != 1 || fd >= 0 || !c.keeps) return first;
      // Without O_NONBLOCK the open waits for the lease to go: at once when the
      // save lets go of it, at the latest when the system breaks it.
      do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      while (fd < 0 && errno == EINTR);
      char x;
      if (fd >= 0) (void)::read(go[0], &x, 1);  // held until the save has ended
      return first + (fd >= 0 ? ", then held" : ", then never opened");
    });
    ::close(tried[1]);
    ::close(go[0]);
    char x;
    ASSERT_EQ(::read(tried[0], &x, 1), 1);
    ::close(tried[0]);
    EXPECT_EQ(writer.Commit(), c.result);
    ::close(go[1]);
    EXPECT_EQ(Reap(other), std::string(std::strerror(EWOULDBLOCK)) + (c.keeps ? ", then held" : ""));
    EXPECT_EQ(ReadBytes(path), c.bytes);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"target.xml"});
  }
  // Once the lease is gone, the next save goes through.
  EXPECT_EQ(safefile::WriteFile(path, "new"), 0);
  EXPECT_EQ(ReadBytes(path), "new");
}

// Another user's program reading the file over and over, as an indexer or a backup
// does, holding it open for a moment each time: every save and load goes through.
TEST_F(SharedFiles, SavesAndLoadsBesideAReaderPassingOverTheFileGoThrough) {
  ::chmod(dir.path().c_str(), 0755);
  const std::string path = dir.File("passed.xml");
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < 3000; ++i) rows.emplace_back("name" + std::to_string(i), std::to_string(i));
  WriteBytes(path, ContactPacket(rows));
  ::chmod(path.c_str(), 0644);
  if (!LeasesWork(path)) SKIP_OUTSIDE_CI("no file leases on " << dir.path());
  LoadContacts(rows);
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  Child reader = Spawn([&] {
    ::close(stop[1]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0))
      return std::string("cannot become another user");
    ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
    int passes = 0;
    char c;
    while (::read(stop[0], &c, 1) < 0 && errno == EAGAIN) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        char buf[1 << 16];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        ::usleep(20000);
        ::close(fd);
        ++passes;
      }
      ::usleep(30000);
    }
    return std::to_string(passes);
  });
  ::close(stop[0]);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("save " + std::to_string(i));
    table.Edit();
    table.Fields()[2]->SetAsVariant("saved " + std::to_string(i));
    table.Post();
    EXPECT_EQ(Caught([&] { table.SaveToFile(path, 1); }), "");
    TClientDataSet loader("ClientDataSet1");
    DefineContactTable(loader);
    EXPECT_EQ(Caught([&] { loader.LoadFromFile(path); }), "");
    EXPECT_EQ(loader.FieldByName("Phone")->AsString(), "saved " + std::to_string(i));
  }
  ::close(stop[1]);
  const std::string passes = Reap(reader);
  ASSERT_FALSE(passes.empty());
  ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(passes[0]))) << passes;
  EXPECT_GT(std::stoi(passes), 0) << "the reader never read the file";
}

}  // namespace
}  // namespace tt
