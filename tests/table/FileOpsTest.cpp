// Opening, closing, loading and saving table files: the kept packet, the file
// messages, the forms a save writes, and the safe replacement of the target under
// failures of every step.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "TableFixture.h"
#include "table/SafeFile.h"

namespace tt {
namespace {

using S = TDataSetState;

const char* kMissing = "EDatabaseError|ClientDataSet1: Missing data provider or data packet";

std::string OpenMsg(const std::string& path, int err) {
  return "EFOpenError|Cannot open file \"" + path + "\". " + safefile::SystemText(err);
}
std::string CreateMsg(const std::string& path, int err) {
  return "EFCreateError|Cannot create file \"" + path + "\". " + safefile::SystemText(err);
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Runs with the current directory set to `dir`, restoring it afterwards.
class InDir {
 public:
  explicit InDir(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Puts the real system calls back whatever a test did to them.
class SysGuard {
 public:
  SysGuard() { safefile::Sys() = safefile::RealSys(); }
  ~SysGuard() { safefile::Sys() = safefile::RealSys(); }
};

class FileOps : public TableTest {
 protected:
  SysGuard sys_guard;
};

// ---- Open, close and the kept packet -------------------------------------------------

TEST_F(FileOps, ANeverLoadedTableCannotOpenAndSavesNothing) {
  EXPECT_EQ(Caught([&] { table.SetActive(true); }), kMissing);
  EXPECT_FALSE(table.Active());
  EXPECT_FALSE(table.HasKeptPacket());
  table.SaveToFile(dir.File("out.xml"), 1);
  EXPECT_TRUE(dir.Entries().empty());
  // The stored definitions are still the program's own layout.
  ASSERT_EQ(table.FieldDefs().Count(), 3);
  EXPECT_EQ(table.FieldDefs()[0].DataType, TFieldType::ftAutoInc);
}

TEST_F(FileOps, CloseKeepsTheContentsAndOpenBringsThemBack) {
  LoadContacts({{"Bob", "2"}, {"Ann", "1"}});
  table.Insert();
  table.Fields()[1]->SetAsVariant(std::string("Cid"));
  table.Post();
  table.Close();
  EXPECT_TRUE(table.HasKeptPacket());
  EXPECT_EQ(table.Fields().Count(), 0);
  EXPECT_EQ(table.FieldDefs().Count(), 3);  // the definitions of the last packet stay
  EXPECT_EQ(table.FieldDefs()[2].Name, "Phone");
  table.SaveToFile(dir.File("closed.xml"), 1);  // closed: nothing happens
  EXPECT_FALSE(fs::exists(dir.File("closed.xml")));
  table.Open();
  EXPECT_FALSE(table.HasKeptPacket());
  EXPECT_EQ(Rows(), (std::vector<std::string>{"2|Ann|1", "1|Bob|2", "3|Cid|"}));
  // The next ID travels with the kept packet: a deleted highest ID is not reused.
  table.Last();
  table.Delete();
  table.Close();
  table.Open();
  table.Insert();
  table.Fields()[1]->SetAsVariant(std::string("Dan"));
  table.Post();
  EXPECT_EQ(table.FieldByName("ID")->AsVariant(), Variant(int64_t{4}));
  // And with a table file in between, in every form.
  for (int format : {0, 1, 2}) {
    SCOPED_TRACE(format);
    table.Last();
    table.Delete();
    table.SaveToFile(dir.File("ids"), format);
    table.LoadFromFile(dir.File("ids"));
    table.Insert();
    table.Fields()[1]->SetAsVariant(std::string("Eve"));
    table.Post();
    EXPECT_EQ(table.FieldByName("ID")->AsVariant(), Variant(int64_t{5 + format}));
  }
}

TEST_F(FileOps, OpeningAnOpenTableChangesNothing) {
  LoadContacts({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  table.SetShownCapacity(3);
  table.MoveBy(2);
  rec.events.clear();
  table.SetActive(true);
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(table.RecNo(), 3);
  EXPECT_EQ(table.ActiveRow(), 2);
}

// ---- Loading -----------------------------------------------------------------------------

TEST_F(FileOps, LoadingOpensWithTheFirstRecordInNameOrderCurrent) {
  rec.events.clear();
  LoadContacts({{"Zoe", "1"}, {"Борис", "2"}, {"adam", "3"}, {"Adam", "4"}});
  EXPECT_EQ(table.State(), S::dsBrowse);
  EXPECT_EQ(table.RecNo(), 1);
  EXPECT_TRUE(table.Bof());
  EXPECT_EQ(Rows(), (std::vector<std::string>{"3|adam|3", "4|Adam|4", "1|Zoe|1", "2|Борис|2"}));
  EXPECT_EQ(rec.events.front(), (Event{TDataEvent::deActiveChanged, nullptr, 0}));
}

TEST_F(FileOps, AFileThatCannotBeOpenedNamesItsFullPathAndKeepsTheEarlierContents) {
  InDir in(dir.path());
  fs::create_directory(dir.File("folder"));
  // "lsub/.." is the folder "elsewhere", where there is no x.xml; beside the link there is one.
  fs::create_directories(dir.File("elsewhere/inner"));
  fs::create_directory_symlink("elsewhere/inner", dir.File("lsub"));
  ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0);
  WriteBytes(dir.File("x.xml"), ContactPacket({{"beside the link", "1"}}));
  struct Case {
    const char* name;
    std::string full;
    int err;
  } cases[] = {
      {"missing.xml", dir.File("missing.xml"), ENOENT},
      {"./sub/../missing.xml", dir.File("missing.xml"), ENOENT},
      {"./lsub/./../x.xml", dir.File("lsub/../x.xml"), ENOENT},
      {"lsub/inner2/../../x.xml", dir.File("lsub/../x.xml"), ENOENT},
      {"folder", dir.File("folder"), EISDIR},
      {"", dir.path().string(), EISDIR},  // empty name, empty FileName
      // No regular file: a pipe without a writer would make a blocking open wait
      // for ever, and a device such as /dev/zero never ends. Neither is read.
      {"pipe", dir.File("pipe"), EINVAL},
      {"/dev/zero", "/dev/zero", EINVAL},
  };
  // Never loaded: closed and empty afterwards.
  EXPECT_EQ(Caught([&] { table.LoadFromFile("missing.xml"); }), OpenMsg(dir.File("missing.xml"), ENOENT));
  EXPECT_EQ(Caught([&] { table.Open(); }), kMissing);

  LoadContacts({{"b", "2"}, {"a", "1"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table.Open();
    table.Insert();
    table.Fields()[1]->SetAsVariant(std::string("pending"));
    EXPECT_EQ(Caught([&] { table.LoadFromFile(c.name); }), OpenMsg(c.full, c.err));
    EXPECT_FALSE(table.Active());
    table.Open();
    EXPECT_EQ(Rows(), (std::vector<std::string>{"2|a|1", "1|b|2"}));  // the pending record is gone
  }
}

TEST_F(FileOps, AFileThatReportsNoSizeIsReadToItsEnd) {
  // Files of /proc report 0 bytes: taken at their word they would count as empty
  // and reopen the earlier table without a word.
  struct Case {
    const char* path;
    const char* starts;
  } cases[] = {{"/proc/self/status", "Name:"}, {"/proc/version", "Linux version"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st;
    if (::stat(c.path, &st) != 0 || st.st_size != 0) GTEST_SKIP() << c.path << " is missing or has a size";
    std::string bytes;
    bool no_memory = true;
    ASSERT_EQ(safefile::ReadFile(c.path, &bytes, &no_memory), 0);
    EXPECT_FALSE(no_memory);
    EXPECT_EQ(bytes.rfind(c.starts, 0), 0u) << bytes.substr(0, 40);
    EXPECT_EQ(bytes.back(), '\n');  // whole, to the last line

    LoadContacts({{"earlier", "1"}});
    std::string err = Caught([&] { table.LoadFromFile(c.path); });
    EXPECT_EQ(err.rfind("EDBClient|", 0), 0u) << err;  // the engine refuses the text
    EXPECT_FALSE(table.Active());  // not silently reopened
    table.Open();  // as with any file the engine refuses, the earlier contents stay kept
    EXPECT_EQ(Rows(), std::vector<std::string>{"1|earlier|1"});
  }
}

// A writer acting on a file while a load reads it: the first read stops at
// `first` bytes, and `act` runs before the second.
struct Midway {
  size_t first = 0;
  std::function<void()> act;
  int calls = 0;
};
Midway g_midway;

ssize_t ReadMidway(int fd, void* buf, size_t count) {
  if (g_midway.calls++ == 0) return ::read(fd, buf, std::min(count, g_midway.first));
  if (g_midway.calls == 2 && g_midway.act) g_midway.act();
  return ::read(fd, buf, count);
}

// Drops CAP_LEASE from the calling thread only (capabilities belong to threads).
bool DropLeaseCapability() {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  data[CAP_LEASE / 32].effective &= ~(1u << (CAP_LEASE % 32));
  return ::syscall(SYS_capset, &head, data) == 0;
}

TEST_F(FileOps, AFileWrittenWhileItIsReadIsRefusedAsInUse) {
  // A writer that a lease keeps out is refused before the read (SharedFilesTest).
  // Here the lease cannot be taken, as for another user's file: the file belongs
  // to another user and the loading thread has no CAP_LEASE.
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  const std::string path = dir.File("shared.xml");
  const std::string v1 = ContactPacket({{"aaa", "1"}, {"bbb", "2"}});
  const std::string v2 = ContactPacket({{"ccc", "1"}, {"ddd", "2"}});
  ASSERT_EQ(v1.size(), v2.size());
  int writer = -1;
  struct Case {
    const char* what;
    std::function<void()> act;
    std::vector<std::string> rows;  // empty: refused as in use
  } cases[] = {
      {"untouched", nullptr, {"1|aaa|1", "2|bbb|2"}},
      // Before: the rows of both, "aaa" and "ddd", a table that never was.
      {"rewritten in place", [&] { ASSERT_EQ(::pwrite(writer, v2.data(), v2.size(), 0), ssize_t(v2.size())); }, {}},
      {"grown", [&] { ASSERT_EQ(::pwrite(writer, "<!-- -->\n", 9, off_t(v1.size())), 9); }, {}},
      {"cut short", [&] { ASSERT_EQ(::ftruncate(writer, off_t(v1.size() / 2)), 0); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(path, v1);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    const timespec long_ago[2] = {{978307200, 0}, {978307200, 0}};  // any write changes the time
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);
    writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    LoadContacts({{"earlier", "1"}});
    g_midway = Midway{v1.find("bbb"), c.act};
    safefile::Sys().read = ReadMidway;
    std::string err = "no lease capability to drop";
    std::thread([&] {
      if (DropLeaseCapability()) err = Caught([&] { table.LoadFromFile(path); });
    }).join();
    safefile::Sys() = safefile::RealSys();
    ::close(writer);
    EXPECT_GE(g_midway.calls, 2);  // the writer acted between two reads
    if (!c.rows.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(Rows(), c.rows);
      continue;
    }
    EXPECT_EQ(err, OpenMsg(path, safefile::kInUse));
    EXPECT_FALSE(table.Active());
    table.Open();  // the earlier contents stay kept
    EXPECT_EQ(Rows(), std::vector<std::string>{"1|earlier|1"});
  }
}

TEST_F(FileOps, AFileTooLargeForMemoryKeepsTheEarlierContents) {
  // A sparse file larger than the machine's memory: no bytes need to exist on disk.
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  ASSERT_GT(pages, 0);
  const off_t size = static_cast<off_t>(pages) * page * 2;
  WriteBytes(dir.File("huge"), "");
  if (::truncate(dir.File("huge").c_str(), size) != 0) GTEST_SKIP() << "no sparse file of " << size << " bytes";
  const char* kNoMemory = "EVariantArrayCreateError|Error creating variant or safe array";
  EXPECT_EQ(Caught([&] { table.LoadFromFile(dir.File("huge")); }), kNoMemory);
  EXPECT_EQ(Caught([&] { table.Open(); }), kMissing);
  LoadContacts({{"a", "1"}});
  EXPECT_EQ(Caught([&] { table.LoadFromFile(dir.File("huge")); }), kNoMemory);
  EXPECT_FALSE(table.Active());
  table.Open();
  EXPECT_EQ(Rows(), std::vector<std::string>{"1|a|1"});
}

TEST_F(FileOps, AnEmptyNameStandsForFileName) {
  WriteBytes(dir.File("named.xml"), ContactPacket({{"x", "1"}}));
  table.SetFileName(dir.File("named.xml"));
  table.LoadFromFile("");
  EXPECT_EQ(Rows(), std::vector<std::string>{"1|x|1"});
  table.Insert();
  table.Fields()[1]->SetAsVariant(std::string("y"));
  table.SaveToFile("", 1);
  table.LoadFromFile(dir.File("named.xml"));
  EXPECT_EQ(table.RecordCount(), 2);
}

TEST_F(FileOps, AZeroByteFileReopensTheKeptContents) {
  WriteBytes(dir.File("empty"), "");
  EXPECT_EQ(Caught([&] { table.LoadFromFile(dir.File("empty")); }), kMissing);
  EXPECT_FALSE(table.Active());

  LoadContacts({{"c", "3"}, {"a", "1"}, {"b", "2"}});
  table.MoveBy(2);
  table.Insert();
  table.Fields()[1]->SetAsVariant(std::string("new"));
  table.LoadFromFile(dir.File("empty"));
  EXPECT_TRUE(table.Active());
  EXPECT_EQ(table.State(), S::dsBrowse);
  EXPECT_EQ(table.RecNo(), 1);
  EXPECT_EQ(CurrentName(), "a");
  EXPECT_EQ(table.RecordCount(), 3);
}

TEST_F(FileOps, ARejectedFileLeavesTheTableClosedWithItsEarlierContents) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;  // "" : only the class is checked (the engine's own text)
    std::function<void(TClientDataSet&)> setup = nullptr;
  } cases[] = {
      {"garbage", "not a packet at all", "EDBClient|"},
      {"truncated XML", ContactPacket({{"a", "1"}}).substr(0, 60), "EDBClient|"},
      {"another root", "<?xml version=\"1.0\"?><table/>", "EDBClient|"},
      {"binary with a bad magic", std::string("CTPX\x01\x00\x00\x00", 8) + std::string(40, '\0'), "EDBClient|"},
      {"no Name field",
       Packet(R"(<field name="ID" type="int32" attrs="readonly autoinc"/><field name="Tel" type="string" size="20"/>)",
              R"(<row c0="1" c1="5"/>)"),
       "EDatabaseError|ClientDataSet1: Field 'Name' not found"},
      {"index neither in the packet nor defined", ContactPacket({{"a", "1"}}),
       "EDatabaseError|ClientDataSet1: Index 'iPhone' not found",
       [](TClientDataSet& t) { t.SetIndexName("iPhone"); }},
      {"unique index over equal names", Packet(kContactFields, ContactRows({{"a", "1"}, {"a", "2"}})), "EDBClient|",
       [](TClientDataSet& t) { t.IndexDefs().Clear(); t.IndexDefs().Add("iName", "Name", ixUnique); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DefineContactTable(table);
    LoadContacts({{"kept", "1"}, {"also", "2"}});
    if (c.setup) c.setup(table);
    WriteBytes(dir.File("bad"), c.bytes);
    std::string err = Caught([&] { table.LoadFromFile(dir.File("bad")); });
    if (c.error == "EDBClient|")
      EXPECT_EQ(err.rfind("EDBClient|", 0), 0u) << err;
    else
      EXPECT_EQ(err, c.error);
    EXPECT_GT(err.size(), std::strlen("EDBClient|"));
    EXPECT_FALSE(table.Active());
    EXPECT_EQ(table.Fields().Count(), 0);
    DefineContactTable(table);
    table.Open();
    EXPECT_EQ(Rows(), (std::vector<std::string>{"2|also|2", "1|kept|1"}));
  }
}

TEST_F(FileOps, ARejectedFirstFileLeavesNothingToOpen) {
  WriteBytes(dir.File("other.xml"), Packet(R"(<field name="Tel" type="string" size="20"/>)", ""));
  EXPECT_EQ(Caught([&] { table.LoadFromFile(dir.File("other.xml")); }),
            "EDatabaseError|ClientDataSet1: Field 'Name' not found");
  EXPECT_FALSE(table.HasKeptPacket());
  EXPECT_EQ(Caught([&] { table.Open(); }), kMissing);
}

TEST_F(FileOps, AnIndexIsMadeFromIndexDefsOnlyWhenThePacketLacksIt) {
  // The packet's own "iName" orders by Phone: it wins over IndexDefs.
  Load(Packet(kContactFields, ContactRows({{"a", "3"}, {"b", "1"}, {"c", "2"}}), "",
              R"(<index name="iName" unique="false"><key field="2" descending="false" caseinsensitive="false"/></index>)"));
  EXPECT_EQ(Rows(), (std::vector<std::string>{"2|b|1", "3|c|2", "1|a|3"}));

  struct Case {
    const char* what;
    std::string fields;
    unsigned options;
    std::vector<std::string> names;  // expected order of Name
    std::string error;
  } cases[] = {
      {"Name ascending, case significant", "Name", ixPrimary, {"alf", "Alf", "bob", "Bob", "Юля", "юрий"}, ""},
      {"blanks and letter case of the field name", "  nAmE ", ixPrimary, {"alf", "Alf", "bob", "Bob", "Юля", "юрий"}, ""},
      {"descending", "Name", ixDescending, {"юрий", "Юля", "Bob", "bob", "Alf", "alf"}, ""},
      {"two fields", "Phone;Name", 0, {"Bob", "юрий", "alf", "Alf", "bob", "Юля"}, ""},
      {"a field that is not there", "Name;Surname", 0, {}, "EDatabaseError|ClientDataSet1: Field 'Surname' not found"},
  };
  const auto rows = ContactRows({{"bob", "3"}, {"Alf", "3"}, {"юрий", "2"}, {"Bob", "1"}, {"alf", "3"}, {"Юля", "4"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    table.IndexDefs().Clear();
    table.IndexDefs().Add("iName", c.fields, c.options);
    WriteBytes(dir.File("in.xml"), Packet(kContactFields, rows));
    std::string err = Caught([&] { table.LoadFromFile(dir.File("in.xml")); });
    EXPECT_EQ(err, c.error);
    if (!c.error.empty()) continue;
    std::vector<std::string> names;
    table.First();
    while (!table.Eof()) {
      names.push_back(CurrentName());
      table.Next();
    }
    EXPECT_EQ(names, c.names);
  }
}

// ---- Saving ----------------------------------------------------------------------------

TEST_F(FileOps, TheFormatValueAndTheNameChooseTheFormWritten) {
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
  LoadContacts({{"Анна", "+7 495 123-45-67"}, {"<&\">", ""}, {"Bob", "555"}});
  table.Insert();
  table.Fields()[1]->SetAsVariant(std::string("no phone"));
  table.Post();
  const std::vector<std::string> want = Rows();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table.SaveToFile(dir.File(c.name), c.format);
    std::string bytes = ReadBytes(dir.File(c.name));
    EXPECT_EQ(bytes.rfind(c.starts, 0), 0u) << bytes.substr(0, 60);
    // XML form 1 (and binary) hold the name as it is; XML form 2 is pure ASCII,
    // with the name by character references.
    bool has_utf8 = bytes.find("Анна") != std::string::npos;
    EXPECT_EQ(has_utf8, c.format != 2);
    if (c.format == 2) {
      for (unsigned char ch : bytes) ASSERT_LT(ch, 0x80);
      EXPECT_NE(bytes.find("&#1040;&#1085;&#1085;&#1072;"), std::string::npos);
    }
    // What was written loads back with the same fields and rows, the missing
    // phone still missing (not an empty text).
    TClientDataSet other("ClientDataSet1");
    DefineContactTable(other);
    other.LoadFromFile(dir.File(c.name));
    ASSERT_EQ(other.FieldDefs().Count(), 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(other.FieldDefs()[i].Name, table.FieldDefs()[i].Name);
      EXPECT_EQ(other.FieldDefs()[i].DataType, table.FieldDefs()[i].DataType);
      EXPECT_EQ(other.FieldDefs()[i].Size, table.FieldDefs()[i].Size);
      EXPECT_EQ(other.FieldDefs()[i].Attributes, table.FieldDefs()[i].Attributes);
    }
    std::vector<std::string> got;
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
  table.Insert();
  table.SaveToFile(dir.File("out2.xml"), 1);
  EXPECT_EQ(table.State(), S::dsBrowse);
  EXPECT_EQ(table.RecordCount(), 1);
  EXPECT_EQ(ReadBytes(dir.File("out.xml")), ReadBytes(dir.File("out2.xml")));
  table.LoadFromFile(dir.File("out.xml"));
  EXPECT_EQ(Rows(), std::vector<std::string>{"1|a|changed"});
}

TEST_F(FileOps, AFileThatCannotBeCreatedNamesItsFullPathAndLeavesEverythingAsItWas) {
  InDir in(dir.path());
  LoadContacts({{"a", "1"}});
  WriteBytes(dir.File("ro.xml"), "old");
  ::chmod(dir.File("ro.xml").c_str(), 0444);
  WriteBytes(dir.File("none.xml"), "old");
  ::chmod(dir.File("none.xml").c_str(), 0);
  fs::create_directory(dir.File("folder"));
  fs::create_directories(dir.File("elsewhere/inner"));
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
  const auto before = dir.Entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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
  mode_t old_mask = ::umask(022);
  table.SaveToFile(dir.File("new.xml"), 1);
  ::umask(old_mask);
  EXPECT_EQ(ModeOf(dir.File("new.xml")), 0644u);

  for (mode_t mode : {0600u, 0640u, 0604u, 0200u, 0777u}) {
    SCOPED_TRACE(mode);
    WriteBytes(dir.File("kept.xml"), "old");
    ::chmod(dir.File("kept.xml").c_str(), mode);
    table.SaveToFile(dir.File("kept.xml"), 1);
    EXPECT_EQ(ModeOf(dir.File("kept.xml")), mode);
    ::chmod(dir.File("kept.xml").c_str(), 0600);
    EXPECT_EQ(ReadBytes(dir.File("kept.xml")), ReadBytes(dir.File("new.xml")));
  }

  // A link (relative, through a second link) keeps being a link; its target gets the bytes.
  fs::create_directory(dir.File("data"));
  WriteBytes(dir.File("data/real.xml"), "old");
  fs::create_symlink("data/real.xml", dir.File("link1"));
  fs::create_symlink("link1", dir.File("link2"));
  table.SaveToFile(dir.File("link2"), 1);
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
  ASSERT_EQ(::chown(dir.File("theirs.xml").c_str(), 4321, 8765), 0);
  ::chmod(dir.File("theirs.xml").c_str(), 02660);
  table.SaveToFile(dir.File("theirs.xml"), 1);
  struct stat st;
  ASSERT_EQ(::stat(dir.File("theirs.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(st.st_mode & 07777, 02660u);  // the set-group bit survives the change of owner
  EXPECT_EQ(ReadBytes(dir.File("theirs.xml")).substr(0, 5), "<?xml");
}

// ---- Failures injected into the safe writer ----------------------------------------------

// State of the injected failures: which call fails and how.
struct Injected {
  int calls = 0;
  int fail_at = 1;  // 1-based call that fails
  int err = 0;
};
Injected g_inj;

bool Fails() { return ++g_inj.calls >= g_inj.fail_at; }

int FailOpen(const char* p, int f, mode_t m) {
  if (Fails()) {
    errno = g_inj.err;
    return -1;
  }
  return ::open(p, f, m);
}
ssize_t FailWrite(int fd, const void* b, size_t n) {
  if (Fails()) {
    errno = g_inj.err;
    return -1;
  }
  return ::write(fd, b, n);
}
// The disk fills part-way: the first write stores a few bytes, the next fails.
ssize_t ShortThenFull(int fd, const void* b, size_t n) {
  if (++g_inj.calls == 1) return ::write(fd, b, std::min<size_t>(n, 7));
  errno = ENOSPC;
  return -1;
}
ssize_t WritesNothing(int, const void*, size_t) {
  ++g_inj.calls;
  return 0;
}
ssize_t InterruptedOnce(int fd, const void* b, size_t n) {
  if (++g_inj.calls == 1) {
    errno = EINTR;
    return -1;
  }
  return ::write(fd, b, std::min<size_t>(n, 5));
}
int FailFsync(int fd) {
  if (Fails()) {
    errno = g_inj.err;
    return -1;
  }
  return ::fsync(fd);
}
int FailClose(int fd) {
  ::close(fd);
  if (Fails()) {
    errno = g_inj.err;
    return -1;
  }
  return 0;
}
int FailRename(const char* a, const char* b) {
  if (Fails()) {
    errno = g_inj.err;
    return -1;
  }
  return ::rename(a, b);
}
int FailFchmod(int fd, mode_t m) {
  if (Fails()) {
    errno = g_inj.err;
    return -1;
  }
  return ::fchmod(fd, m);
}

TEST_F(FileOps, AFailedSaveLeavesTheTargetIntactAndNoTemporaryFile) {
  struct Case {
    const char* what;
    std::function<void(safefile::SysCalls&)> inject;
    int err;  // the error reported; 0: the save succeeds
    bool existing_only = false;
    // The file is prepared before a pending record is posted: a failure there
    // leaves the record pending.
    bool before_post = false;
  } cases[] = {
      {"temporary file cannot be made", [](auto& s) { s.open = FailOpen; }, ENOSPC, false, true},
      {"permissions cannot be copied", [](auto& s) { s.fchmod = FailFchmod; }, EPERM, true, true},
      {"disk full at once", [](auto& s) { s.write = FailWrite; }, ENOSPC},
      {"disk full part-way", [](auto& s) { s.write = ShortThenFull; }, ENOSPC},
      {"I/O error on write", [](auto& s) { s.write = FailWrite; }, EIO},
      {"write stores nothing", [](auto& s) { s.write = WritesNothing; }, EIO},
      {"I/O error on flush", [](auto& s) { s.fsync = FailFsync; }, EIO},
      {"disk full on flush", [](auto& s) { s.fsync = FailFsync; }, ENOSPC},
      {"I/O error on close", [](auto& s) { s.close = FailClose; }, EIO},
      {"rename refused", [](auto& s) { s.rename = FailRename; }, EACCES},
      {"interrupted and short writes still finish", [](auto& s) { s.write = InterruptedOnce; }, 0},
  };
  LoadContacts({{"Ann", "1"}, {"Bob", "2"}});
  table.SaveToFile(dir.File("fresh.xml"), 1);
  const std::string fresh = ReadBytes(dir.File("fresh.xml"));
  fs::remove(dir.File("fresh.xml"));
  for (bool existing : {true, false}) {
    for (const Case& c : cases) {
      if (c.existing_only && !existing) continue;
      SCOPED_TRACE(std::string(c.what) + (existing ? ", existing target" : ", new target"));
      if (existing) {
        WriteBytes(dir.File("target.xml"), "the old contents");
        ::chmod(dir.File("target.xml").c_str(), 0640);
      }
      const auto before = dir.Entries();
      table.Edit();
      table.Fields()[2]->SetAsVariant(std::string("3"));
      g_inj = Injected{0, 1, c.err};
      c.inject(safefile::Sys());
      std::string err = Caught([&] { table.SaveToFile(dir.File("target.xml"), 1); });
      safefile::Sys() = safefile::RealSys();
      EXPECT_GT(g_inj.calls, 0);  // the failure was reached
      if (c.err == 0) {
        EXPECT_EQ(err, "");
        EXPECT_EQ(ReadBytes(dir.File("target.xml")).substr(0, 5), "<?xml");
      } else {
        EXPECT_EQ(err, CreateMsg(dir.File("target.xml"), c.err));
        EXPECT_EQ(dir.Entries(), before);  // no temporary file, no new empty target
        if (existing) {
          EXPECT_EQ(ReadBytes(dir.File("target.xml")), "the old contents");
          EXPECT_EQ(ModeOf(dir.File("target.xml")), 0640u);
        }
      }
      EXPECT_EQ(table.State(), c.before_post ? S::dsEdit : S::dsBrowse);
      EXPECT_EQ(table.Fields()[2]->AsString(), "3");
      table.Edit();
      table.Fields()[2]->SetAsVariant(std::string("1"));
      table.Post();
      fs::remove(dir.File("target.xml"));
    }
  }
  // With the real calls back the same save writes the same bytes as before.
  table.SaveToFile(dir.File("fresh.xml"), 1);
  EXPECT_EQ(ReadBytes(dir.File("fresh.xml")), fresh);
}

TEST_F(FileOps, AFailingPostAtSaveLeavesAnExistingTargetAndNoTemporaryFile) {
  Load(Packet(kContactFields, ContactRows({{"dup", "1"}}), "",
              R"(<index name="iName" unique="true"><key field="1" descending="false" caseinsensitive="false"/></index>)"));
  WriteBytes(dir.File("target.xml"), "old");
  table.Insert();
  table.Fields()[1]->SetAsVariant(std::string("dup"));
  const auto before = dir.Entries();
  std::string err = Caught([&] { table.SaveToFile(dir.File("target.xml"), 1); });
  EXPECT_EQ(err.rfind("EDBClient|", 0), 0u) << err;
  EXPECT_EQ(ReadBytes(dir.File("target.xml")), "old");
  EXPECT_EQ(dir.Entries(), before);
  EXPECT_EQ(table.State(), S::dsInsert);
  EXPECT_TRUE(table.Modified());
}

TEST_F(FileOps, ASaveRemovesTemporaryFilesLeftByDeadWritersOnly) {
  LoadContacts({{"Ann", "1"}});
  const std::string target = dir.File("target.xml");
  // A save in progress (its writer alive) and what a killed one left behind. The
  // live save began when there was no file yet: a save that holds the lease on the
  // file would make the next one refuse it as in use.
  safefile::Writer live;
  ASSERT_EQ(live.Begin(target), 0);
  ASSERT_EQ(live.Append("partial"), 0);
  WriteBytes(target, "old");
  const std::string live_name = fs::path(live.TempPath()).filename().string();
  const char* stale[] = {".target.xml.4242.0.0000beef.tmp", ".target.xml.1.17.abcdef01.tmp"};
  for (const char* name : stale) WriteBytes(dir.File(name), "left by a killed save");
  // Names that only look alike are somebody else's.
  const char* kept[] = {".target.xml.backup.tmp", ".target.xml.1.2.abc.tmp", "target.xml.1.2.0000abcd.tmp",
                        ".other.xml.1.2.0000abcd.tmp", ".target.xml.1.2.0000abcd.tmp~"};
  for (const char* name : kept) WriteBytes(dir.File(name), "keep");
  // A link named like a temporary file is not followed.
  WriteBytes(dir.File("elsewhere"), "keep");
  fs::create_symlink(dir.File("elsewhere"), dir.File(".target.xml.7.7.00000007.tmp"));

  table.SaveToFile(target, 1);

  for (const char* name : stale) EXPECT_FALSE(fs::exists(dir.File(name))) << name;
  for (const char* name : kept) EXPECT_EQ(ReadBytes(dir.File(name)), "keep") << name;
  EXPECT_EQ(ReadBytes(dir.File("elsewhere")), "keep");
  EXPECT_TRUE(fs::exists(live.TempPath())) << "a live writer's file was taken";
  // The live writer still finishes, replacing the target with its own bytes.
  ASSERT_EQ(live.Commit(), 0);
  EXPECT_EQ(ReadBytes(target), "partial");
  EXPECT_FALSE(fs::exists(dir.File(live_name)));
}

}  // namespace
}  // namespace tt
