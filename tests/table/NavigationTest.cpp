// Search and navigation: Locate and its options, the moves of the grid, record
// numbers, and which records are shown around the current one.
#include "TableFixture.h"

namespace tt {
namespace {

using S = TDataSetState;
using E = TDataEvent;

std::string Str(const char* s) { return s; }

class Navigation : public TableTest {
 protected:
  // n contacts "n01".."nNN" with phones "p01".., in name order = number order.
  void LoadNumbered(int n, int rows_shown) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = n; i >= 1; --i) {
      char name[16], phone[16];
      std::snprintf(name, sizeof name, "n%02d", i);
      std::snprintf(phone, sizeof phone, "p%02d", i);
      rows.emplace_back(name, phone);
    }
    LoadContacts(rows);
    table.SetShownCapacity(rows_shown);
    rec.events.clear();
  }
  // "current name @ row, first shown..last shown"
  std::string Window() {
    if (table.IsEmpty()) return "empty";
    std::vector<std::string> names = ShownNames();
    return CurrentName() + "@" + std::to_string(table.ActiveRow()) + " " + names.front() + ".." + names.back();
  }
};

// ---- Locate ----------------------------------------------------------------------------

TEST_F(Navigation, LocateFindsTheFirstMatchInNameOrder) {
  LoadContacts({
      {"Zara", "test2"},   {"Mike", "TEST2"},   {"Anna", "test22"},  {"Bert", "test"},
      {"Carl", "Test2"},   {"Dora", "tes*"},    {"Юрий", "ТЕСТ2"},   {"Ева", "тест2"},
      {"Fred", ""},        {"Gina", "+7 999"},  {"Hugo", "test2 "},  {"Ivan", "ǅ"},
  });
  // Fred's phone is set to no value (null) below.
  table.Locate("Name", {Str("Fred")}, 0);
  table.Edit();
  table.FieldByName("Phone")->SetAsVariant(Variant());
  table.Post();
  struct Case {
    std::string fields;
    std::vector<Variant> keys;
    unsigned options;
    const char* found;  // nullptr: not found
  } cases[] = {
      // The search command: case-insensitive, whole value.
      {"Phone", {Str("test2")}, loCaseInsensitive, "Carl"},
      {"phone", {Str("TEST2")}, loCaseInsensitive, "Carl"},
      {"Phone", {Str("test2")}, 0, "Zara"},
      {"Phone", {Str("TEST2")}, 0, "Mike"},
      {"Phone", {Str("tEST")}, loCaseInsensitive, "Bert"},
      {"Phone", {Str("test2 ")}, 0, "Hugo"},
      {"Phone", {Str("tes")}, loCaseInsensitive, nullptr},
      // Cyrillic letters fold too.
      {"Phone", {Str("тест2")}, loCaseInsensitive, "Ева"},
      {"Phone", {Str("ТЕСТ2")}, 0, "Юрий"},
      {"Phone", {Str("Тест2")}, 0, nullptr},
      {"Phone", {Str("ǆ")}, loCaseInsensitive, "Ivan"},
      // Partial keys: a prefix of the text.
      {"Phone", {Str("test2")}, loPartialKey, "Anna"},
      {"Phone", {Str("TEST")}, loPartialKey | loCaseInsensitive, "Anna"},
      {"Phone", {Str("+7")}, loPartialKey, "Gina"},
      {"Phone", {Str("")}, loPartialKey, "Anna"},
      {"Phone", {Str("")}, 0, nullptr},
      // "*" is an ordinary character.
      {"Phone", {Str("tes*")}, 0, "Dora"},
      {"Phone", {Str("t*")}, loCaseInsensitive, nullptr},
      // A null key finds the record without a value (not an empty text).
      {"Phone", {Variant()}, 0, "Fred"},
      // Several key fields; the partial option counts for the last one only.
      {"Name;Phone", {Str("mike"), Str("test2")}, loCaseInsensitive, "Mike"},
      {"Name;Phone", {Str("Mi"), Str("TEST2")}, loPartialKey, nullptr},
      {"Phone;Name", {Str("TEST2"), Str("Mi")}, loPartialKey, "Mike"},
      {" Phone ; Name ", {Str("test2"), Str("Zara")}, 0, "Zara"},
      // Numbers compare as numbers, whatever form the key takes.
      {"ID", {int64_t{2}}, 0, "Mike"},
      {"ID", {Str("5")}, 0, "Carl"},
      {"ID", {5.0}, 0, "Carl"},
      {"ID", {Str("x")}, 0, nullptr},
      {"ID", {int64_t{99}}, 0, nullptr},
  };
  table.SetShownCapacity(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields + " " + (std::holds_alternative<std::string>(c.keys[0]) ? std::get<std::string>(c.keys[0]) : "") +
                 " options " + std::to_string(c.options));
    table.First();
    rec.events.clear();
    bool found = table.Locate(c.fields, c.keys, c.options);
    EXPECT_EQ(found, c.found != nullptr);
    if (c.found) {
      EXPECT_EQ(CurrentName(), c.found);
      EXPECT_EQ(rec.events, (std::vector<Event>{{E::deDataSetChanged, nullptr, 0}}));
    } else {
      EXPECT_EQ(table.RecNo(), 1);
      EXPECT_TRUE(rec.events.empty());
    }
  }
}

