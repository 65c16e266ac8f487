// States, record operations, their errors and what survives each failure.
#include <algorithm>

#include "TableFixture.h"

namespace tt {
namespace {

using S = TDataSetState;

// Errors are compared whole, as the exception's class, a bar and the message, so a changed class
// or a lost table name fails a test just as changed wording does.
const char* kClosed = "EDatabaseError|ClientDataSet1: Cannot perform this operation on a closed dataset";
const char* kNotEditing = "EDatabaseError|ClientDataSet1: Dataset not in edit or insert mode";

class RecordOps : public TableTest {};

// Cancel is the one operation in the list that passes without an error on a closed table, which
// its empty error text stands for. Post complains of the missing edit mode rather than of the
// closed table, because that is what it checks.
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
    // The pass without a load has to come first, since both passes use the same table and a loaded
    // one can't go back to being never loaded.
    if (loaded) {
      LoadContacts({{"a", "1"}});
      table.Close();
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (loaded ? " after a load" : ""));
      // Loading and closing report events of their own. They are dropped here, so that the check
      // below sees just what the refused operation told.
      rec.events.clear();
      EXPECT_EQ(Caught([&] { c.op(table); }), c.error);
      EXPECT_EQ(table.State(), S::dsInactive);
      EXPECT_TRUE(rec.events.empty());
    }
  }
  // These two questions are answered on a closed table instead of failing: it counts as empty and
  // has no fields.
  EXPECT_TRUE(table.IsEmpty());
  EXPECT_EQ(table.Fields().Count(), 0);
}

// IDs follow the order of the list and rows follow the names, so Bob is 1, Ann 2 and Dan 3, shown
// as Ann, Bob, Dan. The new record therefore gets ID 4, and its name files it between Bob and Dan.
TEST_F(RecordOps, InsertPutsANewRecordAtTheCurrentRowAndPostFilesItByName) {
  LoadContacts({{"Bob", "1"}, {"Ann", "2"}, {"Dan", "4"}});
  // Seven rows are more than the four needed, so no row is scrolled out of view when the new one
  // appears.
  table.SetShownCapacity(7);
  table.MoveBy(1);  // Bob
  rec.events.clear();
  table.Insert();
  EXPECT_EQ(table.State(), S::dsInsert);
  EXPECT_FALSE(table.Modified());
  // A new record has no place in the index before Post, hence -1. It does have a shown row: it
  // takes Bob's row 1 and pushes Bob and Dan down by one.
  EXPECT_EQ(table.RecNo(), -1);
  EXPECT_EQ(table.ActiveRow(), 1);
  EXPECT_EQ(ShownNames(), (std::vector<std::string>{"Ann", "", "Bob", "Dan"}));
  EXPECT_EQ(rec.events, (std::vector<Event>{{TDataEvent::deStateChanged, nullptr, 0},
                                           {TDataEvent::deDataSetChanged, nullptr, 0}}));
  rec.events.clear();
  table.Fields()[1]->SetAsVariant(std::string("Cid"));
  EXPECT_TRUE(table.Modified());
  // An assignment tells which field changed, while the two events of Insert carry no field.
  EXPECT_EQ(rec.events, (std::vector<Event>{{TDataEvent::deRecordChanged, table.Fields()[1], 0}}));
  EXPECT_EQ(table.DisplayTextAt(1, table.Fields()[1]), "Cid");
  table.Fields()[2]->SetAsVariant(std::string("3"));
  table.Post();
  EXPECT_EQ(table.State(), S::dsBrowse);
  EXPECT_FALSE(table.Modified());
  // The posted record stays current although it moved from the second row to the third.
  EXPECT_EQ(CurrentName(), "Cid");
  EXPECT_EQ(table.FieldByName("ID")->AsVariant(), Variant(int64_t{4}));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"2|Ann|2", "1|Bob|1", "4|Cid|3", "3|Dan|4"}));
}

