// The row scanner on its own: a rows element's bytes in, rows or one exact
// refusal (with its byte offset) out, whether or not the quick pass found where
// the section ends.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/store/StoreImpl.h"
#include "engine/xml/XmlRows.h"

namespace {

using engine::FieldDesc;
using engine::FieldType;
using engine::RowsSection;
using engine::Status;
using engine::StoreImpl;
using engine::Value;

// ID int32 (auto-increment), Name and Phone strings of 5 characters.
std::unique_ptr<StoreImpl> ContactStore(const engine::StoreOptions& options = {}) {
  auto store = std::make_unique<StoreImpl>(options);
  std::vector<FieldDesc> fields{{"ID", FieldType::kInt32, 0, engine::kReadOnly | engine::kAutoInc},
                                {"Name", FieldType::kString, 5, 0},
                                {"Phone", FieldType::kString, 5, 0}};
  EXPECT_TRUE(store->Init(std::move(fields), {}, {}, false, 0).ok());
  return store;
}

// Rows as "ID|Name|Phone", "null" for a missing value, texts in quotes.
std::vector<std::string> Dump(const StoreImpl& s) {
  std::vector<std::string> rows;
  for (size_t r = 0; r < s.RecordCount(); ++r) {
    std::string line;
    for (int f = 0; f < 3; ++f) {
      Value v = s.Get(r, f);
      if (f) line += "|";
      if (engine::IsNull(v)) line += "null";
      else if (auto* i = std::get_if<int64_t>(&v)) line += std::to_string(*i);
      else line += "'" + std::get<std::string>(v) + "'";
    }
    rows.push_back(line);
  }
  return rows;
}

// "<rows>" + content + "</rows>": the content starts at byte 6.
constexpr size_t kContent = 6;

struct Scan {
  Status status;
  std::vector<std::string> rows;
};

// Scans "<rows>" + content + "</rows>" + tail, with the section's end given (as
// the quick pass gives it) or left to the scanner.
Scan ScanOf(const std::string& content, bool close_known, const std::string& tail = "") {
  const std::string doc = "<rows>" + content + "</rows>" + tail;
  RowsSection sec;
  sec.open = 0;
  sec.content = kContent;
  sec.close = close_known ? kContent + content.size() : RowsSection::kUnknown;
  auto store = ContactStore();
  Scan scan{engine::ScanRows(doc, sec, store.get()), {}};
  store->SwitchIndex("");
  scan.rows = Dump(*store);
  return scan;
}

TEST(XmlRows, WellFormedRowsAreReadInOrder) {
  struct Case {
    const char* what;
    std::string content;
    std::vector<std::string> rows;
  } cases[] = {
      {"no rows", "", {}},
      {"whitespace only", "\n\t \r\n", {}},
      {"every cell", R"(<row c0="1" c1="Ann" c2="555"/>)", {"1|'Ann'|'555'"}},
      {"attributes in any order", R"(<row c2="555" c0="2" c1="Bob"/>)", {"2|'Bob'|'555'"}},
      {"missing cells are null", R"(<row c0="3"/><row/>)", {"3|null|null", "null|null|null"}},
      {"an empty text is not null", R"(<row c1=""/>)", {"null|''|null"}},
      {"single quotes, blanks around '=', an end tag", "<row c0='4' c1 = \"a&amp;b\" \n></row >",
       {"4|'a&b'|null"}},
      {"comments and processing instructions between rows",
       "\n<!-- one --><?pi data?>\n<row c0=\"5\"/>\t<!-- </rows> --><row c0=\"6\">\n<!-- in --><?pi?>\n</row>",
       {"5|null|null", "6|null|null"}},
      {"references", R"(<row c1="&#1046;&#x41;&lt;&quot;" c2="&apos;&gt;"/>)", {"null|'ЖA<\"'|''>'"}},
      {"whitespace in a value becomes a blank", "<row c1=\"a\tb\r\nc\"/>", {"null|'a b c'|null"}},
      {"an unknown entity stays as written", R"(<row c1="&x;"/>)", {"null|'&x;'|null"}},
      {"the size counts characters, not bytes", R"(<row c1="Жжжжж" c2="12345"/>)", {"null|'Жжжжж'|'12345'"}},
  };
  for (const Case& c : cases) {
    for (bool close_known : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (close_known ? ", end given" : ", end found by the scan"));
      Scan scan = ScanOf(c.content, close_known);
      ASSERT_TRUE(scan.status.ok()) << scan.status.message();
      EXPECT_EQ(scan.rows, c.rows);
    }
  }
}

TEST(XmlRows, FaultsAreRefusedWithTheirRowOrByte) {
  struct Case {
    const char* what;
    std::string content;
    const char* text;  // the whole message
  } cases[] = {
      // The content of a row.
      {"unknown cell", R"(<row c3="x"/>)", "row 1: unknown attribute 'c3'"},
      {"another attribute", R"(<row c0="1" id="x"/>)", "row 1: unknown attribute 'id'"},
      {"cell with a leading zero", R"(<row c01="x"/>)", "row 1: unknown attribute 'c01'"},
      {"repeated cell", R"(<row c1="a" c1="b"/>)", "row 1: attribute 'c1' is given twice"},
      {"text too long for its field", R"(<row c1="abcdef"/>)",
       "row 1: value of field 'Name' is longer than 5 characters"},
      {"text too long to be read", "<row c1=\"" + std::string(21, 'x') + "\"/>",
       "row 1: value of field 'Name' is longer than 5 characters"},
      {"zero character by reference", R"(<row c1="a&#0;b"/>)", "row 1: value of field 'Name' holds a zero character"},
      {"not an integer", R"(<row c0="1"/><row c0="x"/>)", "row 2: 'x' is not a valid int32 for field 'ID'"},
      {"invalid UTF-8", "<row c2=\"\xC3\x28\"/>", "row 1: the value of field 'Phone' is not valid UTF-8"},
      {"element in a row", R"(<row c1="a"><x/></row>)", "row 1: unexpected element"},
      {"text in a row", "<row>words</row>", "row 1: unexpected text"},
      // Between rows.
      {"another element", R"(<line c1="a"/>)", "rows: unexpected element <line>"},
      {"text between rows", "<row/>words", "rows: unexpected text at byte 12"},
      // The bytes.
      {"reference above U+10FFFF", R"(<row c1="&#1114112;"/>)",
       "not a valid XML packet: character reference to no character at byte 15"},
      {"reference to a surrogate", R"(<row c2="&#xDFFF;"/>)",
       "not a valid XML packet: character reference to no character at byte 15"},
      {"'<' in a value", R"(<row c1="a<b"/>)", "not a valid XML packet: malformed attribute at byte 15"},
      {"'<!--' in a value", R"(<row c1="<!--"/>)", "not a valid XML packet: malformed attribute at byte 15"},
      {"attributes run together", R"(<row c0="1"c1="a"/>)", "not a valid XML packet: malformed attribute at byte 17"},
      {"no quotes", "<row c1=a/>", "not a valid XML packet: malformed attribute at byte 14"},
      {"no value", "<row c1/>", "not a valid XML packet: malformed attribute at byte 13"},
      {"unterminated value", R"(<row c1="a/>)", "not a valid XML packet: malformed attribute at byte 14"},
      {"unterminated start tag", R"(<row c1="a")", "not a valid XML packet: malformed attribute at byte 17"},
      {"no name", "< row/>", "not a valid XML packet: malformed start tag at byte 6"},
      {"'/' without '>'", "<row/ >", "not a valid XML packet: malformed start tag at byte 10"},
      {"end tag of another element", R"(<row c1="a"></rowx>)", "not a valid XML packet: malformed end tag at byte 18"},
      {"end tag of the section inside a row", "<row></rows>", "not a valid XML packet: malformed end tag at byte 11"},
      {"end tag of another element between rows", "<row/></row>",
       "not a valid XML packet: end tag does not match its start tag at byte 12"},
  };
  for (const Case& c : cases) {
    for (bool close_known : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (close_known ? ", end given" : ", end found by the scan"));
      Scan scan = ScanOf(c.content, close_known);
      EXPECT_EQ(scan.status.code(), Status::Code::kBadPacket);
      EXPECT_EQ(scan.status.message(), c.text);
    }
  }
}

TEST(XmlRows, TheSectionMustEndWhereItsEndTagIs) {
  constexpr size_t kUnknown = RowsSection::kUnknown;
  struct Case {
    const char* what;
    std::string doc;
    size_t close;  // as the quick pass would give it
    const char* text;
  } cases[] = {
      // A comment or processing instruction that is never closed takes the end
      // tag with it.
      {"unterminated comment", "<rows><row/><!-- </rows>", 17,
       "not a valid XML packet: the end tag </rows> is missing at byte 24"},
      {"unterminated processing instruction", "<rows><row/><?pi </rows>", kUnknown,
       "not a valid XML packet: the end tag </rows> is missing at byte 24"},
      {"no end tag", "<rows><row/>", kUnknown, "not a valid XML packet: the end tag </rows> is missing at byte 12"},
      {"unterminated row", "<rows><row>", kUnknown, "not a valid XML packet: the end tag </row> is missing at byte 10"},
      // The quick pass put the end further on than the scan finds it.
      {"end tag before the given end", "<rows></rows><row/></rows>", 19,
       "not a valid XML packet: malformed end tag at byte 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RowsSection sec;
    sec.content = kContent;
    sec.close = c.close;
    auto store = ContactStore();
    Status st = engine::ScanRows(c.doc, sec, store.get());
    EXPECT_EQ(st.code(), Status::Code::kBadPacket);
    EXPECT_EQ(st.message(), c.text);
  }
  // Without a given end the first end tag ends the scan; what follows is not read.
  Scan scan = ScanOf(R"(<row c0="1"/>)", false, "<row c0=\"2\"/></rows>");
  ASSERT_TRUE(scan.status.ok()) << scan.status.message();
  EXPECT_EQ(scan.rows, std::vector<std::string>{"1|null|null"});
}

// Where two cores may be used, a load reads the rows in two parts side by side,
// split at a row near the middle. Whatever the rows hold, the outcome must be the
// one scan's: the same rows in the same order (numbered on from the first part's,
// which the packet order shows), the same auto-increment counter, the same
// refusal with the same row number or byte. The pieces put comments that hold a
// row, faults and rows that cross the middle at or near the split.
TEST(XmlRows, TwoPartsReadWhatOneScanReads) {
  const std::vector<std::string> pieces = {
      R"(<row c0="1" c1="Ann" c2="555"/>)",
      R"(<row c1="Жжж"/>)",
      R"(<row c0="70"/>)",
      "<row c1='a'>\n</row>",
      "\n  ",
      "<!-- <row c0=\"9\"/> -->",
      "<?pi <row c0=\"8\"/>?>",
      "<![CDATA[ ]]>",
      "<!--<row c0=\"7\"/><!-- -->",       // read from the inner row on, it is a row and a comment
      R"(<row c1="abcdef"/>)",            // too long: refused with its row number
      R"(<row c0="x"/>)",                 // not a number
      "<row c1=\"\xC3\x28\"/>",           // not UTF-8
      "words",                            // text between rows
      R"(<row c1="a<b"/>)",               // a '<' in a value
      "<row c3=\"1\"/>",                  // unknown cell
  };
  constexpr size_t kGood = 9;  // the first nine pieces are well-formed
  std::mt19937 rng(11);
  size_t parted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string content;
    const size_t count = 2 + rng() % 14;
    const bool good = round % 3 != 0;
    for (size_t k = 0; k < count; ++k) content += pieces[rng() % (good ? kGood : pieces.size())];
    SCOPED_TRACE(content);
    // In two parts on two threads (whatever the machine's cores), or where no
    // thread starts; or in one part.
    auto scan = [&](size_t from, bool threads_fail = false) {
      engine::StoreOptions options;
      options.parallel_scan_from = from;
      options.cores = 2;
      options.threads_start = !threads_fail;
      const std::string doc = "<rows>" + content + "</rows>";
      RowsSection sec;
      sec.content = kContent;
      sec.close = kContent + content.size();
      auto store = ContactStore(options);
      Scan out{engine::ScanRows(doc, sec, store.get()), {}};
      if (out.status.ok()) {
        // A row inserted now shows the auto-increment counter.
        size_t pos;
        EXPECT_TRUE(store->Insert({Value(), std::string("new"), Value()}, &pos).ok());
        EXPECT_TRUE(store->SwitchIndex("").ok());  // the packet order, by the rows' numbers
        out.rows = Dump(*store);
      }
      return out;
    };
    const Scan one = scan(size_t{1} << 40);
    const Scan two = scan(2);
    ASSERT_EQ(two.status.code(), one.status.code()) << two.status.message();
    ASSERT_EQ(two.status.message(), one.status.message());
    ASSERT_EQ(two.rows, one.rows);
    if (round % 10 == 0) {  // where no thread starts, one part after all
      const Scan alone = scan(2, true);
      ASSERT_EQ(alone.status.message(), one.status.message());
      ASSERT_EQ(alone.rows, one.rows);
    }
    parted += content.find("<row", content.size() / 2) != std::string::npos;
  }
  EXPECT_GT(parted, 1000u);  // the split had a row to split at in most documents
}

// A load stopped while both parts are read ends as a stopped load: cancelled,
// the second part's thread stopped and joined.
TEST(XmlRows, TwoPartsStopWhenTheLoadIsCancelled) {
  struct Stop : engine::Progress {
    void Step(uint64_t, uint64_t) noexcept override {}
    bool Cancelled() noexcept override { return ++asked >= cancel_at; }
    int asked = 0;
    int cancel_at;
  };
  engine::StoreOptions two_parts;
  two_parts.parallel_scan_from = 2;
  two_parts.cores = 2;
  std::string content;
  for (int r = 0; r < 20000; ++r) content += R"(<row c0="1" c1="Ann" c2="555"/>)";
  const std::string doc = "<rows>" + content + "</rows>";
  RowsSection sec;
  sec.content = kContent;
  sec.close = kContent + content.size();
  for (int cancel_at : {1, 5, 50}) {
    SCOPED_TRACE(cancel_at);
    Stop stop;
    stop.cancel_at = cancel_at;
    engine::ProgressMeter meter(&stop, doc.size(), 64);
    auto store = ContactStore(two_parts);
    EXPECT_EQ(engine::ScanRows(doc, sec, store.get(), &meter).code(), Status::Code::kCancelled);
  }
}

}  // namespace
