// The real program in a real X server: each test starts its own Xvfb on a free
// display, starts the program there, drives it with xdotool as a person would
// (mouse clicks at the buttons' places, typing into the file dialog) and checks the
// files it writes.
#include "e2e/ProgramInXvfb.h"

namespace e2e {
namespace {

TEST_F(ProgramInXvfb, StartsAtItsPlaceAndEndsQuietlyWhenClosed) {
  StartProgram();
  auto [x, y, w, h] = Geometry(main_window);
  EXPECT_EQ(x, kLeft);
  EXPECT_EQ(y, kTop);
  // No window manager, so no frame: the client area has the outer size.
  EXPECT_EQ(w, 626);
  EXPECT_EQ(h, 230);
  // The program's icon, one 32 x 32 image.
  EXPECT_EQ(IconSizes(main_window), (std::vector<std::pair<long, long>>{{32, 32}}));
  CloseAndExpectExitZero();
  EXPECT_TRUE(fs::is_empty(root / "start"));
}

TEST_F(ProgramInXvfb, InsertRightAfterStartShowsAnErrorBoxAndWritesNothing) {
  StartProgram();
  ClickButton(kInsert);
  Window box = FindWindow(kTitle);
  ASSERT_NE(box, 0u) << "no error box captioned " << kTitle;
  EXPECT_FALSE(fs::exists(root / "start" / "test.xml"));
  TakesTheKeyboard(box);
  Xdotool({"key", "Return"});  // its one button: OK
  ASSERT_TRUE(WaitUntil([&] { return !IsShown(box); }, 5s));
  // The program goes on: the window takes the next click.
  ClickButton(kInsert);
  box = FindWindow(kTitle);
  ASSERT_NE(box, 0u) << "no second error box";
  TakesTheKeyboard(box);
  Xdotool({"key", "Return"});
  ASSERT_TRUE(WaitUntil([&] { return !IsShown(box); }, 5s));
  CloseAndExpectExitZero();
  EXPECT_TRUE(fs::is_empty(root / "start"));
}

TEST_F(ProgramInXvfb, TypicalUse) {
  const fs::path data = root / "data";
  WriteContacts(R"(<row c0="1" c1="Ann" c2="111"/><row c0="2" c1="Carl" c2="222"/>)");
  StartProgram();

  // Open a table file from another folder: that folder becomes the current one.
  ChooseFileThrough(kOpen, data / "contacts.xml");

  // Insert: the new record gets ID 3 and is filed by its name.
  ClickButton(kInsert);
  ExpectRows(data / "test.xml", {{"1", "Ann", "111"}, {"3", "best", "best"}, {"2", "Carl", "222"}});

  // Edit: the inserted record, still current, becomes "test2" and moves to its place.
  ClickButton(kEdit);
  ExpectRows(data / "test.xml",
             {{"1", "Ann", "111"}, {"2", "Carl", "222"}, {"3", "test2", "test2"}});

  // Make Ann current by a click on its row, then search: "test2" becomes current,
  // and the delete removes it (Ann would go if the search had not moved).
  const int row_y = kTop + 26;  // the first data row, under the title row
  ClickAt(kLeft + 150, row_y);
  ClickButton(kSearch);
  ClickButton(kDelete);
  ExpectRows(data / "test.xml", {{"1", "Ann", "111"}, {"2", "Carl", "222"}});

  // Save under a new name in the same folder.
  ChooseFileThrough(kSave, data / "saved.xml");
  ExpectRows(data / "saved.xml", {{"1", "Ann", "111"}, {"2", "Carl", "222"}});

  CloseAndExpectExitZero();
  EXPECT_TRUE(fs::is_empty(root / "start"));
  EXPECT_EQ(ReadRows(data / "contacts.xml")->size(), 2u);  // the opened file is untouched
}

TEST_F(ProgramInXvfb, EnterRightAfterStartOpensTheSaveDialog) {
  // No window manager hands out the focus, and the pointer is not over the window:
  // the window takes the keyboard because it asks to be activated.
  Xdotool({"mousemove", "--sync", "0", "0"});
  StartProgram();
  TakesTheKeyboard(main_window);
  Xdotool({"key", "Return"});
  Window dialog = FindOtherWindow(5s);
  ASSERT_NE(dialog, 0u) << "Enter at start opened nothing";
  EXPECT_EQ(TitleOf(dialog), "Save As");
  Dismiss(dialog);
  CloseAndExpectExitZero();
}

TEST_F(ProgramInXvfb, CommandLineArgumentsChangeNothing) {
  // Options Qt would otherwise take: another platform (the window would not show in
  // this X server), title, geometry, style, mirrored layout, resource name.
  StartProgram({"-platform", "offscreen", "-qwindowtitle", "Other", "-title", "Other", "-geometry",
                "300x200+0+0", "-style", "windows", "-reverse", "-name", "other", "extra.xml"});
  auto [x, y, w, h] = Geometry(main_window);
  EXPECT_EQ(x, kLeft);
  EXPECT_EQ(y, kTop);
  EXPECT_EQ(w, 626);
  EXPECT_EQ(h, 230);
  // The title still comes from the executable's name, and the buttons are in place.
  ClickButton(kInsert);
  Window box = FindWindow(kTitle);
  ASSERT_NE(box, 0u) << "no error box captioned " << kTitle;
  TakesTheKeyboard(box);
  Xdotool({"key", "Return"});
  ASSERT_TRUE(WaitUntil([&] { return !IsShown(box); }, 5s));
  CloseAndExpectExitZero();
  EXPECT_TRUE(fs::is_empty(root / "start"));
}

TEST_F(ProgramInXvfb, LeavesNoSettingsBehind) {
  // A home and a settings folder of its own; both dialogs are used and confirmed.
  const fs::path home = root / "home", config = root / "config";
  fs::create_directories(home);
  fs::create_directories(config);
  const fs::path data = root / "data";
  WriteContacts(R"(<row c0="1" c1="Ann" c2="111"/>)");
  StartProgram({}, {{"HOME", home.string()}, {"XDG_CONFIG_HOME", config.string()}});
  ChooseFileThrough(kOpen, data / "contacts.xml");
  ChooseFileThrough(kSave, data / "saved.xml");
  ExpectRows(data / "saved.xml", {{"1", "Ann", "111"}});
  // Opened again: a dialog that had read a history would not change that, but the
  // close that follows would write it once more.
  ClickButton(kOpen);
  Window dialog = FindOtherWindow();
  ASSERT_NE(dialog, 0u);
  Dismiss(dialog);
  CloseAndExpectExitZero();

  std::string left;
  for (const auto& e : fs::recursive_directory_iterator(config)) left += e.path().string() + "\n";
  EXPECT_TRUE(left.empty()) << "settings written:\n" << left;
  EXPECT_FALSE(fs::exists(home / ".config")) << "a settings folder was made in the home folder";
}

TEST_F(ProgramInXvfb, QtTextsInTheUsersLanguage) {
  if (!fs::exists(fs::path(QT_TRANSLATIONS_DIR) / "qtbase_ru.qm"))
    GTEST_SKIP() << "Qt's Russian translation is not installed in " << QT_TRANSLATIONS_DIR;
  // Any of the variables that name the language; the glibc locale need not exist.
  const EnvChanges cases[] = {
      {{"LANG", "ru_RU.UTF-8"}},
      {{"LC_ALL", "ru_RU.UTF-8"}},
      {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "ru"}},
  };
  for (const auto& env : cases) {
    SCOPED_TRACE(env.back().first + "=" + *env.back().second);
    StartProgram({}, env);
    ASSERT_NE(main_window, 0u);
    ClickButton(kSave);
    Window dialog = FindOtherWindow();
    ASSERT_NE(dialog, 0u) << "no save dialog";
    EXPECT_EQ(TitleOf(dialog), "Сохранить как");  // Qt's "Save As"
    Dismiss(dialog);
    // The program's own texts stay as they are.
    EXPECT_EQ(TitleOf(main_window), kCaption);
    CloseAndExpectExitZero();
  }
}

TEST_F(ProgramInXvfb, SpaceHeldOnInsertInsertsOnce) {
  const fs::path data = root / "data";
  WriteContacts(R"(<row c0="1" c1="Ann" c2="111"/>)");
  StartProgram();
  ChooseFileThrough(kOpen, data / "contacts.xml");
  Xdotool({"key", "Tab"});  // from "Открыть" to "Вставить"
  // Held until the X server has repeated it a few times, as releases and presses.
  // (Here Qt marks Xvfb's repeats; the ones it leaves unmarked are ButtonTest's
  // cases.) The window's key events are watched beside the program.
  XSelectInput(dpy, main_window, KeyPressMask);
  Xdotool({"keydown", "space"});
  int presses = 0;
  const bool repeated = WaitUntil([&] {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == KeyPress) ++presses;
    }
    return presses >= 4;
  });
  Xdotool({"keyup", "space"});
  XSelectInput(dpy, main_window, NoEventMask);
  ASSERT_TRUE(repeated) << "the key was not repeated; presses seen: " << presses;
  ExpectRows(data / "test.xml", {{"1", "Ann", "111"}, {"2", "best", "best"}});
  // Nothing more comes: the next command, which edits the inserted record, comes
  // after anything the held key would still do.
  ClickButton(kEdit);
  ExpectRows(data / "test.xml", {{"1", "Ann", "111"}, {"2", "test2", "test2"}});
  CloseAndExpectExitZero();
}

