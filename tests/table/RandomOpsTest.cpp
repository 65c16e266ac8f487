// Random sequences of record operations, moves, Locate, saves and reloads, checked
// step by step against a plain in-memory model of the contact table. Seeded and
// bounded, so a failure repeats exactly; the sanitizer build runs it too, where an
// operation with undefined behaviour stops it.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "TableFixture.h"

namespace tt {
namespace {

struct Rec {
  std::string name, phone;
};

// Small pools, so that equal names, prefixes, letter case and empty texts meet often.
const std::vector<std::string> kNames = {"", "a", "A", "ab", "aB", "abc", "b", "ba", "Bob", "bob", "z"};
const std::vector<std::string> kPhones = {"", "1", "12", "2", "21"};
const std::vector<std::string> kKeys = {"", "a", "A", "ab", "b", "Bo", "bob", "1", "12", "2", "x"};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

bool Matches(const std::string& value, const std::string& key, unsigned options) {
  const std::string v = options & loCaseInsensitive ? Lower(value) : value;
  const std::string k = options & loCaseInsensitive ? Lower(key) : key;
  return options & loPartialKey ? v.compare(0, k.size(), k) == 0 : v == k;
}

class RandomOps : public TableTest {
 protected:
  struct Row {
    int64_t id;
    std::string name, phone;
  };

  // The records in index order, read through the table; the current record is kept.
  std::vector<Row> Walk() {
    const int recno = table.RecNo();
    std::vector<Row> out;
    table.First();
    while (!table.Eof() && !table.IsEmpty()) {
      out.push_back({std::get<int64_t>(table.FieldByName("ID")->AsVariant()), table.FieldByName("Name")->AsString(),
                     table.FieldByName("Phone")->AsString()});
      table.Next();
    }
    if (recno > 0) table.SetRecNo(recno);
    return out;
  }

  std::optional<int64_t> CurrentId() {
    if (table.IsEmpty()) return std::nullopt;
    return std::get<int64_t>(table.FieldByName("ID")->AsVariant());
  }

