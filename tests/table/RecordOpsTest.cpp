// States, record operations, their errors and what survives each failure.
#include <algorithm>

#include "TableFixture.h"

namespace tt {
namespace {

using S = TDataSetState;

const char* kClosed = "EDatabaseError|ClientDataSet1: Cannot perform this operation on a closed dataset";
const char* kNotEditing = "EDatabaseError|ClientDataSet1: Dataset not in edit or insert mode";

class RecordOps : public TableTest {};

TEST_F(RecordOps, EveryOperationOnTheClosedTableFailsAndLeavesItClosed) {
  struct Case {
    const char* what;
    std::function<void(TClientDataSet&)> op;
    const char* error;
  } cases[] = {
      {"Insert", [](TClientDataSet& t) { t.Insert(); }, kClosed},
      {"Edit", [](TClientDataSet& t) { t.Edit(); }, kClosed},
      {"Delete", [](TClientDataSet& t) { t.Delete(); }, kClosed},
      {"CheckBrowseMode", [](TClientDataSet& t) { t.CheckBrowseMode(); }, kClosed},
      {"Post", [](TClientDataSet& t) { t.Post(); }, kNotEditing},
      {"First", [](TClientDataSet& t) { t.First(); }, kClosed},
      {"Last", [](TClientDataSet& t) { t.Last(); }, kClosed},
      {"MoveBy", [](TClientDataSet& t) { t.MoveBy(1); }, kClosed},
      {"SetRecNo", [](TClientDataSet& t) { t.SetRecNo(1); }, kClosed},
      {"RecordCount", [](TClientDataSet& t) { t.RecordCount(); }, kClosed},
      {"RecNo", [](TClientDataSet& t) { t.RecNo(); }, kClosed},
      {"FieldByName", [](TClientDataSet& t) { t.FieldByName("Name"); }, kClosed},
      {"Locate", [](TClientDataSet& t) { t.Locate("Phone", {std::string("test2")}, loCaseInsensitive); },
       kClosed},
      {"Cancel", [](TClientDataSet& t) { t.Cancel(); }, ""},
  };
  // Never loaded, and closed after a load: the same.
  for (bool loaded : {false, true}) {
    if (loaded) {
      LoadContacts({{"a", "1"}});
      table.Close();
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (loaded ? " after a load" : ""));
      rec.events.clear();
      EXPECT_EQ(Caught([&] { c.op(table); }), c.error);
      EXPECT_EQ(table.State(), S::dsInactive);
      EXPECT_TRUE(rec.events.empty());
    }
  }
  EXPECT_TRUE(table.IsEmpty());
  EXPECT_EQ(table.Fields().Count(), 0);
}

TEST_F(RecordOps, InsertPutsANewRecordAtTheCurrentRowAndPostFilesItByName) {
  LoadContacts({{"Bob", "1"}, {"Ann", "2"}, {"Dan", "4"}});
  table.SetShownCapacity(7);
  table.MoveBy(1);  // Bob
  rec.events.clear();
  table.Insert();
  EXPECT_EQ(table.State(), S::dsInsert);
  EXPECT_FALSE(table.Modified());
  EXPECT_EQ(table.RecNo(), -1);
  EXPECT_EQ(table.ActiveRow(), 1);
  EXPECT_EQ(ShownNames(), (std::vector<std::string>{"Ann", "", "Bob", "Dan"}));
  EXPECT_EQ(rec.events, (std::vector<Event>{{TDataEvent::deStateChanged, nullptr, 0},
                                           {TDataEvent::deDataSetChanged, nullptr, 0}}));
  rec.events.clear();
  table.Fields()[1]->SetAsVariant(std::string("Cid"));
  EXPECT_TRUE(table.Modified());
  EXPECT_EQ(rec.events, (std::vector<Event>{{TDataEvent::deRecordChanged, table.Fields()[1], 0}}));
  EXPECT_EQ(table.DisplayTextAt(1, table.Fields()[1]), "Cid");
  table.Fields()[2]->SetAsVariant(std::string("3"));
  table.Post();
  EXPECT_EQ(table.State(), S::dsBrowse);
  EXPECT_FALSE(table.Modified());
  EXPECT_EQ(CurrentName(), "Cid");
  EXPECT_EQ(table.FieldByName("ID")->AsVariant(), Variant(int64_t{4}));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"2|Ann|2", "1|Bob|1", "4|Cid|3", "3|Dan|4"}));
}

