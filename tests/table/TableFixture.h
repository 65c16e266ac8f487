// Shared helpers of the table tests: packet files written as XML into a temporary
// folder, the contact table set up as the program does, an observer that records
// the table's notifications, and the class and text of a thrown error.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "table/ClientDataSet.h"
#include "table/ContactTable.h"

namespace tt {

namespace fs = std::filesystem;

// Field descriptions of the program's own layout.
inline const char* kContactFields =
    R"(<field name="ID" type="int32" attrs="readonly autoinc"/>)"
    R"(<field name="Name" type="string" size="20"/>)"
    R"(<field name="Phone" type="string" size="20"/>)";

inline std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// One XML packet (UTF-8 form).
inline std::string Packet(const std::string& fields, const std::string& rows,
                          const std::string& params = "", const std::string& indexes = "",
                          bool read_only = false) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += std::string("<tablepacket version=\"1\" readonly=\"") + (read_only ? "true" : "false") + "\">\n";
  x += "<fields>" + fields + "</fields>\n";
  if (!params.empty()) x += "<params>" + params + "</params>\n";
  if (!indexes.empty()) x += "<indexes>" + indexes + "</indexes>\n";
  x += rows.empty() ? std::string("<rows/>\n") : "<rows>" + rows + "</rows>\n";
  x += "</tablepacket>\n";
  return x;
}

// Rows of the contact layout with IDs 1, 2, ... in the given (packet) order.
inline std::string ContactRows(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string x;
  int id = 1;
  for (const auto& [name, phone] : rows)
    x += "<row c0=\"" + std::to_string(id++) + "\" c1=\"" + Escape(name) + "\" c2=\"" +
         Escape(phone) + "\"/>";
  return x;
}

inline std::string ContactPacket(const std::vector<std::pair<std::string, std::string>>& rows,
                                 const std::string& params = "", bool read_only = false) {
  return Packet(kContactFields, ContactRows(rows), params, "", read_only);
}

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
  void DataEvent(TDataEvent event, const TField* field, int distance) override {
    events.push_back({event, field, distance});
  }
  std::vector<Event> events;
};

// "Class|message" of what f throws, or "" when it throws nothing.
std::string Caught(const std::function<void()>& f);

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
