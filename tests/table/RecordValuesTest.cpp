// The values a record takes: texts cut to their field, equal and case-different
// names, the read-only ID, invalid values, dates and times at the ends of their
// range, and fields found by their place.
#include <algorithm>

#include "TableFixture.h"

namespace tt {
namespace {

using S = TDataSetState;

const char* kNotEditing = "EDatabaseError|ClientDataSet1: Dataset not in edit or insert mode";
class RecordValues : public TableTest {};

TEST_F(RecordValues, TextsAreCutToTheFieldSizeAndAtAZeroCharacter) {
  LoadContacts({});
  struct Case {
    Variant in;
    std::string stored;
  } cases[] = {
      {std::string("abcdefghijklmnopqrstuvwxy"), "abcdefghijklmnopqrst"},
      {std::string("Привет, это длинное имя!"), "Привет, это длинное "},
      {std::string("ab\0cd", 5), "ab"},
      {int64_t{42}, "42"},
      {2.5, "2.5"},
      {true, "True"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    table.Insert();
    table.Fields()[1]->SetAsVariant(c.in);
    EXPECT_EQ(table.Fields()[1]->AsString(), c.stored);
    table.Cancel();
  }
  table.Insert();
  table.Fields()[1]->SetAsVariant(std::string("x"));
  table.Fields()[1]->SetAsVariant(Variant());
  EXPECT_TRUE(table.Fields()[1]->IsNull());
}

TEST_F(RecordValues, EqualNamesAreAllowedAndLetterCaseMakesDifferentKeys) {
  LoadContacts({{"Zed", "1"}});
  for (const char* name : {"best", "best", "Best"}) {
    SCOPED_TRACE(name);
    table.Insert();
    table.Fields()[1]->SetAsVariant(std::string(name));
    table.Fields()[2]->SetAsVariant(std::string(name));
    table.Post();
  }
  std::vector<std::string> names;
  for (const std::string& r : Rows()) names.push_back(r.substr(r.find('|') + 1));
  ASSERT_EQ(names.size(), 4u);
  // Both "best" records stand next to each other; "Best" is a key of its own.
  auto first = std::find(names.begin(), names.end(), "best|best");
  ASSERT_NE(first, names.end());
  EXPECT_EQ(*(first + 1), "best|best");
  EXPECT_EQ(std::count(names.begin(), names.end(), "Best|Best"), 1);
  table.Locate("Name", {std::string("Zed")}, 0);
  EXPECT_EQ(table.FieldByName("ID")->AsString(), "1");
}

TEST_F(RecordValues, AssigningTheReadOnlyIdFailsWithoutTheTableName) {
  LoadContacts({{"a", "1"}});
  TField* id = table.FieldByName("ID");
  EXPECT_TRUE(id->ReadOnly());
  // Browsing: the state is checked first.
  EXPECT_EQ(Caught([&] { id->SetAsVariant(int64_t{5}); }), kNotEditing);
  table.Insert();
  // Refused before the value is looked at: a text that is no number gives the same.
  for (const Variant& v : {Variant(int64_t{5}), Variant(std::string("best"))}) {
    SCOPED_TRACE(TField::TextOf(v));
    EXPECT_EQ(Caught([&] { id->SetAsVariant(v); }), "EDatabaseError|Field 'ID' cannot be modified");
  }
  EXPECT_FALSE(table.Modified());
  EXPECT_EQ(table.State(), S::dsInsert);
}

TEST_F(RecordValues, InvalidValuesAreRefusedAndNothingIsStored) {
  Load(Packet(R"(<field name="N" type="int16"/><field name="F" type="float64"/>)"
              R"(<field name="B" type="boolean"/><field name="D" type="date"/>)",
              R"(<row c0="1" c1="1.5" c2="true" c3="2024-02-29"/>)", "",
              R"(<index name="iName"><key field="0"/></index>)"));
  table.Edit();
  struct Case {
    const char* field;
    Variant value;
    std::string result;  // display text after, or the error
  } cases[] = {
      {"N", std::string("12"), "12"},
      {"N", std::string("1x"), "EDatabaseError|Invalid value for field 'N'"},
      {"N", int64_t{40000}, "EDatabaseError|Invalid value for field 'N'"},
      {"F", std::string("2.25"), "2.25"},
      {"F", std::string("abc"), "EDatabaseError|Invalid value for field 'F'"},
      {"B", std::string("false"), "False"},
      {"B", std::string("maybe"), "EDatabaseError|Invalid value for field 'B'"},
      {"D", std::string("2023-12-31"), "2023-12-31"},
      {"D", std::string("2023-02-29"), "EDatabaseError|Invalid value for field 'D'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    TField* f = table.FieldByName(c.field);
    std::string before = f->DisplayText();
    std::string err = Caught([&] { f->SetAsVariant(c.value); });
    if (err.empty()) {
      EXPECT_EQ(f->DisplayText(), c.result);
    } else {
      EXPECT_EQ(err, c.result);
      EXPECT_EQ(f->DisplayText(), before);
    }
  }
}

// Every date and time the fields take can be saved and read back: both ends of the
// range survive a save in each form, and one past either end is refused by the
// field itself, before anything reaches the engine.
TEST_F(RecordValues, DatesAndTimesAtBothEndsOfTheRangeSurviveASaveAndOnePastIsRefused) {
  const std::string fields = R"(<field name="D" type="date"/><field name="T" type="time"/>)"
                             R"(<field name="S" type="datetime"/>)";
  const std::string index = R"(<index name="iName"><key field="0"/></index>)";
  constexpr int64_t kMinDay = -719162, kMaxDay = 2932896, kMsPerDay = 86400000;
  struct End {
    const char* date;
    const char* time;
    const char* datetime;
    int64_t d, t, s;  // the values they stand for
  } ends[] = {
      {"0001-01-01", "00:00", "0001-01-01", kMinDay, 0, kMinDay * kMsPerDay},
      {"9999-12-31", "23:59:59.999", "9999-12-31 23:59:59.999", kMaxDay, kMsPerDay - 1,
       (kMaxDay + 1) * kMsPerDay - 1},
  };
  for (int form : {0, 1, 2}) {
    for (const End& e : ends) {
      SCOPED_TRACE(std::string(e.date) + " form " + std::to_string(form));
      Load(Packet(fields, "", "", index));
      table.Insert();
      table.FieldByName("D")->SetAsString(e.date);
      table.FieldByName("T")->SetAsString(e.time);
      table.FieldByName("S")->SetAsString(e.datetime);
      table.Post();
      table.SaveToFile(dir.File("out.pkt"), form);
      table.Close();
      table.LoadFromFile(dir.File("out.pkt"));
      ASSERT_EQ(table.RecordCount(), 1);
      EXPECT_EQ(table.FieldByName("D")->AsVariant(), Variant(e.d));
      EXPECT_EQ(table.FieldByName("T")->AsVariant(), Variant(e.t));
      EXPECT_EQ(table.FieldByName("S")->AsVariant(), Variant(e.s));
      EXPECT_EQ(table.FieldByName("D")->DisplayText(), e.date);
    }
  }
  Load(Packet(fields, "", "", index));
  table.Insert();
  struct Past {
    const char* field;
    Variant value;
  } past[] = {
      {"D", std::string("0000-12-31")}, {"D", kMinDay - 1}, {"D", kMaxDay + 1},
      {"T", std::string("24:00")},      {"T", int64_t{-1}}, {"T", kMsPerDay},
      {"S", std::string("0000-12-31 23:59:59.999")},      {"S", kMinDay * kMsPerDay - 1},
      {"S", (kMaxDay + 1) * kMsPerDay},
  };
  for (const Past& p : past) {
    SCOPED_TRACE(p.field + (" " + TField::TextOf(p.value)));
    EXPECT_EQ(Caught([&] { table.FieldByName(p.field)->SetAsVariant(p.value); }),
              std::string("EDatabaseError|Invalid value for field '") + p.field + "'");
    EXPECT_TRUE(table.FieldByName(p.field)->IsNull());
    EXPECT_FALSE(table.Modified());
  }
}

TEST_F(RecordValues, AMovedColumnChangesWhichFieldIsSecond) {
  LoadContacts({{"a", "1"}});
  rec.events.clear();
  table.FieldByName("Phone")->SetIndex(1);
  EXPECT_EQ(table.Fields()[1]->FieldName(), "Phone");
  EXPECT_EQ(table.Fields()[2]->FieldName(), "Name");
  EXPECT_EQ(rec.events, (std::vector<Event>{{TDataEvent::deLayoutChanged, nullptr, 0}}));
  // Clamped to the last position; the fields between shift.
  table.FieldByName("ID")->SetIndex(99);
  EXPECT_EQ(table.Fields()[0]->FieldName(), "Phone");
  EXPECT_EQ(table.Fields()[2]->FieldName(), "ID");
  // The insert command then stores into Phone, then fails on ID; the record stays pending.
  table.Insert();
  table.Fields()[1]->SetAsVariant(std::string("best"));
  EXPECT_EQ(Caught([&] { table.Fields()[2]->SetAsVariant(std::string("best")); }),
            "EDatabaseError|Field 'ID' cannot be modified");
  EXPECT_EQ(table.State(), S::dsInsert);
  EXPECT_EQ(table.FieldByName("Name")->AsString(), "best");
  // The next open restores the packet's order.
  table.Cancel();
  table.Close();
  table.Open();
  EXPECT_EQ(table.Fields()[1]->FieldName(), "Name");
}

TEST_F(RecordValues, FieldsOutsideTheListFailWithThePosition) {
  Load(Packet(R"(<field name="ID" type="int32" attrs="readonly autoinc"/><field name="Name" type="string" size="20"/>)",
              ""));
  for (int i : {2, -1, 7})
    EXPECT_EQ(Caught([&] { table.Fields()[i]; }), "EListError|List index out of bounds (" + std::to_string(i) + ")");
  EXPECT_EQ(Caught([&] { table.FieldDefs()[3]; }), "EListError|List index out of bounds (3)");
}

}  // namespace
}  // namespace tt
