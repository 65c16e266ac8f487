// The open and save dialogs: their FileName and the current directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/ScriptedUiTest.h"
#include "ui/Application.h"
#include "ui/Dialogs.h"

namespace fs = std::filesystem;

namespace {

class FileDialogs : public ScriptedUiTest {
 protected:
  void SetUp() override {
    ScriptedUiTest::SetUp();
    MakeRoot("dialogs", {"a", "b"});
  }
};

TEST_F(FileDialogs, EachDialogKeepsItsOwnFileName) {
  TOpenDialog open;
  TSaveDialog save;
  const std::string in_a = (root / "a" / "table.xml").string();
  const std::string in_b = (root / "b" / "copy").string();

  modal->file_answers = {in_a, in_b, std::nullopt, std::nullopt};
  EXPECT_TRUE(open.Execute());
  EXPECT_TRUE(save.Execute());
  EXPECT_FALSE(open.Execute());  // cancelled: FileName stays
  EXPECT_FALSE(save.Execute());

  EXPECT_EQ(open.FileName(), in_a);
  EXPECT_EQ(save.FileName(), in_b);  // typed without an extension: used as typed
  ASSERT_EQ(modal->shown.size(), 4u);
  // Each dialog's name box holds what was last confirmed in that same dialog.
  EXPECT_EQ(modal->shown[0].kind, "open");
  EXPECT_EQ(modal->shown[0].text, "");
  EXPECT_EQ(modal->shown[1].kind, "save");
  EXPECT_EQ(modal->shown[1].text, "");
  EXPECT_EQ(modal->shown[2].text, in_a);
  EXPECT_EQ(modal->shown[3].text, in_b);
}

TEST_F(FileDialogs, ConfirmedFileMakesItsFolderCurrent) {
  TOpenDialog open;
  TSaveDialog save;
  modal->file_answers = {(root / "a" / "missing.xml").string(), std::nullopt,
                         (root / "b" / "x.xml").string()};
  ASSERT_TRUE(open.Execute());  // the file need not exist
  EXPECT_EQ(fs::current_path(), root / "a");
  ASSERT_FALSE(save.Execute());  // a cancel changes nothing
  EXPECT_EQ(fs::current_path(), root / "a");
  ASSERT_TRUE(save.Execute());
  EXPECT_EQ(fs::current_path(), root / "b");
}

TEST_F(FileDialogs, NameInAMissingFolderLeavesTheCurrentDirectory) {
  TSaveDialog save;
  fs::current_path(root / "a");
  const std::string name = (root / "nowhere" / "x.xml").string();
  modal->file_answers = {name};
  ASSERT_TRUE(save.Execute());
  EXPECT_EQ(save.FileName(), name);
  EXPECT_EQ(fs::current_path(), root / "a");
}

}  // namespace
