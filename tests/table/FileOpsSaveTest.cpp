// Saving table files: the form the format value and the name choose, the pending
// record posted first, the messages of a file that cannot be created, and the
// permissions, links and owner a save keeps.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "FileOpsFixture.h"
#include "table/SafeFile.h"

namespace tt::fileops {
namespace {

// ---- Saving ----------------------------------------------------------------------------

TEST_F(FileOps, TheFormatValueAndTheNameChooseTheFormWritten) {
  // Format 1 writes UTF-8 XML and format 2 ASCII XML whatever the name is. Format 0 goes by the
  // ending of the name, ignoring letter case: "b.XmL" gives XML, while "d.xml.bak" gives the
  // binary form, since ".xml" is not at its end.
  struct Case {
    const char* name;
    int format;
    const char* starts;
  } cases[] = {
      {"contacts.dat", 1, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"},
      {"noext", 1, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"},
      {"a.xml", 0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"},
      {"b.XmL", 0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"},
      {"c.dat", 0, "CTPK"},
      {"d.xml.bak", 0, "CTPK"},
      {"e.xml", 2, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"},
      {"f.cds", 2, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"},
  };
  // The rows cover what an encoder can get wrong: letters outside ASCII, characters that XML must
  // escape, and an empty phone.
  LoadContacts({{"Анна", "+7 495 123-45-67"}, {"<&\">", ""}, {"Bob", "555"}});
  table.Insert();
  // The phone is left unset, so this record holds a null beside the empty text of the "<&\">"
  // record.
  table.Fields()[1]->SetAsVariant(std::string("no phone"));
  table.Post();
  const std::vector<std::string> want = Rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table.SaveToFile(dir.File(c.name), c.format);
    std::string bytes = ReadBytes(dir.File(c.name));
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(bytes.rfind(c.starts, 0), 0u) << bytes.substr(0, 60);
    // XML form 1 (and binary) hold the name as it is; XML form 2 is pure ASCII,
    // with the name by character references.
    bool has_utf8 = bytes.find("Анна") != std::string::npos;
    EXPECT_EQ(has_utf8, c.format != 2);
    if (c.format == 2) {
      // The unsigned type matters: where char is signed, a UTF-8 byte such as 0xD0 would be
      // negative and pass the comparison.
      for (unsigned char ch : bytes) ASSERT_LT(ch, 0x80);
      // The references are decimal code points: 1040 is U+0410, the first letter of the name.
      EXPECT_NE(bytes.find("&#1040;&#1085;&#1085;&#1072;"), std::string::npos);
    }
    // What was written loads back with the same fields and rows, the missing
    // phone still missing (not an empty text).
    TClientDataSet other("ClientDataSet1");
    DefineContactTable(other);
    other.LoadFromFile(dir.File(c.name));
    // A fatal check, because the loop below indexes three definitions.
    ASSERT_EQ(other.FieldDefs().Count(), 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(other.FieldDefs()[i].Name, table.FieldDefs()[i].Name);
      EXPECT_EQ(other.FieldDefs()[i].DataType, table.FieldDefs()[i].DataType);
      EXPECT_EQ(other.FieldDefs()[i].Size, table.FieldDefs()[i].Size);
      EXPECT_EQ(other.FieldDefs()[i].Attributes, table.FieldDefs()[i].Attributes);
    }
    std::vector<std::string> got;
    // AsString gives the same empty text for a null and an empty phone, so comparing the joined
    // rows cannot tell them apart. Both flags start false, so a row that is not found fails too.
    bool null_phone = false, empty_phone = false;
    for (other.First(); !other.Eof(); other.Next()) {
      got.push_back(other.Fields()[0]->AsString() + "|" + other.Fields()[1]->AsString() + "|" +
                    other.Fields()[2]->AsString());
      if (other.Fields()[1]->AsString() == "no phone") null_phone = other.Fields()[2]->IsNull();
      if (other.Fields()[1]->AsString() == "<&\">") empty_phone = !other.Fields()[2]->IsNull();
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(null_phone);
    EXPECT_TRUE(empty_phone);
  }
}

TEST_F(FileOps, SavingPostsAChangedPendingRecordFirstAndDropsAnUnchangedOne) {
  LoadContacts({{"a", "1"}});
  table.Edit();
  table.Fields()[2]->SetAsVariant(std::string("changed"));
  table.SaveToFile(dir.File("out.xml"), 1);
  EXPECT_EQ(table.State(), S::dsBrowse);
  // No field is set after this Insert, so the save has nothing to post and drops the record.
  table.Insert();
  table.SaveToFile(dir.File("out2.xml"), 1);
  EXPECT_EQ(table.State(), S::dsBrowse);
  EXPECT_EQ(table.RecordCount(), 1);
  // The bytes would differ if the dropped record had left a row behind or moved the next ID, which
  // is stored in the file.
  EXPECT_EQ(ReadBytes(dir.File("out.xml")), ReadBytes(dir.File("out2.xml")));
  table.LoadFromFile(dir.File("out.xml"));
  EXPECT_EQ(Rows(), std::vector<std::string>{"1|a|changed"});
}

TEST_F(FileOps, AFileThatCannotBeCreatedNamesItsFullPathAndLeavesEverythingAsItWas) {
  // The cases use relative names, so the current directory must be the test's own folder until the
  // end of the test.
  InDir in(dir.path());
  LoadContacts({{"a", "1"}});
  WriteBytes(dir.File("ro.xml"), "old");
  ::chmod(dir.File("ro.xml").c_str(), 0444);
  WriteBytes(dir.File("none.xml"), "old");
  ::chmod(dir.File("none.xml").c_str(), 0);
  fs::create_directory(dir.File("folder"));
  fs::create_directories(dir.File("elsewhere/inner"));
  // "lsub/.." leads to "elsewhere", not back to the test folder. The message must therefore keep
  // "lsub/.." as written, while "folder/.." can be folded away because "folder" is a real
  // directory.
  fs::create_directory_symlink("elsewhere/inner", dir.File("lsub"));
  ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string full;
    int err;
  } cases[] = {
      // No write permission bit: refused, also when running as root.
      {"ro.xml", dir.File("ro.xml"), EACCES},
      {"none.xml", dir.File("none.xml"), EACCES},
      {"no/such/folder.xml", dir.File("no/such/folder.xml"), ENOENT},
      {"./folder/../no/x.xml", dir.File("no/x.xml"), ENOENT},
      {"lsub/../no/x.xml", dir.File("lsub/../no/x.xml"), ENOENT},
      {"folder", dir.File("folder"), EISDIR},
  };
  // Taken after the setup, so a leftover temporary file or an empty new target shows up as a
  // difference.
  const auto before = dir.Entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A change is pending at each attempt. The save must fail before posting it, so that Cancel
    // can still undo it; otherwise the phone would read "2" in the final check of the rows.
    table.Edit();
    table.Fields()[2]->SetAsVariant(std::string("2"));
    EXPECT_EQ(Caught([&] { table.SaveToFile(c.name, 1); }), CreateMsg(c.full, c.err));
    EXPECT_EQ(dir.Entries(), before);
    table.Cancel();
  }
  EXPECT_EQ(ReadBytes(dir.File("ro.xml")), "old");
  EXPECT_EQ(ModeOf(dir.File("ro.xml")), 0444u);
  EXPECT_EQ(Rows(), std::vector<std::string>{"1|a|1"});
}

TEST_F(FileOps, ASaveKeepsThePermissionsAndWritesThroughSymbolicLinks) {
  LoadContacts({{"a", "1"}});
  // A new file's mode depends on the process mask: 0666 without the bits of 022 gives 0644. The
  // mask is shared by the whole process, so it is put back right after the save.
  mode_t old_mask = ::umask(022);
  table.SaveToFile(dir.File("new.xml"), 1);
  ::umask(old_mask);
  EXPECT_EQ(ModeOf(dir.File("new.xml")), 0644u);

  // 0200 lets the owner write but not read, so a save may not depend on reading the old file. 0604
  // and 0777 are modes that a usual mask would not produce for a new file.
  for (mode_t mode : {0600u, 0640u, 0604u, 0200u, 0777u}) {
    SCOPED_TRACE(mode);
    WriteBytes(dir.File("kept.xml"), "old");
    ::chmod(dir.File("kept.xml").c_str(), mode);
    table.SaveToFile(dir.File("kept.xml"), 1);
    EXPECT_EQ(ModeOf(dir.File("kept.xml")), mode);
    ::chmod(dir.File("kept.xml").c_str(), 0600);
    // Read only after the mode has been checked and widened to 0600, since an ordinary user could
    // not read the file at 0200. "new.xml" serves as the reference because the table has not
    // changed since.
    EXPECT_EQ(ReadBytes(dir.File("kept.xml")), ReadBytes(dir.File("new.xml")));
  }

  // A link (relative, through a second link) keeps being a link; its target gets the bytes.
  fs::create_directory(dir.File("data"));
  WriteBytes(dir.File("data/real.xml"), "old");
  // A relative link target is resolved from the folder holding the link, so the chain is link2,
  // link1, data/real.xml.
  fs::create_symlink("data/real.xml", dir.File("link1"));
  fs::create_symlink("link1", dir.File("link2"));
  table.SaveToFile(dir.File("link2"), 1);
  // Replacing the name that was passed in, rather than the file at the end of the chain, would
  // turn a link into a regular file.
  EXPECT_TRUE(fs::is_symlink(dir.File("link1")));
  EXPECT_TRUE(fs::is_symlink(dir.File("link2")));
  EXPECT_EQ(ReadBytes(dir.File("data/real.xml")), ReadBytes(dir.File("new.xml")));
  EXPECT_EQ(fs::directory_iterator(dir.File("data"))->path().filename(), "real.xml");
  // A dangling link creates the file it names.
  fs::create_symlink("data/later.xml", dir.File("dangling"));
  table.SaveToFile(dir.File("dangling"), 1);
  EXPECT_TRUE(fs::is_symlink(dir.File("dangling")));
  EXPECT_EQ(ReadBytes(dir.File("data/later.xml")), ReadBytes(dir.File("new.xml")));
}

TEST_F(FileOps, ASaveByRootKeepsTheOwnerOfTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  LoadContacts({{"a", "1"}});
  WriteBytes(dir.File("theirs.xml"), "old");
  // The numeric ids need no matching accounts. The mode is set after the owner because chown may
  // clear set-ID bits.
  ASSERT_EQ(::chown(dir.File("theirs.xml").c_str(), 4321, 8765), 0);
  ::chmod(dir.File("theirs.xml").c_str(), 02660);
  table.SaveToFile(dir.File("theirs.xml"), 1);
  struct stat st;
  ASSERT_EQ(::stat(dir.File("theirs.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  // The mask drops the file type bits and keeps the permissions with the special bits: 02660 is
  // set-group (02000) plus 0660.
  EXPECT_EQ(st.st_mode & 07777, 02660u);  // the set-group bit survives the change of owner
  EXPECT_EQ(ReadBytes(dir.File("theirs.xml")).substr(0, 5), "<?xml");
}

}  // namespace
}  // namespace tt::fileops