TEST_F(ProgramInXvfb, FileDialogsStayQtsUnderTheDesktopsTheme) {
  // The GTK theme offers GTK's dialogs (when its plugin is installed), which would
  // leave the chooser's settings and a recent-files list behind and open only
  // existing files. The dialogs stay Qt's: titled, and nothing written.
  const fs::path home = root / "home", config = root / "config";
  fs::create_directories(home);
  fs::create_directories(config);
  StartProgram({}, {{"QT_QPA_PLATFORMTHEME", "gtk3"}, {"HOME", home.string()},
                    {"XDG_CONFIG_HOME", config.string()}});
  for (Point button : {kSave, kOpen}) {
    ClickButton(button);
    Window dialog = FindOtherWindow(5s);
    ASSERT_NE(dialog, 0u) << "no file dialog";
    EXPECT_EQ(TitleOf(dialog), button.x == kSave.x ? "Save As" : "Open");
    Dismiss(dialog);
  }
  // Open dismissed leaves no table to show: the program says so.
  Window box = FindWindow(kTitle, 5s);
  ASSERT_NE(box, 0u) << "no error box captioned " << kTitle;
  Dismiss(box);
  ChooseFileThrough(kSave, root / "data" / "closed.xml");
  CloseAndExpectExitZero();
  EXPECT_FALSE(fs::exists(root / "data" / "closed.xml")) << "a closed table was written";
  // What GTK's chooser would write: its settings (the dconf database in the
  // settings folder) and the files chosen (recently-used.xbel). The theme itself
  // may leave dconf's cache and a bus address under the home folder, and an empty
  // gtk-3.0 folder in the settings folder.
  std::string left;
  for (const auto& e : fs::recursive_directory_iterator(config))
    if (!e.is_directory()) left += e.path().string() + "\n";
  for (const auto& e : fs::recursive_directory_iterator(home))
    if (e.path().filename() == "recently-used.xbel" || e.path().parent_path().filename() == ".config")
      left += e.path().string() + "\n";
  EXPECT_TRUE(left.empty()) << "written:\n" << left;
}

