// The real program in a real X server: each test starts its own Xvfb on a free
// display, starts the program there, drives it with xdotool as a person would
// (mouse clicks at the buttons' places, typing into the file dialog) and checks the
// files it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/Processes.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include "e2e/XWindows.h"

#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace e2e;

// A table file of the program's layout: everything before its rows.
constexpr const char* kContactHead =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<tablepacket version="1" readonly="false"><fields>)"
    R"(<field name="ID" type="int32" attrs="readonly autoinc"/>)"
    R"(<field name="Name" type="string" size="20"/>)"
    R"(<field name="Phone" type="string" size="20"/></fields>)";

const char* const kCaption = "Работа с файловыми базами данных";
// The error box's caption: the title taken from the executable's name.
const char* const kTitle = "contacts";
// The window's place, and the centres of the buttons in its client area.
constexpr int kLeft = 210, kTop = 131;
struct Point {
  int x, y;
};
constexpr Point kSave{8 + 37, 172}, kOpen{88 + 37, 172}, kInsert{168 + 37, 172},
    kEdit{248 + 44, 172}, kDelete{344 + 37, 172}, kSearch{424 + 37, 172};

void Xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> all{"xdotool"};
  all.insert(all.end(), args.begin(), args.end());
  pid_t pid = Spawn(all);
  auto code = WaitExit(pid, 10s);
  if (!code) {
    kill(pid, SIGKILL);
    WaitExit(pid, 5s);
  }
  ASSERT_EQ(code, 0) << "xdotool " << args.front();
}

// Rows of a table file: ID, Name, Phone, in the file's order; nullopt when the file
// is missing or unreadable.
using Rows = std::vector<std::tuple<std::string, std::string, std::string>>;
std::optional<Rows> ReadRows(const fs::path& file) {
  pugi::xml_document doc;
  if (!doc.load_file(file.c_str())) return std::nullopt;
  Rows rows;
  for (auto row : doc.child("tablepacket").child("rows").children("row"))
    rows.emplace_back(row.attribute("c0").value(), row.attribute("c1").value(),
                      row.attribute("c2").value());
  return rows;
}

class ProgramInXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("e2e-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "start");
    fs::create_directories(root / "data");

    display_name = StartXvfb(ScreenSize(), xvfb);
    ASSERT_FALSE(display_name.empty()) << "Xvfb did not start";
    setenv("DISPLAY", display_name.c_str(), 1);
    unsetenv("QT_QPA_PLATFORM");
    dpy = XOpenDisplay(display_name.c_str());
    ASSERT_NE(dpy, nullptr);
    // Windows come and go while they are looked at (popups, dialogs): a request on
    // one that has just gone fails, and only that request.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }

  // The X server's screen: width x height x depth.
  virtual std::string ScreenSize() const { return "1024x768x24"; }

  void TearDown() override {
    if (app > 0 && !exited) {
      kill(app, SIGKILL);
      WaitExit(app, 5s);
    }
    if (dpy) XCloseDisplay(dpy);
    if (xvfb > 0) {
      kill(xvfb, SIGTERM);
      WaitExit(xvfb, 5s);
    }
    fs::remove_all(root);
  }

  // Starts the program in the folder "start", in the C locale unless `env` says
  // otherwise, with `args` after its name.
  void StartProgram(const std::vector<std::string>& args = {}, const EnvChanges& env = {}) {
    EnvChanges all{{"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt},
                   {"LC_MESSAGES", std::nullopt}, {"LANG", std::nullopt}};
    all.insert(all.end(), env.begin(), env.end());
    std::vector<std::string> argv = ProgramCommand();
    argv.insert(argv.end(), args.begin(), args.end());
    exited = false;
    app = Spawn(argv, all, -1, root / "program-errors.txt", root / "start");
    const char* wait = std::getenv("CONTACTS_E2E_START_SECONDS");
    main_window = FindWindow(kCaption, wait ? std::chrono::seconds(std::atoi(wait)) : 10s);
    ASSERT_NE(main_window, 0u) << "the main window did not appear";
    // Mapped is not yet drawn: tests that compare the screen with the window as it
    // first looks wait until its picture holds still (two looks 50 ms apart agree,
    // and it is not the bare black screen).
    std::vector<unsigned long> before;
    WaitUntil(
        [&] {
          std::vector<unsigned long> now = Grab(0, 0, 626, 230);
          const bool drawn = std::any_of(now.begin(), now.end(), [](unsigned long p) { return p != 0; });
          const bool still = drawn && now == before;
          before = std::move(now);
          return still;
        },
        5s);
  }

  // The program these tests start: the build beside them, or the command in
  // CONTACTS_E2E_PROGRAM, words split at spaces (the installed program, or the
  // command that builds and starts a release build, which then needs
  // CONTACTS_E2E_START_SECONDS to build).
  static std::vector<std::string> ProgramCommand() {
    const char* command = std::getenv("CONTACTS_E2E_PROGRAM");
    if (!command || !*command) return {CONTACTS_BIN};
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
  }

  std::string TitleOf(Window w) { return e2e::TitleOf(dpy, w); }

  // The shown top-level windows (no window manager: children of the root).
  std::vector<Window> TopLevels() {
    std::vector<Window> out;
    Window root_w, parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root_w, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable)
          out.push_back(children[i]);
      }
      XFree(children);
    }
    return out;
  }

  Window FindWindow(const std::string& title, std::chrono::milliseconds timeout = 10s) {
    Window found = 0;
    WaitUntil(
        [&] {
          for (Window w : TopLevels())
            if (TitleOf(w) == title) found = w;
          return found != 0;
        },
        timeout);
    return found;
  }

  // A shown window other than the main one (a dialog or a message box).
  Window FindOtherWindow(std::chrono::milliseconds timeout = 10s) {
    Window found = 0;
    WaitUntil(
        [&] {
          for (Window w : TopLevels())
            if (w != main_window && !TitleOf(w).empty()) found = w;
          return found != 0;
        },
        timeout);
    return found;
  }

  // Waits until a window shown has the keyboard: keys sent before would reach the
  // window below it.
  void TakesTheKeyboard(Window w) {
    ASSERT_TRUE(WaitUntil([&] { return KeyboardWindow() == w; })) << "\"" << TitleOf(w) << "\" has no keyboard";
  }

  // Closes a dialog with Escape and waits until it has gone.
  void Dismiss(Window dialog) {
    TakesTheKeyboard(dialog);
    Xdotool({"key", "Escape"});
    ASSERT_TRUE(WaitUntil([&] { return !IsShown(dialog); }, 5s)) << "the dialog did not close";
  }

  bool IsShown(Window w) {
    for (Window t : TopLevels())
      if (t == w) return true;
    return false;
  }

  Rect Geometry(Window w) { return e2e::Geometry(dpy, w); }

  // The sizes of the images in a window's icon (_NET_WM_ICON: width, height, pixels...).
  std::vector<std::pair<long, long>> IconSizes(Window w) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::vector<std::pair<long, long>> sizes;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_ICON", False), 0, 1 << 20, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data) {
      const long* v = reinterpret_cast<const long*>(data);
      for (unsigned long i = 0; i + 2 <= count;) {
        sizes.emplace_back(v[i], v[i + 1]);
        i += 2 + static_cast<unsigned long>(v[i] * v[i + 1]);
      }
      XFree(data);
    }
    return sizes;
  }

  // Moves the pointer to a place on the screen. (mousemove --sync waits for a
  // motion, so it is left out when the pointer is there already.)
  void MovePointerTo(int x, int y) {
    Window root_w, child;
    int px = -1, py = -1, wx, wy;
    unsigned mask;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root_w, &child, &px, &py, &wx, &wy, &mask);
    if (x != px || y != py) Xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
  }
  // A left click at a place on the screen.
  void ClickAt(int x, int y) {
    MovePointerTo(x, y);
    Xdotool({"click", "1"});
  }
  void ClickButton(Point p) { ClickAt(kLeft + p.x, kTop + p.y); }

  // Types a full path into the file dialog that `button` opens and presses Enter.
  void ChooseFileThrough(Point button, const fs::path& file) {
    ClickButton(button);
    Window dialog = FindOtherWindow();
    ASSERT_NE(dialog, 0u) << "no file dialog";
    ASSERT_NE(TitleOf(dialog), kTitle) << "an error box where the file dialog should be";
    TakesTheKeyboard(dialog);
    Xdotool({"type", "--delay", "5", file.string()});
    ASSERT_TRUE(Confirm(dialog)) << "the file dialog did not accept the typed path";
  }

  // Presses Enter in a file dialog until it takes the typed path, and tells when the
  // dialog was seen gone (looked at every millisecond). A completion list that popped
  // up while typing may take an Enter of its own. Another Enter goes only when the
  // dialog stays for a while after such a list closed, or after a long wait: one
  // pressed while a slow dialog is still closing would reach the window and start a
  // command there.
  std::optional<std::chrono::steady_clock::time_point> Confirm(Window dialog) {
    for (int i = 0; i < 3; ++i) {
      Xdotool({"key", "Return"});
      auto give_up = std::chrono::steady_clock::now() + 10s;
      bool listed = false, list_closed = false;
      while (std::chrono::steady_clock::now() < give_up) {
        const std::vector<Window> shown = TopLevels();
        if (std::find(shown.begin(), shown.end(), dialog) == shown.end()) return std::chrono::steady_clock::now();
        const bool list = std::any_of(shown.begin(), shown.end(),
                                      [&](Window w) { return w != dialog && w != main_window; });
        if (list) {
          listed = true;
        } else if (listed && !list_closed) {
          // The list closed: by this Enter alone, or as the dialog took it too.
          list_closed = true;
          give_up = std::min(give_up, std::chrono::steady_clock::now() + 3s);
        }
        std::this_thread::sleep_for(1ms);
      }
    }
    return std::nullopt;
  }

  // Waits until `file` holds exactly `rows`.
  void ExpectRows(const fs::path& file, const Rows& rows) {
    std::optional<Rows> got;
    WaitUntil([&] { return (got = ReadRows(file)) && *got == rows; }, 5s);
    ASSERT_TRUE(got.has_value()) << file << " was not written";
    EXPECT_EQ(*got, rows) << file;
  }

  void CloseAndExpectExitZero() {
    AskToClose(dpy, main_window);
    auto code = WaitExit(app, 10s);
    exited = code.has_value();
    if (!code) {
      std::string shown;
      for (Window w : TopLevels()) shown += " \"" + TitleOf(w) + "\"";
      FAIL() << "the program did not end; shown:" << shown;
    }
    std::ifstream errors(root / "program-errors.txt");
    EXPECT_EQ(*code, 0) << "its error output:\n" << std::string(std::istreambuf_iterator<char>(errors), {});
  }

  // The pixels of a rectangle of the window's client area as the screen shows it.
  std::vector<unsigned long> Grab(int x, int y, int w, int h) {
    std::vector<unsigned long> pixels;
    XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), kLeft + x, kTop + y, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!image) return pixels;
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) pixels.push_back(XGetPixel(image, i, j));
    XDestroyImage(image);
    return pixels;
  }

  // The top-level window that has the keyboard (X's input focus or the top-level
  // window holding it); 0 for none or the root.
  Window KeyboardWindow() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(dpy, &w, &revert);
    const Window root_w = DefaultRootWindow(dpy);
    if (w == PointerRoot || w == root_w) return 0;
    while (w) {
      Window r, parent, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, w, &r, &parent, &children, &n)) return 0;
      if (children) XFree(children);
      if (parent == root_w) return w;
      w = parent;
    }
    return 0;
  }

  // The environment that makes the program read `file` slowly (pace_reads.c, a
  // library preloaded into it): while `hold` exists the reading goes on, a byte at
  // a time; once it is gone, the rest comes within moments. After any library
  // already preloaded (a sanitizer's runtime comes first).
  static EnvChanges PacedReads(const fs::path& file, const fs::path& hold) {
    std::string preload = PACE_READS_LIB;
    if (const char* before = std::getenv("LD_PRELOAD"); before && *before) preload = std::string(before) + ":" + preload;
    std::string asan = "verify_asan_link_order=0";
    if (const char* before = std::getenv("ASAN_OPTIONS"); before && *before) asan = std::string(before) + ":" + asan;
    return {{"LD_PRELOAD", preload},
            {"ASAN_OPTIONS", asan},
            {"PACE_READS_FILE", file.string()},
            {"PACE_READS_HOLD", hold.string()},
            {"PACE_READS_MS", "5"}};
  }
  // A file whose being holds the paced reads (PacedReads); remove it to let them go.
  fs::path HoldReads() {
    const fs::path hold = root / "hold-reads";
    std::ofstream{hold};
    return hold;
  }

  // "data/contacts.xml": a table file of the program's layout with these rows.
  void WriteContacts(const std::string& rows) {
    std::ofstream(root / "data" / "contacts.xml") << kContactHead << "<rows>" << rows << "</rows></tablepacket>";
  }

  // The pointer's shape as the X server shows it now: the serial number of its
  // cursor, which stays for as long as the shape does.
  unsigned long PointerSerial() {
    XFixesCursorImage* image = XFixesGetCursorImage(dpy);
    if (!image) return 0;
    const unsigned long serial = image->cursor_serial;
    XFree(image);
    return serial;
  }
  // The pointer's shape over the window, not busy: the pointer is moved over
  // "Открыть" first.
  unsigned long NormalPointer() {
    MovePointerTo(kLeft + kOpen.x, kTop + kOpen.y);
    unsigned long serial = 0;
    WaitUntil([&] {
      const unsigned long before = serial;
      serial = PointerSerial();
      return serial != 0 && serial == before;
    });
    return serial;
  }

  fs::path root;
  pid_t xvfb = -1, app = -1;
  bool exited = false;
  std::string display_name;
  Display* dpy = nullptr;
  Window main_window = 0;
};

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