// IDs are 32-bit: the last one is 2^31 - 1. A file may say the next ID is that
// or 2^31 (none left); past it an insert is refused, never given a wrapped,
// negative or used ID, and the count survives a close, a save and a load.
TEST_F(RecordOps, AnInsertPastTheLastIdIsRefusedAndTheRecordStaysPending) {
  const char* kNoIds = "EDBClient|no auto-increment values are left";
  auto with_next = [](const std::string& rows, const std::string& next) {
    std::string p = Packet(kContactFields, rows);
    const std::string root = "readonly=\"false\"";
    return p.replace(p.find(root), root.size(), root + " nextautoinc=\"" + next + "\"");
  };
  const std::string one = ContactRows({{"a", "1"}});
  struct Case {
    const char* what;
    std::string packet;
    int ids_left;
  } cases[] = {
      {"next ID 2^31 - 2", with_next(one, "2147483646"), 2},
      {"next ID 2^31 - 1", with_next(one, "2147483647"), 1},
      {"next ID 2^31", with_next(one, "2147483648"), 0},
      {"a row holding the last ID", Packet(kContactFields, R"(<row c0="2147483647" c1="z"/>)"), 0},
      {"a lower next ID than the rows", with_next(R"(<row c0="2147483647" c1="z"/>)", "5"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Load(c.packet);
    std::vector<std::string> expected = Rows();
    for (int n = 0; n < c.ids_left; ++n) {
      table.Insert();
      table.Fields()[1]->SetAsVariant(std::string("best"));
      table.Post();
      const int64_t id = int64_t{2147483647} - c.ids_left + 1 + n;
      EXPECT_EQ(table.FieldByName("ID")->AsVariant(), Variant(id));
      expected.push_back(std::to_string(id) + "|best|");
    }
    // Kept through a close (a binary packet) and through a save and a load (XML).
    for (int round = 0; round < 3; ++round) {
      if (round == 1) {
        table.Close();
        table.Open();
      } else if (round == 2) {
        table.SaveToFile(dir.File("saved.xml"), 1);
        table.LoadFromFile(dir.File("saved.xml"));
      }
      table.Insert();
      table.Fields()[1]->SetAsVariant(std::string("best"));
      EXPECT_EQ(Caught([&] { table.Post(); }), kNoIds);
      EXPECT_EQ(table.State(), S::dsInsert);  // the record stays pending, as after any refused post
      table.Cancel();
    }
    std::vector<std::string> rows = Rows();  // the same records, in any order
    std::sort(rows.begin(), rows.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);
  }
}

TEST_F(RecordOps, EditChangesOnlyThePendingRecordUntilPost) {
  LoadContacts({{"best", "best"}, {"Ruth", "9"}});
  table.Edit();
  EXPECT_EQ(table.State(), S::dsEdit);
  EXPECT_EQ(table.RecNo(), 1);
  table.Fields()[1]->SetAsVariant(std::string("test2"));
  table.Fields()[2]->SetAsVariant(std::string("test2"));
  EXPECT_EQ(table.DisplayTextAt(0, table.Fields()[1]), "test2");
  table.Cancel();
  EXPECT_EQ(CurrentName(), "best");
  table.Edit();
  table.Fields()[1]->SetAsVariant(std::string("test2"));
  table.Fields()[2]->SetAsVariant(std::string("test2"));
  table.Post();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"2|Ruth|9", "1|test2|test2"}));
}

TEST_F(RecordOps, EditOnAnEmptyTableBeginsANewRecord) {
  Load(ContactPacket({}));
  table.Edit();
  EXPECT_EQ(table.State(), S::dsInsert);
  table.Fields()[1]->SetAsVariant(std::string("test2"));
  table.Fields()[2]->SetAsVariant(std::string("test2"));
  table.Post();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1|test2|test2"}));
}

TEST_F(RecordOps, EditWhileInsertingOrEditingDoesNothing) {
  LoadContacts({{"a", "1"}});
  table.Insert();
  table.Fields()[1]->SetAsVariant(std::string("x"));
  rec.events.clear();
  table.Edit();
  EXPECT_EQ(table.State(), S::dsInsert);
  EXPECT_TRUE(table.Modified());
  EXPECT_TRUE(rec.events.empty());
  table.Cancel();
  table.Edit();
  table.Fields()[1]->SetAsVariant(std::string("y"));
  table.Edit();
  EXPECT_EQ(table.State(), S::dsEdit);
  EXPECT_EQ(CurrentName(), "y");
}

