// The sample table shipped in examples/: it opens in the window as it is, holds
// exactly what the program itself writes, and the commands work on it.
#include "AppFixture.h"

namespace apptest {
namespace {

const fs::path kExample = fs::path(EXAMPLES_DIR) / "contacts.xml";

std::string Bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ExampleTable : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(fs::exists(kExample)) << kExample;
    // A copy, so the commands write beside it and not into the source tree.
    copy = root / "data" / "contacts.xml";
    fs::copy_file(kExample, copy);
  }
  fs::path copy;
};

TEST_F(ExampleTable, OpensWithItsContactsInNameOrder) {
  OpenThroughDialog(copy);
  EXPECT_TRUE(ErrorTexts().empty()) << ErrorTexts().front();
  const std::vector<Row> rows{
      {"Brown Alice", "+1 212 555 0147"},  {"Müller Eva", "+49 30 901820"},
      {"Smith John", "+44 20 7946 0018"},  {"Иванова Анна", "+7 495 123-45-67"},
      {"Петров Борис", "+7 812 555-01-02"}, {"Сидоров Пётр", "+7 383 222-33-44"},
  };
  EXPECT_EQ(TableRows(), rows);
}

TEST_F(ExampleTable, IsWhatTheProgramWrites) {
  // Saved again unchanged, the table gives the same bytes: the sample is in the
  // program's own form, field layout, index and next ID included.
  OpenThroughDialog(copy);
  const fs::path saved = root / "data" / "saved.xml";
  modal->file_answers.push_back(saved.string());
  Click(form->Button1);
  ASSERT_TRUE(ErrorTexts().empty()) << ErrorTexts().front();
  EXPECT_EQ(Bytes(saved), Bytes(kExample));
}

TEST_F(ExampleTable, InsertGivesTheNextIdAndWritesTestXmlBesideIt) {
  OpenThroughDialog(copy);
  Click(form->Button3);
  ASSERT_TRUE(ErrorTexts().empty()) << ErrorTexts().front();
  EXPECT_EQ(form->ClientDataSet1->FieldByName("ID")->AsString(), "7");
  EXPECT_EQ(FileRows(root / "data" / "test.xml").size(), 7u);
  EXPECT_EQ(Bytes(copy), Bytes(kExample));  // the opened file is not written
}

}  // namespace
}  // namespace apptest