// A table file of `rows` contacts, names out of order (the open has to sort).
void WriteBigTable(const fs::path& file, int rows) {
  std::ofstream out(file, std::ios::binary);
  out << kContactHead << "<rows>";
  char row[96];
  for (int i = 1; i <= rows; ++i) {
    std::snprintf(row, sizeof row, "<row c0=\"%d\" c1=\"Contact %07d\" c2=\"%d\"/>\n", i,
                  static_cast<int>(i * 7919LL % 1000000), 5550000 + i);
    out << row;
  }
  out << "</rows></tablepacket>";
}

// The rows of a table file of WriteBigTable, in name order as "test.xml" holds them.
Rows BigTableRows(int rows) {
  Rows out;
  for (int i = 1; i <= rows; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Contact %07d", static_cast<int>(i * 7919LL % 1000000));
    out.emplace_back(std::to_string(i), name, std::to_string(5550000 + i));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return std::get<1>(a) < std::get<1>(b); });
  return out;
}

// A table of some thousands of rows: opened at the machine's speed in a moment, held
// open as long as a test needs by the paced reads.
constexpr int kLongOpenRows = 5000;

// The window whole within 0.3 s of the file dialog's going, while the table is still
// being read, then the rows shown once the reading ends. The sanitizer build checks
// the same path for memory faults with no clock: it runs several times slower, so
// its repaint is not held to the time a user would see.
#ifdef CONTACTS_E2E_UNTIMED
constexpr bool kTimed = false;
#else
constexpr bool kTimed = true;
#endif