// IDs are 32-bit: the last one is 2^31 - 1. A file may say the next ID is that
// or 2^31 (none left); past it an insert is refused, never given a wrapped,
// negative or used ID, and the count survives a close, a save and a load.
TEST_F(RecordOps, AnInsertPastTheLastIdIsRefusedAndTheRecordStaysPending) {
  // This error comes from the engine, so it has another class and lacks the table's name in front.
  const char* kNoIds = "EDBClient|no auto-increment values are left";
  // Puts the attribute right after the first readonly="false" of the packet. The packet must
  // contain that text: without it find gives npos and replace throws.
  auto with_next = [](const std::string& rows, const std::string& next) {
    std::string p = Packet(kContactFields, rows);
    const std::string root = "readonly=\"false\"";
    return p.replace(p.find(root), root.size(), root + " nextautoinc=\"" + next + "\"");
  };
  const std::string one = ContactRows({{"a", "1"}});
  struct Case {
    const char* what;
    std::string packet;
    // How many inserts still succeed. A next ID of 2147483646 leaves two, itself and 2147483647. A
    // row that already holds 2147483647 leaves none, even where the file gives 5 as the next ID,
    // so the rows count as well as the attribute.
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
      // The IDs run up to the last one. With two left, n = 0 gives 2147483647 - 2 + 1 + 0 =
      // 2147483646 and n = 1 gives 2147483647. The sum is done in 64 bits, as are the variants it
      // is compared with.
      const int64_t id = int64_t{2147483647} - c.ids_left + 1 + n;
      EXPECT_EQ(table.FieldByName("ID")->AsVariant(), Variant(id));
      expected.push_back(std::to_string(id) + "|best|");
    }
    // Kept through a close (a binary packet) and through a save and a load (XML).
    for (int round = 0; round < 3; ++round) {
      // Round 0 tries the insert on the table as it stands, before anything is written or read
      // back.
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
      // A changed record left pending would be posted by SaveToFile in the last round, and the
      // save would fail with the same error.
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
  // Unlike a new record, an edited one keeps its place and number while it is pending.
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
  // The new name moves the record behind Ruth, but it keeps ID 1: a Post after Edit replaces the
  // record and gives no new ID.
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
  // A second Edit must be silent as well as harmless, since observers would otherwise redraw for
  // nothing.
  EXPECT_TRUE(rec.events.empty());
  table.Cancel();
  table.Edit();
  table.Fields()[1]->SetAsVariant(std::string("y"));
  table.Edit();
  EXPECT_EQ(table.State(), S::dsEdit);
  // If the second Edit had begun again from the stored record, the name would be back to "a".
  EXPECT_EQ(CurrentName(), "y");
}

TEST_F(RecordOps, DeleteWhileInsertingDropsTheNewRecordAndRestoresTheCurrentOne) {
  LoadContacts({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  // The three rows are just filled by the three records, so the new record is one too many for the
  // window. Dropping it has to put c back on row 2, the last one.
  table.SetShownCapacity(3);
  table.MoveBy(2);
  table.Insert();
  table.Fields()[1]->SetAsVariant(std::string("new"));
  // Here Delete works as a Cancel: the new record was never stored, so the count stays at three
  // and c, current before the Insert, is not touched.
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
  // The record goes by its identity, not by the pending name: "zzz" is never posted, and ID 1 is
  // gone.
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
  // 0 means that there is no record at all, in contrast to the -1 of a record being inserted. The
  // table stays open when its last record goes.
  EXPECT_EQ(table.RecNo(), 0);
  EXPECT_EQ(table.ActiveRow(), -1);
  EXPECT_EQ(Caught([&] { table.Delete(); }),
            "EDatabaseError|ClientDataSet1: Cannot perform this operation on an empty dataset");
}

TEST_F(RecordOps, CancellingAnInsertOnAnEmptyTableLeavesItEmpty) {
  Load(ContactPacket({}));
  table.Insert();
  // A pending new record makes the table not empty, even before it is posted.
  EXPECT_FALSE(table.IsEmpty());
  EXPECT_TRUE(table.PendingAtEnd());
  table.Cancel();
  EXPECT_TRUE(table.IsEmpty());
  EXPECT_EQ(table.RecordCount(), 0);
  EXPECT_EQ(table.ShownCount(), 0);
}

TEST_F(RecordOps, PostWhileBrowsingFails) {
  LoadContacts({{"a", "1"}});
  // The same error as Post gives on a closed table: it asks for edit or insert mode and nothing
  // else.
  EXPECT_EQ(Caught([&] { table.Post(); }), kNotEditing);
}

TEST_F(RecordOps, ProhibitionsAndReadOnlyRefuseBeforeAnythingChanges) {
  struct Case {
    const char* what;
    std::string packet;
    // The table's own flag, apart from the readonly mark inside the packet. Either one refuses the
    // change with the same message.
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
    // CanModify follows the two read-only marks alone. A packet with DISABLE_INSERTS still counts
    // as modifiable, and the refusal comes when the operation is tried.
    EXPECT_EQ(table.CanModify(), !c.table_read_only && c.packet.find("readonly=\"true\"") == std::string::npos);
    int count = table.RecordCount();
    EXPECT_EQ(Caught([&] { c.op(table); }), c.error);
    // Cases without an error do change the table, so there is nothing to compare: Insert leaves it
    // in dsInsert and Delete removes its only record.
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
  // A search backwards from position 0 can match only at the start, so this tests the error's
  // class and leaves the engine's wording open.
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
  // This value would be lost if Delete dropped the edit before checking whether deletes are
  // allowed.
  table.FieldByName("Phone")->SetAsVariant(std::string("edited"));
  EXPECT_EQ(Caught([&] { table.Delete(); }), "EDatabaseError|ClientDataSet1: Deletes are not allowed");
  EXPECT_EQ(table.State(), S::dsEdit);
  EXPECT_EQ(table.FieldByName("Phone")->AsString(), "edited");
  EXPECT_EQ(CurrentName(), "a");
  // The edit is not just displayed but still usable: it can be posted after the refusal.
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
  // Each operation first posts the changed record and meets the same refusal. They run one after
  // another on the same pending record, so it has to survive every one of them.
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Caught(op), err);
    EXPECT_EQ(table.State(), S::dsInsert);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("out.xml")));
  // The save fails before it writes, so no partly written file is left under another name either.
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
  // The table itself finds the missing value, so the error names the field and not the engine. The
  // record stays pending with its phone, and filling in the name is enough for the next Post.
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
  // RecordCount leaves out the pending record: one is being inserted here and the count is still
  // 1.
  EXPECT_EQ(table.RecordCount(), 1);
  table.Fields()[1]->SetAsVariant(std::string("b"));
  table.Insert();  // changed: posted first
  EXPECT_EQ(table.RecordCount(), 2);
  EXPECT_EQ(table.State(), S::dsInsert);
  // The last Insert was not changed, so it is dropped and the count stays at 2.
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
  // The cases are one sequence on one table, each starting where the one before ended: Cancel
  // needs the Edit, Post needs the Insert and the assignment. They can't be reordered or run
  // alone.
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
    // Only the kinds of event and their order are compared, not the field or number they carry.
    // Delete shows no state change because the table was already browsing, and opening an open
    // table reports nothing.
    for (const Event& e : rec.events) got.push_back(e.event);
    EXPECT_EQ(got, c.events);
  }
}

}  // namespace
}  // namespace tt