// A screen 1600 pixels wide, as a laptop's at twice the scale.
class ProgramOnAWideScreen : public ProgramInXvfb {
 protected:
  std::string ScreenSize() const override { return "1600x900x24"; }
};

TEST_F(ProgramOnAWideScreen, TheWholeWindowStaysOnTheScreenAtAnyScale) {
  const struct {
    const char* scale;
    int x, y, w, h;
  } cases[] = {
      // The stored place fits: kept.
      {"1", 210, 131, 626, 230},
      // Scaled, the stored place (420, 262) would put the right edge at 1672: the
      // window moves left just enough, and keeps its top.
      {"2", 1600 - 1252, 262, 1252, 460},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("QT_SCALE_FACTOR=") + c.scale);
    StartProgram({}, {{"QT_SCALE_FACTOR", c.scale}});
    ASSERT_NE(main_window, 0u);
    auto [x, y, w, h] = Geometry(main_window);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
    CloseAndExpectExitZero();
  }
}

TEST_F(ProgramInXvfb, TheKeyboardComesBackToTheWindowAfterEachFileDialog) {
  // No window manager: nothing but the program itself gives the keyboard back.
  const fs::path data = root / "data";
  WriteContacts(R"(<row c0="1" c1="Ann" c2="111"/>)");
  StartProgram();
  auto keyboard_back = [&] { return WaitUntil([&] { return KeyboardWindow() == main_window; }, 3s); };
  ASSERT_TRUE(keyboard_back()) << "the window does not have the keyboard at start";

  ChooseFileThrough(kOpen, data / "contacts.xml");  // confirmed
  EXPECT_TRUE(keyboard_back()) << "not after the open dialog was confirmed";
  // The keyboard works there: Enter on "Открыть", which has the focus, opens it again.
  Xdotool({"key", "Return"});
  Window dialog = FindOtherWindow(5s);
  ASSERT_NE(dialog, 0u) << "Enter after the open dialog reached no button";
  Dismiss(dialog);  // cancelled
  EXPECT_TRUE(keyboard_back()) << "not after the open dialog was cancelled";

  ChooseFileThrough(kSave, data / "saved.xml");
  ExpectRows(data / "saved.xml", {{"1", "Ann", "111"}});
  EXPECT_TRUE(keyboard_back()) << "not after the save dialog was confirmed";
  Xdotool({"key", "Return"});  // "Сохранить" has the focus now
  dialog = FindOtherWindow(5s);
  ASSERT_NE(dialog, 0u) << "Enter after the save dialog reached no button";
  Dismiss(dialog);
  EXPECT_TRUE(keyboard_back()) << "not after the save dialog was cancelled";
  CloseAndExpectExitZero();
}

}  // namespace
}  // namespace e2e