TEST_F(ProgramInXvfb, TheWindowIsWholeAtOnceWhileALongOpenReadsTheFile) {
  const fs::path file = root / "data" / "long.xml";
  WriteBigTable(file, kLongOpenRows);
  const fs::path hold = HoldReads();
  StartProgram({}, PacedReads(file, hold));

  // The parts of the window that neither the open nor the focus changes while the
  // table is being read: the grid of the closed table, and the window below it to
  // the right of "Открыть" (the buttons whose focus and hover change are left out).
  auto window_now = [&] {
    auto grid = Grab(0, 0, 617, 153);
    auto below = Grab(165, 153, 626 - 165, 230 - 153);
    grid.insert(grid.end(), below.begin(), below.end());
    return grid;
  };
  auto first_row = [&] { return Grab(0, 19, 600, 15); };
  const auto closed_window = window_now();
  const auto closed_first_row = first_row();

  // The file dialog lies over the lower part of the window.
  ClickButton(kOpen);
  Window dialog = FindOtherWindow();
  ASSERT_NE(dialog, 0u) << "no file dialog";
  TakesTheKeyboard(dialog);
  Xdotool({"type", "--delay", "5", file.string()});
  // The clock starts when the dialog is seen gone, watched through the X
  // connection every millisecond: the time xdotool takes to start, and a coarse
  // poll, belong to the harness, not to the program.
  const auto gone = Confirm(dialog);
  ASSERT_TRUE(gone) << "the file dialog did not accept the typed path";
  const auto confirmed = *gone;

  // Whole again, with nothing of the dialog on it, while the rows are still being read.
  std::optional<std::chrono::milliseconds> whole_after;
  while (std::chrono::steady_clock::now() < confirmed + 10s) {
    if (window_now() == closed_window) {
      whole_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - confirmed);
      break;
    }
    std::this_thread::sleep_for(10ms);  // a grab is large: leave the X server to the program
  }
  ASSERT_TRUE(whole_after.has_value()) << "the window was not repainted after the dialog closed";
  if (kTimed) {
    EXPECT_LE(whole_after->count(), 300);
  }
  EXPECT_EQ(first_row(), closed_first_row) << "the reads were not held";

  // Then, the reading let go, the table shows its first rows.
  fs::remove(hold);
  EXPECT_TRUE(WaitUntil([&] { return first_row() != closed_first_row; }, 25s)) << "no rows shown";
  CloseAndExpectExitZero();
}