TEST_F(Navigation, LocateThatFindsNothingChangesNothing) {
  LoadNumbered(20, 5);
  table.MoveBy(12);  // n13, window scrolled
  const std::string before = Window();
  const int recno = table.RecNo();
  const bool bof = table.Bof(), eof = table.Eof();
  rec.events.clear();
  EXPECT_FALSE(table.Locate("Phone", {Str("test2")}, loCaseInsensitive));
  EXPECT_EQ(Window(), before);
  EXPECT_EQ(table.RecNo(), recno);
  EXPECT_EQ(table.Bof(), bof);
  EXPECT_EQ(table.Eof(), eof);
  EXPECT_EQ(table.State(), S::dsBrowse);
  EXPECT_TRUE(rec.events.empty());
  // Also at the end of the table with the at-end flag set.
  table.Last();
  table.MoveBy(1);
  ASSERT_TRUE(table.Eof());
  EXPECT_FALSE(table.Locate("Phone", {Str("nothing")}, 0));
  EXPECT_TRUE(table.Eof());
  EXPECT_EQ(table.MoveBy(1), 0);
}

TEST_F(Navigation, TheFoundRecordIsCentredWhenEnoughRecordsLieAroundIt) {
  struct Case {
    const char* phone;
    int rows;
    const char* window;
  } cases[] = {
      {"p10", 5, "n10@2 n08..n12"},
      {"p10", 4, "n10@1 n09..n12"},  // (4 - 1) / 2 = 1
      {"p10", 1, "n10@0 n10..n10"},
      {"p02", 5, "n02@1 n01..n05"},  // too few before it
      {"p19", 5, "n19@3 n16..n20"},  // too few after it: more before it
      {"p20", 5, "n20@4 n16..n20"},
      {"p05", 30, "n05@4 n01..n20"},  // fewer records than rows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phone + std::string(" in ") + std::to_string(c.rows));
    LoadNumbered(20, c.rows);
    table.Last();  // the search starts from the first record, not the current one
    ASSERT_TRUE(table.Locate("PHONE", {Str(c.phone)}, 0));
    EXPECT_EQ(Window(), c.window);
    EXPECT_FALSE(table.Bof());
    EXPECT_FALSE(table.Eof());
  }
}

TEST_F(Navigation, LocateFinishesAPendingRecordFirst) {
  LoadContacts({{"a", "1"}, {"b", "test2"}});
  // A changed new record is posted, and is found.
  table.Insert();
  table.Fields()[1]->SetAsVariant(Str("0"));
  table.Fields()[2]->SetAsVariant(Str("TEST2"));
  EXPECT_TRUE(table.Locate("Phone", {Str("test2")}, loCaseInsensitive));
  EXPECT_EQ(table.State(), S::dsBrowse);
  EXPECT_EQ(table.RecordCount(), 3);
  EXPECT_EQ(CurrentName(), "0");
  // An unchanged one is dropped, also when nothing is found.
  table.Insert();
  EXPECT_FALSE(table.Locate("Phone", {Str("none")}, 0));
  EXPECT_EQ(table.State(), S::dsBrowse);
  EXPECT_EQ(table.RecordCount(), 3);
  // A failing lookup of the field has already finished the pending record.
  table.Edit();
  table.Fields()[2]->SetAsVariant(Str("edited"));
  EXPECT_EQ(Caught([&] { table.Locate("Telephone", {Str("x")}, 0); }),
            "EDatabaseError|ClientDataSet1: Field 'Telephone' not found");
  EXPECT_EQ(table.State(), S::dsBrowse);
  EXPECT_EQ(table.Fields()[2]->AsString(), "edited");
}

TEST_F(Navigation, LocateAndFieldByNameOnDataWithoutThePhoneField) {
  Load(Packet(R"(<field name="Name" type="string" size="10"/><field name="Tel" type="string" size="10"/>)",
              R"(<row c0="a" c1="test2"/>)"));
  EXPECT_EQ(Caught([&] { table.Locate("Phone", {Str("test2")}, loCaseInsensitive); }),
            "EDatabaseError|ClientDataSet1: Field 'Phone' not found");
  EXPECT_EQ(Caught([&] { table.FieldByName("Phone"); }), "EDatabaseError|ClientDataSet1: Field 'Phone' not found");
  EXPECT_EQ(table.FieldByName("TEL"), table.Fields()[1]);
  EXPECT_EQ(table.FindField("phone"), nullptr);
  EXPECT_EQ(table.RecNo(), 1);
}

