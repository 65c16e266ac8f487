// The fixture of the end-to-end tests: each test starts its own Xvfb on a free
// display, starts the program there, drives it with xdotool as a person would
// (mouse clicks at the buttons' places, typing into the file dialog) and checks the
// files it writes.
#pragma once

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

namespace e2e {


// A table file of the program's layout: everything before its rows.
inline constexpr const char* kContactHead =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<tablepacket version="1" readonly="false"><fields>)"
    R"(<field name="ID" type="int32" attrs="readonly autoinc"/>)"
    R"(<field name="Name" type="string" size="20"/>)"
    R"(<field name="Phone" type="string" size="20"/></fields>)";

inline const char* const kCaption = "Работа с файловыми базами данных";
// The error box's caption: the title taken from the executable's name.
inline const char* const kTitle = "contacts";
// The window's place, and the centres of the buttons in its client area.
inline constexpr int kLeft = 210, kTop = 131;
struct Point {
  int x, y;
};
inline constexpr Point kSave{8 + 37, 172}, kOpen{88 + 37, 172}, kInsert{168 + 37, 172},
    kEdit{248 + 44, 172}, kDelete{344 + 37, 172}, kSearch{424 + 37, 172};

inline void Xdotool(const std::vector<std::string>& args) {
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
inline std::optional<Rows> ReadRows(const fs::path& file) {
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

}  // namespace e2e