// "Удалить" clicked once while a table opens, after the busy pointer has shown: the
// click is dropped. Replayed, it would delete the first record of the table that
// arrives and write it, all but that record, over "test.xml". A click on
// "Вставить" once the table shows comes after anything replayed: "test.xml" then
// holds the whole table and the inserted record.
TEST_F(ProgramInXvfb, AClickWhileATableOpensDoesNotActOnTheTableThatArrives) {
  const fs::path data = root / "data";
  WriteBigTable(data / "big.xml", kLongOpenRows);
  const fs::path hold = HoldReads();
  StartProgram({}, PacedReads(data / "big.xml", hold));
  auto first_row = [&] { return Grab(0, 19, 600, 15); };
  const auto closed_first_row = first_row();
  const unsigned long normal = NormalPointer();
  ChooseFileThrough(kOpen, data / "big.xml");
  ASSERT_TRUE(WaitUntil([&] { return PointerSerial() != normal; })) << "the busy pointer did not show";
  ClickButton(kDelete);
  fs::remove(hold);
  EXPECT_TRUE(WaitUntil([&] { return first_row() != closed_first_row; }, 40s)) << "no rows shown";
  ASSERT_TRUE(WaitUntil([&] { return PointerSerial() == normal; })) << "the busy pointer stayed";
  ClickButton(kInsert);
  std::optional<Rows> written;
  WaitUntil([&] { return (written = ReadRows(data / "test.xml")).has_value(); });
  ASSERT_TRUE(written.has_value()) << "test.xml was not written";
  Rows expected = BigTableRows(kLongOpenRows);
  expected.emplace(expected.begin(), std::to_string(kLongOpenRows + 1), "best", "best");  // first by name
  EXPECT_EQ(*written, expected) << "the click made while the table opened acted on it";
  EXPECT_EQ(FindWindow(kTitle, 200ms), 0u) << "an error box";
  CloseAndExpectExitZero();
}

