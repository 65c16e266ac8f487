// The six commands through the window's buttons, with scripted dialogs.
#include "AppFixture.h"

namespace apptest {
namespace {

// Each test queues the answers of the dialogs, clicks a button of the form and then compares the
// error boxes, the rows in memory and the files on disk. An answer has to be queued before its
// click, since the dialog takes it while the click is handled. Button1 saves and Button2 opens;
// Button3 to Button6 insert, edit, delete and search. The commands that change a record also save
// the table as test.xml, expected in the folder of the file opened last. Error texts pile up
// within a test unless it clears them.
class Commands : public AppFixture {
 protected:
  fs::path TestXml() const { return root / "data" / "test.xml"; }
};

TEST_F(Commands, OpenCancelledRightAfterStartHasNoData) {
  // An answer of nullopt is a cancelled dialog. The table is activated even so, and with no rows
  // from an earlier open that fails.
  modal->file_answers.push_back(std::nullopt);
  Click(form->Button2);
  EXPECT_EQ(ErrorTexts(),
            std::vector<std::string>{"ClientDataSet1: Missing data provider or data packet."});
  EXPECT_EQ(modal->Errors()[0].caption, Application->Title());
  EXPECT_FALSE(form->ClientDataSet1->Active());
}

TEST_F(Commands, SaveWhileClosedCreatesNoFileAndShowsNothing) {
  // A file name is supplied, so the absence of the file cannot be put down to a cancelled dialog.
  modal->file_answers.push_back((root / "data" / "out.xml").string());
  Click(form->Button1);
  EXPECT_TRUE(ErrorTexts().empty());
  EXPECT_FALSE(fs::exists(root / "data" / "out.xml"));
}

TEST_F(Commands, RecordCommandsOnAClosedTableFailAndWriteNothing) {
  for (TButton* b : {form->Button3, form->Button4, form->Button5, form->Button6}) {
    SCOPED_TRACE(b->Caption());
    // Cleared for each button, so that the comparison below sees the errors of this click alone.
    modal->shown.clear();
    Click(b);
    EXPECT_EQ(ErrorTexts(), std::vector<std::string>{"ClientDataSet1: Cannot perform this "
                                                     "operation on a closed dataset."})
        << b->Caption();
  }
  // Nothing was opened, so the current directory is still "start": a test.xml written by mistake
  // would land here.
  EXPECT_TRUE(fs::is_empty(root / "start"));
}

TEST_F(Commands, SavedFileOpensAgainWithTheSameFieldsAndRows) {
  // Written out of name order on purpose: the table has to show Ann, Bob, Zed although the file
  // begins with Zed.
  OpenThroughDialog(Write("t.xml", ContactPacket({{"Zed", "9"}, {"Ann", "1"}, {"Bob", "2"}})));
  const std::vector<Row> rows{{"Ann", "1"}, {"Bob", "2"}, {"Zed", "9"}};
  ASSERT_EQ(TableRows(), rows);

  const fs::path copy = root / "data" / "copy";  // no extension: XML all the same
  modal->file_answers.push_back(copy.string());
  Click(form->Button1);
  ASSERT_TRUE(ErrorTexts().empty());
  std::ifstream in(copy);
  std::string head(5, '\0');
  in.read(head.data(), 5);
  EXPECT_EQ(head, "<?xml");

  OpenThroughDialog(copy);
  EXPECT_TRUE(ErrorTexts().empty());
  TClientDataSet& t = *form->ClientDataSet1;
  // Row compares only Name and Phone, so the fields are checked one by one to show that ID
  // survives the save too.
  ASSERT_EQ(t.Fields().Count(), 3);
  EXPECT_EQ(t.Fields()[0]->FieldName(), "ID");
  EXPECT_EQ(t.Fields()[1]->FieldName(), "Name");
  EXPECT_EQ(t.Fields()[2]->FieldName(), "Phone");
  EXPECT_EQ(TableRows(), rows);
}

TEST_F(Commands, MissingFileThenCancelledOpenBringsTheRowsBack) {
  OpenThroughDialog(Write("t.xml", ContactPacket({{"Ann", "1"}})));
  const fs::path missing = root / "data" / "missing.xml";
  OpenThroughDialog(missing);
  ASSERT_EQ(ErrorTexts().size(), 1u);
  // rfind from position 0 tests for a prefix; the reason that follows the file name is left open.
  EXPECT_EQ(ErrorTexts()[0].rfind("Cannot open file \"" + missing.string() + "\". ", 0), 0u)
      << ErrorTexts()[0];
  EXPECT_FALSE(form->ClientDataSet1->Active());

  // The failed open closed the table but kept its rows. The cancelled one activates it again and
  // adds no error, so the count stays at 1.
  modal->file_answers.push_back(std::nullopt);
  Click(form->Button2);
  EXPECT_EQ(ErrorTexts().size(), 1u);
  ASSERT_TRUE(form->ClientDataSet1->Active());
  EXPECT_EQ(TableRows(), (std::vector<Row>{{"Ann", "1"}}));
}

TEST_F(Commands, InsertTwiceAddsTwoBestRecordsToTestXmlInTheOpenedFolder) {
  OpenThroughDialog(Write("t.xml", ContactPacket({{"Ann", "1"}, {"Carl", "3"}})));
  Click(form->Button3);
  // The place of "best" shows an order that ignores case: by bytes "b" (0x62) comes after "C"
  // (0x43), and the new record would stand last.
  EXPECT_EQ(FileRows(TestXml()), (std::vector<Row>{{"Ann", "1"}, {"best", "best"}, {"Carl", "3"}}));
  // The second record repeats both name and phone, and neither may be refused as a duplicate.
  Click(form->Button3);
  ASSERT_TRUE(ErrorTexts().empty()) << ErrorTexts()[0];
  const std::vector<Row> rows{{"Ann", "1"}, {"best", "best"}, {"best", "best"}, {"Carl", "3"}};
  EXPECT_EQ(TableRows(), rows);
  EXPECT_EQ(FileRows(TestXml()), rows);
  // Opening through the dialog made the file's folder the current one, so nothing goes to the
  // folder the program started in.
  EXPECT_FALSE(fs::exists(root / "start" / "test.xml"));
}

TEST_F(Commands, EditOnAnEmptyTableAddsOneRecord) {
  OpenThroughDialog(Write("t.xml", ContactPacket({})));
  Click(form->Button4);
  ASSERT_TRUE(ErrorTexts().empty()) << ErrorTexts()[0];
  // With no record to edit one is added, and dsBrowse shows that it was posted, not left pending.
  EXPECT_EQ(form->ClientDataSet1->State(), TDataSetState::dsBrowse);
  EXPECT_EQ(TableRows(), (std::vector<Row>{{"test2", "test2"}}));
  EXPECT_EQ(FileRows(TestXml()), (std::vector<Row>{{"test2", "test2"}}));
}

TEST_F(Commands, EditRefilesTheRecordByItsNewName) {
  OpenThroughDialog(Write("t.xml", ContactPacket({{"Ann", "1"}, {"best", "best"}, {"Carl", "3"}})));
  // Edit changes the current record, which after an open is the first, Ann; Locate moves to the
  // second.
  ASSERT_TRUE(form->ClientDataSet1->Locate("Name", {Variant(std::string("best"))}, 0));
  Click(form->Button4);
  ASSERT_TRUE(ErrorTexts().empty()) << ErrorTexts()[0];
  // Renamed to "test2", the record sorts after "Carl" and so moves from second place to last.
  const std::vector<Row> rows{{"Ann", "1"}, {"Carl", "3"}, {"test2", "test2"}};
  EXPECT_EQ(TableRows(), rows);
  EXPECT_EQ(FileRows(TestXml()), rows);
}

TEST_F(Commands, DeleteOfTheLastRecordLeavesAnOpenEmptyTable) {
  OpenThroughDialog(Write("t.xml", ContactPacket({{"Ann", "1"}})));
  Click(form->Button5);
  ASSERT_TRUE(ErrorTexts().empty()) << ErrorTexts()[0];
  EXPECT_TRUE(form->ClientDataSet1->Active());
  EXPECT_TRUE(form->ClientDataSet1->IsEmpty());
  // The table is saved even when its last record goes, and the file reads back without rows.
  EXPECT_TRUE(FileRows(TestXml()).empty());
  // One more: the table's empty-table error, and the file stays.
  Click(form->Button5);
  EXPECT_EQ(ErrorTexts(), std::vector<std::string>{
                              "ClientDataSet1: Cannot perform this operation on an empty dataset."});
}

TEST_F(Commands, SearchFindsTheFirstPhoneTest2InNameOrderIgnoringCase) {
  struct Case {
    std::vector<Row> rows;
    const char* current;  // after the search; the first record is current before it
  };
  // The third case shows that the whole phone must match: neither a longer text nor one with a
  // space inside counts. In the last case the file order would give Eve, while the name order Ann,
  // Cid, Dan, Eve gives Cid.
  const Case cases[] = {
      {{{"Ann", "x"}, {"Bob", "TEST2"}}, "Bob"},
      {{{"Ann", "x"}, {"Bob", "Test2"}}, "Bob"},
      {{{"Ann", "x"}, {"Bob", "test22"}, {"Cid", "test 2"}}, "Ann"},  // no match: stays
      {{{"Ann", "x"}, {"Eve", "test2"}, {"Dan", "test2"}, {"Cid", "tEsT2"}}, "Cid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current ? c.current : "(none)");
    OpenThroughDialog(Write("s.xml", ContactPacket(c.rows)));
    // The search has to start from a known record, or the case that stays on Ann would prove
    // nothing.
    ASSERT_EQ(CurrentName(), "Ann");
    Click(form->Button6);
    EXPECT_EQ(CurrentName(), c.current);
  }
  EXPECT_TRUE(ErrorTexts().empty());
  // Searching changes no record, so nothing is saved.
  EXPECT_FALSE(fs::exists(TestXml()));
}

TEST_F(Commands, InsertWithIDMovedToPositionTwoFailsAndLeavesTheRecordPending) {
  OpenThroughDialog(Write("t.xml", ContactPacket({{"Ann", "1"}})));
  TClientDataSet& t = *form->ClientDataSet1;
  t.Fields()[0]->SetIndex(2);  // order Name, Phone, ID, as after dragging the column
  Click(form->Button3);
  // Insert fills the fields at positions 1 and 2, whatever they are called. Here these are Phone,
  // which takes "best", and then ID, which refuses; Name, now at position 0, stays null. The error
  // comes before the post, so the record remains in dsInsert and no file is written.
  EXPECT_EQ(ErrorTexts(), std::vector<std::string>{"Field 'ID' cannot be modified."});
  EXPECT_EQ(t.State(), TDataSetState::dsInsert);
  EXPECT_EQ(t.FieldByName("Phone")->AsString(), "best");
  EXPECT_TRUE(t.FieldByName("Name")->IsNull());
  EXPECT_FALSE(fs::exists(TestXml()));
}

TEST_F(Commands, OpeningDropsARecordLeftPendingByAFailedInsert) {
  OpenThroughDialog(Write("t.xml", ContactPacket({{"Ann", "1"}})));
  // The same move of ID as in the test before, used here only to leave a record pending.
  form->ClientDataSet1->Fields()[0]->SetIndex(2);
  Click(form->Button3);
  ASSERT_EQ(form->ClientDataSet1->State(), TDataSetState::dsInsert);
  OpenThroughDialog(Write("u.xml", ContactPacket({{"Bob", "2"}})));
  EXPECT_EQ(ErrorTexts().size(), 1u);  // only the failed insert's
  EXPECT_EQ(form->ClientDataSet1->State(), TDataSetState::dsBrowse);
  // Had the open posted the pending record, its save would have left a test.xml behind.
  EXPECT_EQ(TableRows(), (std::vector<Row>{{"Bob", "2"}}));
  EXPECT_FALSE(fs::exists(TestXml()));
}

TEST_F(Commands, FileOfAnotherLayoutGetsItsSecondAndThirdFieldsFilled) {
  // No ID here: Name is at position 0, so an insert by position fills City and Email.
  const std::string packet =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tablepacket version=\"1\" readonly=\"false\">"
      "<fields><field name=\"Name\" type=\"string\" size=\"20\"/>"
      "<field name=\"City\" type=\"string\" size=\"20\"/>"
      "<field name=\"Email\" type=\"string\" size=\"30\"/></fields>"
      "<rows><row c0=\"Ann\" c1=\"Oslo\" c2=\"a@x\"/></rows></tablepacket>\n";
  OpenThroughDialog(Write("other.xml", packet));
  ASSERT_TRUE(ErrorTexts().empty()) << ErrorTexts()[0];
  Click(form->Button3);
  ASSERT_TRUE(ErrorTexts().empty()) << ErrorTexts()[0];

  // FileRows asks for a Phone field, which this layout lacks, so the file is read by hand.
  TClientDataSet check("Check");
  check.LoadFromFile(TestXml().string());
  std::vector<std::tuple<bool, std::string, std::string>> rows;
  for (check.First(); !check.Eof(); check.Next())
    rows.emplace_back(check.FieldByName("Name")->IsNull(), check.FieldByName("City")->AsString(),
                      check.FieldByName("Email")->AsString());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(std::get<0>(rows[0]));  // the new record: no name, ordered first
  EXPECT_EQ(std::get<1>(rows[0]), "best");
  EXPECT_EQ(std::get<2>(rows[0]), "best");
  EXPECT_EQ(std::get<1>(rows[1]), "Oslo");
}

TEST_F(Commands, TestXmlThatCannotBeCreatedKeepsTheChangeInMemory) {
  OpenThroughDialog(Write("t.xml", ContactPacket({{"Ann", "1"}})));
  // A directory of that name makes creating the file fail without any change of permissions.
  fs::create_directory(TestXml());  // a folder stands where the file would go
  Click(form->Button3);
  ASSERT_EQ(ErrorTexts().size(), 1u);
  EXPECT_EQ(ErrorTexts()[0].rfind("Cannot create file \"" + TestXml().string() + "\". ", 0), 0u)
      << ErrorTexts()[0];
  // The record was posted before the save was tried, so the failed save does not take it back.
  EXPECT_EQ(TableRows(), (std::vector<Row>{{"Ann", "1"}, {"best", "best"}}));
}

}  // namespace
}  // namespace apptest
