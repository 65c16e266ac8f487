// Shared helpers of the table tests: packet files written as XML into a temporary
// folder, the contact table set up as the program does, an observer that records
// the table's notifications, the class and text of a thrown error, and child
// processes that act as other programs or other users.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/Packets.h"
#include "table/ClientDataSet.h"
#include "table/ContactTable.h"

namespace tt {

namespace fs = std::filesystem;

using testpackets::ContactPacket;
using testpackets::ContactRows;
using testpackets::Escape;
using testpackets::kContactFields;
using testpackets::Packet;

inline std::string BoolParam(const std::string& name, bool v) {
  return "<param name=\"" + name + "\" type=\"boolean\" value=\"" + (v ? "true" : "false") + "\"/>";
}

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  std::vector<std::string> Entries() const;  // file names, sorted

 private:
  fs::path path_;
};

void WriteBytes(const std::string& path, const std::string& bytes);
std::string ReadBytes(const std::string& path);

struct Event {
  TDataEvent event;
  const TField* field;
  int distance;
  bool operator==(const Event&) const = default;
};

class Recorder : public TDataObserver {
 public:
  void DataEvent(TDataEvent event, const TField* field, int distance) noexcept override {
    events.push_back({event, field, distance});
  }
  std::vector<Event> events;
};

// "Class|message" of what f throws, or "" when it throws nothing.
std::string Caught(const std::function<void()>& f);

// ---- Child processes ----------------------------------------------------------------

struct User {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // supplementary
};

constexpr uid_t kRoot = 0;
extern const User kRootUser;

// A child process running a function; its result comes back through a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string error;  // why the child could not be started
};

// Starts `f` in a child process, which ends when `f` returns.
Child Spawn(const std::function<std::string()>& f);
// Waits for the child; returns what its function returned, with a note when the
// child did not end normally (killed by a signal, say).
std::string Reap(Child& child);
// Runs `f` in a child process; returns what `f` returned.
std::string InChild(const std::function<std::string()>& f);
// Runs `f` in a child process as `user` (needs root); returns what `f` returned, or
// why the child could not become that user.
std::string AsUser(const User& user, const std::function<std::string()>& f);

// The table set up as the program does, with a data source and a recorder attached.
class TableTest : public ::testing::Test {
 protected:
  TableTest() {
    DefineContactTable(table);
    source.SetDataSet(&table);
    source.AddObserver(&rec);
  }
  ~TableTest() override { source.SetDataSet(nullptr); }

  // Writes `bytes` to a file in the temporary folder and loads it.
  void Load(const std::string& bytes, const std::string& name = "in.xml") {
    WriteBytes(dir.File(name), bytes);
    table.LoadFromFile(dir.File(name));
  }
  void LoadContacts(const std::vector<std::pair<std::string, std::string>>& rows) {
    Load(ContactPacket(rows));
  }

  // Every record as "ID|Name|Phone" in index order; walks the table (browsing only).
  std::vector<std::string> Rows();
  // The shown records, "Name" of each row, the pending one as it stands.
  std::vector<std::string> ShownNames();
  std::string CurrentName() { return table.FieldByName("Name")->AsString(); }

  TempDir dir;
  TClientDataSet table{"ClientDataSet1"};
  TDataSource source;
  Recorder rec;
};

}  // namespace tt