// "Отмена" on the progress panel of a long open: the open stops, no error box shows,
// the files are untouched and the window works on. How long the panel took to go
// after the click is noted in the test's XML report. (Escape is held by the
// program's own tests: without a window manager, where the keyboard's focus goes
// after the file dialog closes is left to chance.)
TEST_F(ProgramInXvfb, TheCancelButtonStopsALargeOpenQuietly) {
  const fs::path data = root / "data";
  WriteBigTable(data / "big.xml", kLongOpenRows);
  const auto big_size = fs::file_size(data / "big.xml");
  StartProgram({}, PacedReads(data / "big.xml", HoldReads()));  // held to the end
  auto window_now = [&] { return Grab(0, 0, 617, 153); };
  // The grid's two sides, which the panel (at most 320 pixels wide, centred on the
  // window) never covers, and the file dialog (wider than the gap between them)
  // does.
  auto sides = [&] {
    auto left = Grab(0, 0, 150, 153);
    auto right = Grab(476, 0, 617 - 476, 153);
    left.insert(left.end(), right.begin(), right.end());
    return left;
  };
  // A column of the window through the panel's left part, between two buttons.
  auto column = [&] { return Grab(245, 0, 1, 230); };
  const auto closed_window = window_now();
  const auto closed_sides = sides();
  const auto closed_column = column();
  const unsigned long normal = NormalPointer();
  ChooseFileThrough(kOpen, data / "big.xml");
  // The window is drawn again first, without the dialog's picture, which would
  // pass for the panel: its sides are as before (the panel may show meanwhile).
  ASSERT_TRUE(WaitUntil([&] { return sides() == closed_sides; }, 20s)) << "the window was not drawn again";
  // The panel shows from 1 s, centred on the window; its button is at its foot. It
  // is drawn whole once its edges in the column lie evenly about the window's
  // middle and two looks agree: a panel half drawn does neither.
  std::vector<unsigned long> with_panel = column();
  int top = -1, bottom = -1;
  const bool drawn = WaitUntil(
      [&] {
        auto now = column();
        const bool still = now == with_panel;
        with_panel = std::move(now);
        top = bottom = -1;
        for (int y = 0; y < 230; ++y) {
          if (with_panel[static_cast<size_t>(y)] == closed_column[static_cast<size_t>(y)]) continue;
          if (top < 0) top = y;
          bottom = y;
        }
        return still && top >= 0 && std::abs(top + bottom - 229) <= 6;
      },
      20s);
  ASSERT_TRUE(drawn) << "no progress panel drawn whole: its edges at " << top << " and " << bottom;
  // The button's height is the style's: clicks from its middle outwards, each
  // elsewhere on the panel dropped like any input while the program is busy.
  // Each click is given 5 s, a bound on a failure: the program takes input between
  // the reads of the held file, every few milliseconds.
  std::optional<std::chrono::milliseconds> gone_after;
  for (int up : {20, 14, 26, 10, 32}) {
    const auto clicked = std::chrono::steady_clock::now();
    ClickAt(kLeft + 313, kTop + bottom - up);
    while (std::chrono::steady_clock::now() < clicked + 5s) {
      if (window_now() == closed_window) {
        gone_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (gone_after) break;
  }
  ASSERT_TRUE(gone_after.has_value()) << "no click stopped the open; the panel's foot was found " << bottom
                                       << " pixels below the window's top";
  RecordProperty("panel_gone_after_click_ms", std::to_string(gone_after->count()));
  // The open has ended once the pointer is as before it; the window works on, with
  // no error box before the next dialog.
  ASSERT_TRUE(WaitUntil([&] { return PointerSerial() == normal; })) << "the busy pointer stayed";
  EXPECT_EQ(window_now(), closed_window) << "the table opened after all";
  ClickButton(kSave);
  Window next = FindOtherWindow();
  ASSERT_NE(next, 0u) << "no save dialog";
  EXPECT_EQ(TitleOf(next), "Save As") << "an error box";
  Dismiss(next);
  EXPECT_FALSE(fs::exists(data / "test.xml"));
  EXPECT_EQ(fs::file_size(data / "big.xml"), big_size);
  CloseAndExpectExitZero();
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

// "Вставить" clicked as a long open starts: a click given before the busy pointer
// shows is type-ahead and inserts once the table has opened, however late the
// program gets to see it; one given once the pointer shows is dropped. Each is
// checked by the command that follows ("Редактировать", on the current record),
// which comes after anything replayed. A click given "before" counts only where the
// busy pointer had not shown by the time the X server took it: a machine too busy
// to give it in time leaves the case undecided (either outcome, once).
// CONTACTS_E2E_TRIES repeats the cases.
TEST_F(ProgramInXvfb, AClickRightAfterConfirmingAnOpenActsOnceOneOnceBusyIsDropped) {
  const fs::path data = root / "data";
  WriteBigTable(data / "big.xml", kLongOpenRows);
  const fs::path hold = root / "hold-reads";
  StartProgram({}, PacedReads(data / "big.xml", hold));
  const unsigned long normal = NormalPointer();
  const char* tries_text = std::getenv("CONTACTS_E2E_TRIES");
  const int tries = tries_text ? std::max(1, std::atoi(tries_text)) : 1;
  // The click's delay after the Return that confirms the open; none: once the
  // busy pointer shows.
  const std::optional<double> delays[] = {0.02, 0.05, 0.08, 0.11, 0.15, std::nullopt};
  int right_before = 0, tried_before = 0, right_after = 0, tried_after = 0, undecided = 0;
  for (int t = 0; t < tries; ++t) {
    for (const auto& delay : delays) {
      SCOPED_TRACE(delay ? "given " + std::to_string(*delay) + " s after the Return" : std::string("given once busy"));
      fs::remove(data / "test.xml");
      std::ofstream{hold};
      ClickButton(kOpen);
      Window dialog = FindOtherWindow();
      ASSERT_NE(dialog, 0u) << "no file dialog";
      ASSERT_NE(TitleOf(dialog), kTitle);
      // The dialog moved off the buttons: a click given before the program has
      // taken its Return away would be the dialog's, not the window's.
      XMoveWindow(dpy, dialog, 0, kTop + 240);
      XFlush(dpy);
      ASSERT_TRUE(WaitUntil([&] { return Geometry(dialog).y == kTop + 240; })) << "the dialog did not move";
      TakesTheKeyboard(dialog);
      Xdotool({"type", "--delay", "5", (data / "big.xml").string()});
      MovePointerTo(kLeft + kInsert.x, kTop + kInsert.y);
      bool before = false;
      if (delay) {
        Xdotool({"key", "Return", "sleep", std::to_string(*delay), "click", "1"});
        XSync(dpy, False);
        before = PointerSerial() == normal;
        ASSERT_TRUE(WaitUntil([&] { return !IsShown(dialog); })) << "the dialog stayed";
        ASSERT_TRUE(WaitUntil([&] { return PointerSerial() != normal; })) << "the busy pointer did not show";
      } else {
        Xdotool({"key", "Return"});
        ASSERT_TRUE(WaitUntil([&] { return !IsShown(dialog) && PointerSerial() != normal; }))
            << "the busy pointer did not show";
        Xdotool({"click", "1"});
      }
      fs::remove(hold);
      ASSERT_TRUE(WaitUntil([&] { return PointerSerial() == normal; }, 30s)) << "the open did not end";
      ClickButton(kEdit);
      // Inserted: the new record, current, edited; else the first in name order.
      Rows inserted = BigTableRows(kLongOpenRows), dropped = inserted;
      inserted.emplace_back(std::to_string(kLongOpenRows + 1), "test2", "test2");
      const std::string first_id = std::get<0>(dropped.front());
      dropped.erase(dropped.begin());
      dropped.emplace_back(first_id, "test2", "test2");
      std::optional<Rows> got;
      auto one_of_them = [&] { return (got = ReadRows(data / "test.xml")) && (*got == inserted || *got == dropped); };
      ASSERT_TRUE(WaitUntil(one_of_them)) << "test.xml holds " << (got ? std::to_string(got->size()) : "no")
                                          << " rows: neither the click's insert nor the edit alone";
      if (delay && !before) {
        ++undecided;
        continue;
      }
      const bool right = *got == (before ? inserted : dropped);
      EXPECT_TRUE(right) << (before ? "the click before the busy pointer was dropped"
                                    : "the click once busy acted on the table");
      (before ? tried_before : tried_after) += 1;
      (before ? right_before : right_after) += right ? 1 : 0;
    }
  }
  RecordProperty("given_before_busy_right", std::to_string(right_before) + " of " + std::to_string(tried_before));
  RecordProperty("given_once_busy_right", std::to_string(right_after) + " of " + std::to_string(tried_after));
  RecordProperty("undecided", std::to_string(undecided));
  std::printf("given before the busy pointer: %d of %d right; once busy: %d of %d right; %d undecided\n",
              right_before, tried_before, right_after, tried_after, undecided);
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