TEST_F(RecordOps, DeleteWhileInsertingDropsTheNewRecordAndRestoresTheCurrentOne) {
  LoadContacts({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  table.SetShownCapacity(3);
  table.MoveBy(2);
  table.Insert();
  table.Fields()[1]->SetAsVariant(std::string("new"));
  table.Delete();
  EXPECT_EQ(table.State(), S::dsBrowse);
  EXPECT_EQ(CurrentName(), "c");
  EXPECT_EQ(table.ActiveRow(), 2);
  EXPECT_EQ(table.RecordCount(), 3);
}

TEST_F(RecordOps, DeleteWhileEditingDeletesTheEditedRecordAndItsChanges) {
  LoadContacts({{"a", "1"}, {"b", "2"}});
  table.Edit();
  table.Fields()[1]->SetAsVariant(std::string("zzz"));
  table.Delete();
  EXPECT_EQ(table.State(), S::dsBrowse);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"2|b|2"}));
}

TEST_F(RecordOps, DeletingMovesToTheNextRecordOrThePriorAfterTheLast) {
  LoadContacts({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  table.MoveBy(1);
  table.Delete();
  EXPECT_EQ(CurrentName(), "c");
  table.Delete();
  EXPECT_EQ(CurrentName(), "a");
  table.Delete();
  EXPECT_TRUE(table.Active());
  EXPECT_TRUE(table.IsEmpty());
  EXPECT_EQ(table.RecNo(), 0);
  EXPECT_EQ(table.ActiveRow(), -1);
  EXPECT_EQ(Caught([&] { table.Delete(); }),
            "EDatabaseError|ClientDataSet1: Cannot perform this operation on an empty dataset");
}

TEST_F(RecordOps, CancellingAnInsertOnAnEmptyTableLeavesItEmpty) {
  Load(ContactPacket({}));
  table.Insert();
  EXPECT_FALSE(table.IsEmpty());
  EXPECT_TRUE(table.PendingAtEnd());
  table.Cancel();
  EXPECT_TRUE(table.IsEmpty());
  EXPECT_EQ(table.RecordCount(), 0);
  EXPECT_EQ(table.ShownCount(), 0);
}

TEST_F(RecordOps, PostWhileBrowsingFails) {
  LoadContacts({{"a", "1"}});
  EXPECT_EQ(Caught([&] { table.Post(); }), kNotEditing);
}

TEST_F(RecordOps, TextsAreCutToTheFieldSizeAndAtAZeroCharacter) {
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

TEST_F(RecordOps, EqualNamesAreAllowedAndLetterCaseMakesDifferentKeys) {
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

TEST_F(RecordOps, AssigningTheReadOnlyIdFailsWithoutTheTableName) {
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

TEST_F(RecordOps, InvalidValuesAreRefusedAndNothingIsStored) {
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
TEST_F(RecordOps, DatesAndTimesAtBothEndsOfTheRangeSurviveASaveAndOnePastIsRefused) {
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

TEST_F(RecordOps, AMovedColumnChangesWhichFieldIsSecond) {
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

TEST_F(RecordOps, FieldsOutsideTheListFailWithThePosition) {
  Load(Packet(R"(<field name="ID" type="int32" attrs="readonly autoinc"/><field name="Name" type="string" size="20"/>)",
              ""));
  for (int i : {2, -1, 7})
    EXPECT_EQ(Caught([&] { table.Fields()[i]; }), "EListError|List index out of bounds (" + std::to_string(i) + ")");
  EXPECT_EQ(Caught([&] { table.FieldDefs()[3]; }), "EListError|List index out of bounds (3)");
}

TEST_F(RecordOps, ProhibitionsAndReadOnlyRefuseBeforeAnythingChanges) {
  struct Case {
    const char* what;
    std::string packet;
    bool table_read_only;
    std::function<void(TClientDataSet&)> op;
    std::string error;
  } cases[] = {
      {"inserts", ContactPacket({{"a", "1"}}, BoolParam("DISABLE_INSERTS", true)), false,
       [](TClientDataSet& t) { t.Insert(); }, "EDatabaseError|ClientDataSet1: Inserts are not allowed"},
      {"inserts via Edit on empty", ContactPacket({}, BoolParam("DISABLE_INSERTS", true)), false,
       [](TClientDataSet& t) { t.Edit(); }, "EDatabaseError|ClientDataSet1: Inserts are not allowed"},
      {"edits", ContactPacket({{"a", "1"}}, BoolParam("DISABLE_EDITS", true)), false,
       [](TClientDataSet& t) { t.Edit(); }, "EDatabaseError|ClientDataSet1: Modifications are not allowed"},
      {"deletes", ContactPacket({{"a", "1"}}, BoolParam("DISABLE_DELETES", true)), false,
       [](TClientDataSet& t) { t.Delete(); }, "EDatabaseError|ClientDataSet1: Deletes are not allowed"},
      {"read-only data, insert", ContactPacket({{"a", "1"}}, "", true), false,
       [](TClientDataSet& t) { t.Insert(); }, "EDatabaseError|ClientDataSet1: Cannot modify a read-only dataset"},
      {"read-only data, edit", ContactPacket({{"a", "1"}}, "", true), false,
       [](TClientDataSet& t) { t.Edit(); }, "EDatabaseError|ClientDataSet1: Cannot modify a read-only dataset"},
      {"ReadOnly table", ContactPacket({{"a", "1"}}), true, [](TClientDataSet& t) { t.Insert(); },
       "EDatabaseError|ClientDataSet1: Cannot modify a read-only dataset"},
      {"read-only before disabled inserts",
       ContactPacket({{"a", "1"}}, BoolParam("DISABLE_INSERTS", true), true), false,
       [](TClientDataSet& t) { t.Insert(); }, "EDatabaseError|ClientDataSet1: Cannot modify a read-only dataset"},
      // Only a boolean parameter counts.
      {"integer DISABLE_INSERTS", ContactPacket({{"a", "1"}}, R"(<param name="DISABLE_INSERTS" type="integer" value="1"/>)"),
       false, [](TClientDataSet& t) { t.Insert(); }, ""},
      {"false DISABLE_DELETES", ContactPacket({{"a", "1"}}, BoolParam("DISABLE_DELETES", false)), false,
       [](TClientDataSet& t) { t.Delete(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table.SetReadOnly(c.table_read_only);
    Load(c.packet);
    EXPECT_EQ(table.CanModify(), !c.table_read_only && c.packet.find("readonly=\"true\"") == std::string::npos);
    int count = table.RecordCount();
    EXPECT_EQ(Caught([&] { c.op(table); }), c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(table.State(), S::dsBrowse);
      EXPECT_EQ(table.RecordCount(), count);
    }
    table.SetReadOnly(false);
  }
}

TEST_F(RecordOps, DeleteOnReadOnlyDataIsLeftToTheEngine) {
  LoadContacts({});
  Load(ContactPacket({{"a", "1"}}, "", true));
  std::string err = Caught([&] { table.Delete(); });
  EXPECT_EQ(err.rfind("EDBClient|", 0), 0u) << err;
  EXPECT_EQ(err.find("ClientDataSet1"), std::string::npos);
  EXPECT_EQ(table.RecordCount(), 1);
  EXPECT_EQ(table.State(), S::dsBrowse);
}

// A refused Delete while editing leaves the edit as it was: state, pending values
// and the record itself.
TEST_F(RecordOps, ADeleteRefusedWhileEditingKeepsTheEdit) {
  Load(ContactPacket({{"a", "1"}, {"b", "2"}}, BoolParam("DISABLE_DELETES", true)));
  table.Edit();
  table.FieldByName("Phone")->SetAsVariant(std::string("edited"));
  EXPECT_EQ(Caught([&] { table.Delete(); }), "EDatabaseError|ClientDataSet1: Deletes are not allowed");
  EXPECT_EQ(table.State(), S::dsEdit);
  EXPECT_EQ(table.FieldByName("Phone")->AsString(), "edited");
  EXPECT_EQ(CurrentName(), "a");
  table.Post();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"1|a|edited", "2|b|2"}));
}

TEST_F(RecordOps, AFailingPostKeepsThePendingRecordUntilCancelled) {
  // A unique index makes the engine refuse a second equal name.
  Load(Packet(kContactFields, ContactRows({{"dup", "1"}}), "",
              R"(<index name="iName" unique="true"><key field="1" descending="false" caseinsensitive="false"/></index>)"));
  table.Insert();
  table.Fields()[1]->SetAsVariant(std::string("dup"));
  std::string err = Caught([&] { table.Post(); });
  EXPECT_EQ(err.rfind("EDBClient|", 0), 0u) << err;
  EXPECT_EQ(table.State(), S::dsInsert);
  EXPECT_TRUE(table.Modified());
  EXPECT_EQ(CurrentName(), "dup");
  // Every operation that finishes the pending record fails the same way.
  const std::pair<const char*, std::function<void()>> ops[] = {
      {"Insert", [&] { table.Insert(); }},
      {"CheckBrowseMode", [&] { table.CheckBrowseMode(); }},
      {"MoveBy", [&] { table.MoveBy(1); }},
      {"Locate", [&] { table.Locate("Phone", {std::string("1")}, 0); }},
      {"First", [&] { table.First(); }},
      {"SaveToFile", [&] { table.SaveToFile(dir.File("out.xml"), 1); }}};
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Caught(op), err);
    EXPECT_EQ(table.State(), S::dsInsert);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("out.xml")));
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"in.xml"});
  table.Cancel();
  EXPECT_EQ(table.RecordCount(), 1);
}

TEST_F(RecordOps, ARequiredFieldMustHaveAValue) {
  Load(Packet(R"(<field name="ID" type="int32" attrs="readonly autoinc"/><field name="Name" type="string" size="20" attrs="required"/>)"
              R"(<field name="Phone" type="string" size="20"/>)",
              ""));
  EXPECT_TRUE(table.Fields()[1]->Required());
  table.Insert();
  table.Fields()[2]->SetAsVariant(std::string("1"));
  EXPECT_EQ(Caught([&] { table.Post(); }), "EDatabaseError|Field 'Name' must have a value");
  EXPECT_EQ(table.State(), S::dsInsert);
  table.Fields()[1]->SetAsVariant(std::string("n"));
  table.Post();
  EXPECT_EQ(table.RecordCount(), 1);
}

TEST_F(RecordOps, FinishingAPendingRecordPostsItWhenChangedAndDropsItOtherwise) {
  LoadContacts({{"a", "1"}});
  table.Insert();
  table.Insert();  // unchanged: dropped, a new one begins
  EXPECT_EQ(table.RecordCount(), 1);
  table.Fields()[1]->SetAsVariant(std::string("b"));
  table.Insert();  // changed: posted first
  EXPECT_EQ(table.RecordCount(), 2);
  EXPECT_EQ(table.State(), S::dsInsert);
  table.CheckBrowseMode();
  EXPECT_EQ(table.State(), S::dsBrowse);
  EXPECT_EQ(table.RecordCount(), 2);
  table.Edit();
  table.CheckBrowseMode();
  EXPECT_EQ(table.State(), S::dsBrowse);
}

TEST_F(RecordOps, OperationsReportTheirChangesInOrder) {
  LoadContacts({{"a", "1"}, {"b", "2"}});
  using E = TDataEvent;
  struct Case {
    const char* what;
    std::function<void()> op;
    std::vector<E> events;
  } cases[] = {
      {"Edit", [&] { table.Edit(); }, {E::deStateChanged, E::deRecordChanged}},
      {"Cancel", [&] { table.Cancel(); }, {E::deUpdateRecord, E::deStateChanged, E::deDataSetChanged}},
      {"Insert", [&] { table.Insert(); }, {E::deStateChanged, E::deDataSetChanged}},
      {"assign", [&] { table.Fields()[1]->SetAsVariant(std::string("c")); }, {E::deRecordChanged}},
      {"Post", [&] { table.Post(); }, {E::deUpdateRecord, E::deStateChanged, E::deDataSetChanged}},
      {"Delete", [&] { table.Delete(); }, {E::deUpdateRecord, E::deDataSetChanged}},
      {"Close", [&] { table.Close(); }, {E::deActiveChanged}},
      {"Open", [&] { table.Open(); }, {E::deActiveChanged}},
      {"Open again", [&] { table.Open(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rec.events.clear();
    c.op();
    std::vector<E> got;
    for (const Event& e : rec.events) got.push_back(e.event);
    EXPECT_EQ(got, c.events);
  }
}

}  // namespace
}  // namespace tt