  static size_t PositionOf(const std::vector<Row>& rows, std::optional<int64_t> id) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].id == id) return i;
    return 0;
  }

  void SetValues(const std::string& name, const std::string& phone) {
    table.FieldByName("Name")->SetAsString(name);
    table.FieldByName("Phone")->SetAsString(phone);
  }

  // The table agrees with the model: the same records, in name order (letter case
  // aside, which the collation orders in its own way), the expected one current.
  void Check(const std::map<int64_t, Rec>& model, std::optional<int64_t> current) {
    ASSERT_EQ(table.State(), TDataSetState::dsBrowse);
    ASSERT_EQ(table.RecordCount(), static_cast<int>(model.size()));
    EXPECT_EQ(CurrentId(), current);
    const std::vector<Row> rows = Walk();
    ASSERT_EQ(rows.size(), model.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      auto m = model.find(rows[i].id);
      ASSERT_NE(m, model.end()) << "record " << rows[i].id << " is not in the model";
      EXPECT_EQ(rows[i].name, m->second.name) << "record " << rows[i].id;
      EXPECT_EQ(rows[i].phone, m->second.phone) << "record " << rows[i].id;
      if (i) {
        EXPECT_LE(Lower(rows[i - 1].name), Lower(rows[i].name)) << "order at " << i;
      }
    }
    EXPECT_EQ(CurrentId(), current) << "walking the table moved the current record";
    if (current) {
      EXPECT_EQ(table.RecNo(), static_cast<int>(PositionOf(rows, current)) + 1);
    }
  }

  void Run(uint32_t seed, int steps) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    std::map<int64_t, Rec> model;
    std::optional<int64_t> current;
    LoadContacts({});
    for (int step = 0; step < steps; ++step) {
      std::ostringstream what;
      const std::vector<Row> rows = Walk();
      const size_t pos = PositionOf(rows, current);
      const std::string name = kNames[pick(kNames.size())], phone = kPhones[pick(kPhones.size())];
      const int op = static_cast<int>(pick(12));
      SCOPED_TRACE("step " + std::to_string(step) + ", operation " + std::to_string(op));
      switch (op) {
        case 0:
        case 1: {  // Insert and Post, or Insert and Cancel
          what << (op == 0 ? "Insert+Post " : "Insert+Cancel ") << '"' << name << "\" \"" << phone << '"';
          table.Insert();
          SetValues(name, phone);
          if (op == 1) {
            table.Cancel();
            break;
          }
          table.Post();
          const std::optional<int64_t> id = CurrentId();
          ASSERT_TRUE(id.has_value());
          EXPECT_EQ(model.count(*id), 0u) << "an ID given twice: " << *id;
          model[*id] = {name, phone};
          current = id;
          break;
        }
        case 2:
        case 3: {  // Edit and Post, or Edit and Cancel (on an empty table Edit inserts)
          what << (op == 2 ? "Edit+Post " : "Edit+Cancel ") << '"' << name << "\" \"" << phone << '"';
          table.Edit();
          SetValues(name, phone);
          if (op == 3) {
            table.Cancel();
            break;
          }
          table.Post();
          const std::optional<int64_t> id = CurrentId();
          ASSERT_TRUE(id.has_value());
          if (model.empty()) EXPECT_FALSE(current.has_value());
          else EXPECT_EQ(id, current);
          model[*id] = {name, phone};
          current = id;
          break;
        }
        case 4: {  // Edit, then Locate, which posts the pending record first
          const std::string key = kKeys[pick(kKeys.size())];
          what << "Edit \"" << name << "\" then Locate Name \"" << key << '"';
          if (model.empty()) continue;
          table.Edit();
          SetValues(name, phone);
          model[*current] = {name, phone};
          const bool found = table.Locate("Name", {key}, 0);
          // The first match in index order, which is only known after the Post.
          std::optional<int64_t> expected;
          for (const Row& r : Walk())
            if (Matches(r.name, key, 0)) {
              expected = r.id;
              break;
            }
          EXPECT_EQ(found, expected.has_value());
          if (expected) current = expected;
          break;
        }
        case 5: {  // Delete
          what << "Delete at " << pos;
          if (model.empty()) {
            EXPECT_EQ(Caught([&] { table.Delete(); }),
                      "EDatabaseError|ClientDataSet1: Cannot perform this operation on an empty dataset");
            break;
          }
          table.Delete();
          model.erase(*current);
          if (model.empty()) current.reset();
          else current = rows[pos + 1 < rows.size() ? pos + 1 : pos - 1].id;
          break;
        }
        case 6: {  // moves
          const int kind = static_cast<int>(pick(4));
          const int d = static_cast<int>(pick(11)) - 5;
          const int n = static_cast<int>(rows.size());
          int to = static_cast<int>(pos);
          if (kind == 0) what << "First", table.First(), to = 0;
          else if (kind == 1) what << "Last", table.Last(), to = n - 1;
          else if (kind == 2) what << "MoveBy " << d, table.MoveBy(d), to = std::clamp(to + d, 0, n - 1);
          else what << "SetRecNo " << d + 3, table.SetRecNo(d + 3), to = std::clamp(d + 2, 0, n - 1);
          if (n) current = rows[static_cast<size_t>(to)].id;
          break;
        }
        case 7:
        case 8: {  // Locate by name or phone, every option
          const std::string field = op == 7 ? "Name" : "Phone";
          const std::string key = kKeys[pick(kKeys.size())];
          const unsigned options = static_cast<unsigned>(pick(4));
          what << "Locate " << field << " \"" << key << "\" options " << options;
          std::optional<int64_t> expected;
          for (const Row& r : rows)
            if (Matches(op == 7 ? r.name : r.phone, key, options)) {
              expected = r.id;
              break;
            }
          EXPECT_EQ(table.Locate(field, {key}, options), expected.has_value());
          if (expected) current = expected;
          break;
        }
        case 9:
        case 10: {  // save in one of the three forms and load it back
          const int format = static_cast<int>(pick(3));
          const std::string file = dir.File(format == 0 ? "t.bin" : "t.xml");
          what << "SaveToFile+LoadFromFile format " << format;
          table.SaveToFile(file, format);
          table.LoadFromFile(file);
          current = model.empty() ? std::nullopt : std::optional<int64_t>(Walk().front().id);
          break;
        }
        default: {  // close and open again from the kept packet
          what << "Close+Open";
          table.Close();
          table.Open();
          current = model.empty() ? std::nullopt : std::optional<int64_t>(Walk().front().id);
          break;
        }
      }
      SCOPED_TRACE(what.str());
      Check(model, current);
      if (HasFatalFailure() || HasFailure()) return;
    }
  }
};

TEST_F(RandomOps, EverySequenceAgreesWithAPlainModel) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Run(seed, 300);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace tt