// ---- Moves ------------------------------------------------------------------------------

TEST_F(Navigation, MovesKeepTheCurrentRecordInsideTheShownRecords) {
  LoadNumbered(10, 3);
  struct Step {
    const char* what;
    std::function<int(TClientDataSet&)> op;  // returns MoveBy's result, or 0
    int moved;
    const char* window;
    bool bof, eof;
    std::vector<Event> events;
  } steps[] = {
      {"start", [](TClientDataSet&) { return 0; }, 0, "n01@0 n01..n03", true, false, {}},
      {"MoveBy(-1) at the start", [](TClientDataSet& t) { return t.MoveBy(-1); }, 0, "n01@0 n01..n03", true, false, {}},
      {"MoveBy(0)", [](TClientDataSet& t) { return t.MoveBy(0); }, 0, "n01@0 n01..n03", true, false, {}},
      {"MoveBy(1) within the rows", [](TClientDataSet& t) { return t.MoveBy(1); }, 1, "n02@1 n01..n03", false, false,
       {{E::deDataSetScrolled, nullptr, 0}}},
      {"MoveBy(2) scrolls one row", [](TClientDataSet& t) { return t.MoveBy(2); }, 2, "n04@2 n02..n04", false, false,
       {{E::deDataSetScrolled, nullptr, -1}}},
      {"MoveBy(-2) stays in the rows", [](TClientDataSet& t) { return t.MoveBy(-2); }, -2, "n02@0 n02..n04", false,
       false, {{E::deDataSetScrolled, nullptr, 0}}},
      {"MoveBy(-1) scrolls back", [](TClientDataSet& t) { return t.MoveBy(-1); }, -1, "n01@0 n01..n03", false, false,
       {{E::deDataSetScrolled, nullptr, 1}}},
      {"MoveBy(100) stops at the last", [](TClientDataSet& t) { return t.MoveBy(100); }, 9, "n10@2 n08..n10", false,
       true, {{E::deDataSetScrolled, nullptr, -7}}},
      {"MoveBy(1) at the end", [](TClientDataSet& t) { return t.MoveBy(1); }, 0, "n10@2 n08..n10", false, true, {}},
      {"MoveBy(-3)", [](TClientDataSet& t) { return t.MoveBy(-3); }, -3, "n07@0 n07..n09", false, false,
       {{E::deDataSetScrolled, nullptr, 1}}},
      {"First", [](TClientDataSet& t) { t.First(); return 0; }, 0, "n01@0 n01..n03", true, false,
       {{E::deDataSetChanged, nullptr, 0}}},
      {"Last", [](TClientDataSet& t) { t.Last(); return 0; }, 0, "n10@2 n08..n10", false, true,
       {{E::deDataSetChanged, nullptr, 0}}},
      {"MoveBy(-100) stops at the first", [](TClientDataSet& t) { return t.MoveBy(-100); }, -9, "n01@0 n01..n03", true,
       false, {{E::deDataSetScrolled, nullptr, 7}}},
      {"MoveBy(9) reaches the last exactly: no flag", [](TClientDataSet& t) { return t.MoveBy(9); }, 9,
       "n10@2 n08..n10", false, false, {{E::deDataSetScrolled, nullptr, -7}}},
      {"then MoveBy(1) runs into the end", [](TClientDataSet& t) { return t.MoveBy(1); }, 0, "n10@2 n08..n10", false,
       true, {{E::deDataSetScrolled, nullptr, 0}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    rec.events.clear();
    EXPECT_EQ(s.op(table), s.moved);
    EXPECT_EQ(Window(), s.window);
    EXPECT_EQ(table.Bof(), s.bof);
    EXPECT_EQ(table.Eof(), s.eof);
    EXPECT_EQ(rec.events, s.events);
  }
}

TEST_F(Navigation, RecordNumbers) {
  LoadNumbered(20, 5);
  EXPECT_EQ(table.RecordCount(), 20);
  EXPECT_EQ(table.RecNo(), 1);
  struct Case {
    int set;
    const char* window;
    bool changed;
  } cases[] = {
      {12, "n12@2 n10..n14", true},
      {12, "n12@2 n10..n14", false},  // already there: nothing happens
      {20, "n20@4 n16..n20", true},
      {2, "n02@1 n01..n05", true},
      {0, "n01@0 n01..n05", true},     // clamped
      {500, "n20@4 n16..n20", true},   // clamped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    rec.events.clear();
    table.SetRecNo(c.set);
    EXPECT_EQ(Window(), c.window);
    EXPECT_EQ(table.RecNo(), std::stoi(std::string(c.window).substr(1, 2)));
    EXPECT_EQ(rec.events.empty(), !c.changed);
  }
  // A new record has no number until it is posted.
  table.Insert();
  EXPECT_EQ(table.RecNo(), -1);
  EXPECT_EQ(table.RecordCount(), 20);
  EXPECT_FALSE(table.IsEmpty());
  table.SetRecNo(3);  // drops the unchanged new record
  EXPECT_EQ(table.State(), S::dsBrowse);
  EXPECT_EQ(table.RecNo(), 3);
}

TEST_F(Navigation, AnEmptyTableHasNoCurrentRecord) {
  LoadContacts({});
  table.SetShownCapacity(4);
  EXPECT_TRUE(table.IsEmpty());
  EXPECT_EQ(table.RecordCount(), 0);
  EXPECT_EQ(table.RecNo(), 0);
  EXPECT_TRUE(table.Bof());
  EXPECT_TRUE(table.Eof());
  EXPECT_EQ(table.MoveBy(1), 0);
  EXPECT_EQ(table.MoveBy(-1), 0);
  table.First();
  table.Last();
  table.SetRecNo(1);
  EXPECT_EQ(table.ActiveRow(), -1);
  EXPECT_EQ(table.ShownCount(), 0);
  EXPECT_FALSE(table.Locate("Phone", {Variant()}, 0));
  // The last record deleted: empty again.
  table.Insert();
  table.Fields()[1]->SetAsVariant(Str("only"));
  table.Post();
  EXPECT_FALSE(table.IsEmpty());
  table.Delete();
  EXPECT_TRUE(table.IsEmpty());
  EXPECT_TRUE(table.Bof() && table.Eof());
}

TEST_F(Navigation, AfterAChangeTheCurrentRecordKeepsItsRow) {
  LoadNumbered(20, 5);
  table.SetRecNo(10);  // n10 at row 2 of n08..n12
  struct Case {
    const char* what;
    std::function<void(TClientDataSet&)> op;
    const char* window;
  } cases[] = {
      // Renamed: it moves to its new place in name order and keeps row 2 there; at
      // the end of the table more records before it fill the rows.
      {"edit refiles", [](TClientDataSet& t) {
         t.Edit();
         t.FieldByName("Name")->SetAsVariant(Str("n15x"));
         t.Post();
       }, "n15x@2 n14..n17"},
      {"cancel keeps the place", [](TClientDataSet& t) {
         t.Edit();
         t.FieldByName("Name")->SetAsVariant(Str("zzz"));
         t.Cancel();
       }, "n15x@2 n14..n17"},
      {"delete shows the next", [](TClientDataSet& t) { t.Delete(); }, "n16@2 n14..n18"},
      {"insert then post files the new record", [](TClientDataSet& t) {
         t.Insert();
         t.FieldByName("Name")->SetAsVariant(Str("n99"));
         t.Post();
       }, "n99@4 n17..n99"},
      {"delete of the last shows the prior", [](TClientDataSet& t) { t.Delete(); }, "n20@4 n16..n20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.op(table);
    EXPECT_EQ(Window(), c.window);
  }
}

}  // namespace
}  // namespace tt

namespace tt {
namespace {

TEST_F(Navigation, LocateWithFewerKeyValuesThanKeyFieldsIsAnIndexError) {
  LoadContacts({{"b", "2"}, {"a", "1"}});
  table.Next();
  rec.events.clear();
  EXPECT_EQ(Caught([&] { table.Locate("Name;Phone", {Str("a")}, 0); }), "EListError|List index out of bounds (1)");
  EXPECT_EQ(Caught([&] { table.Locate("Name", {}, 0); }), "EListError|List index out of bounds (0)");
  EXPECT_EQ(CurrentName(), "b");
  EXPECT_TRUE(rec.events.empty());
}

// A bytes field has no field object: Locate names it as not found, as FieldByName does.
TEST_F(Navigation, LocateOnAFieldWithoutAFieldObjectIsNotFound) {
  Load(Packet(R"(<field name="Name" type="string" size="10"/><field name="Raw" type="bytes"/>)",
              R"(<row c0="a"/>)"));
  EXPECT_EQ(Caught([&] { table.Locate("Raw", {Str("x")}, 0); }),
            "EDatabaseError|ClientDataSet1: Field 'Raw' not found");
  EXPECT_EQ(table.RecNo(), 1);
}

}  // namespace
}  // namespace tt
