// What the tests of saves to unusual targets share: an unprivileged user, the
// message of a refused save, snapshots of a folder's tree, and the fixture that
// saves a small contact table to each target (SaveTargetsTest.cpp,
// SavePlantedNameTest.cpp).
#pragma once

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

// An unprivileged user for the cases that need permissions to count.
inline const User kUser{2101, 2101, {}};

// The message of a save that cannot create `full`, with the system's text.
inline std::string Refused(const std::string& full, const std::string& text) {
  return "EFCreateError|Cannot create file \"" + full + "\". " + text;
}

// Everything under `root`, by relative path: "file <bytes>", "link <text>",
// "folder", "fifo" or "other". Links are not followed.
using Tree = std::map<std::string, std::string>;
inline Tree Snapshot(const std::string& root) {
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
inline void GiveTree(const std::string& root, const User& user) {
  EXPECT_EQ(::lchown(root.c_str(), user.uid, user.gid), 0);
  for (const auto& e : fs::recursive_directory_iterator(root))
    EXPECT_EQ(::lchown(e.path().c_str(), user.uid, user.gid), 0) << e.path();
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

inline nlink_t LinksOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// The rows of a table file as another table loads it, "ID|Name|Phone" in name order,
// or what loading it threw.
inline std::vector<std::string> LoadBack(const std::string& path) {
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

}  // namespace tt
