// The window's place and outer size as a desktop shows them: the real program in
// Xvfb on small and wide screens, on a bare X server and under a window manager
// (openbox), started again and again. At scale 1 the outer frame is 626 x 230 at
// 210, 131 on every screen, also where it reaches past the screen's edge; at
// scale 2 the window lies on the screen, its caption in reach.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Processes.h"
#include "support/SkipOutsideCi.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include "e2e/XWindows.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace e2e;

const char* const kCaption = "Работа с файловыми базами данных";

// An X server of a given size, with or without a window manager, for one test.
class Desktop : public ::testing::Test {
 protected:
  void TearDown() override {
    Stop(app);
    if (dpy) XCloseDisplay(dpy);
    dpy = nullptr;
    Stop(wm);
    Stop(xvfb);
    if (!home.empty()) fs::remove_all(home);
  }

  // Starts Xvfb with a screen of `size` ("800x600") and, when asked, openbox on it.
  void StartDesktop(const std::string& size, bool window_manager) {
    display = StartXvfb(size + "x24", xvfb);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start";
    dpy = XOpenDisplay(display.c_str());
    ASSERT_NE(dpy, nullptr);
    // Windows come and go while they are looked at: a request on one that has
    // just gone fails, and only that request.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    home = fs::temp_directory_path() / ("place-" + std::to_string(getpid()));
    fs::create_directories(home);
    if (!window_manager) return;
    // openbox as a user starts it, with its own settings in a fresh home.
    wm = Spawn({"openbox"}, {{"DISPLAY", display}, {"HOME", home.string()}});
    const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    ASSERT_TRUE(WaitUntil([&] { return WindowProperty(DefaultRootWindow(dpy), check) != 0; }, 10s))
        << "openbox did not start";
  }

  Window WindowProperty(Window w, Atom property) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    Window value = 0;
    if (XGetWindowProperty(dpy, w, property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
      if (count == 1) value = *reinterpret_cast<Window*>(data);
      XFree(data);
    }
    return value;
  }

  std::string TitleOf(Window w) { return e2e::TitleOf(dpy, w); }

  // The program's window: a child of the root, or of a window manager's frame.
  Window FindMainWindow(Window in, int depth = 0) {
    Window root_w, parent, *children = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (!XQueryTree(dpy, in, &root_w, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; ++i) {
      XWindowAttributes a{};
      if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
      if (TitleOf(children[i]) == kCaption)
        found = children[i];
      else if (depth < 2)
        found = FindMainWindow(children[i], depth + 1);
    }
    if (children) XFree(children);
    return found;
  }

  // The window's outer frame: its ancestor that is a child of the root (itself
  // without a window manager).
  Window Frame(Window w) {
    for (;;) {
      Window root_w, parent, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, w, &root_w, &parent, &children, &n)) return 0;
      if (children) XFree(children);
      if (parent == root_w) return w;
      w = parent;
    }
  }

  Rect Geometry(Window w) { return e2e::Geometry(dpy, w); }

  // Starts the program at a scale and waits until its window is shown (and, under
  // a window manager, framed); returns its window, 0 when it did not appear.
  Window StartProgram(const std::string& scale, bool framed) {
    app = Spawn({CONTACTS_BIN}, {{"DISPLAY", display}, {"QT_SCALE_FACTOR", scale}, {"QT_QPA_PLATFORM", "xcb"}});
    Window w = 0;
    WaitUntil([&] { return (w = FindMainWindow(DefaultRootWindow(dpy))) != 0 && (!framed || Frame(w) != w); }, 10s);
    return w;
  }

  void CloseProgram(Window w) {
    AskToClose(dpy, w);
    auto code = WaitExit(app, 10s);
    EXPECT_EQ(code, 0) << "the program did not end cleanly";
    if (code) app = -1;
  }

  pid_t xvfb = -1, wm = -1, app = -1;
  std::string display;
  Display* dpy = nullptr;
  fs::path home;
};

struct Screen {
  const char* size;
  int width, height;
  bool window_manager;
};

std::string Name(const ::testing::TestParamInfo<Screen>& info) {
  std::string name = info.param.size;
  return name + (info.param.window_manager ? "_openbox" : "_bare");
}

class StoredPlace : public Desktop, public ::testing::WithParamInterface<Screen> {};

// Ten starts each: the window manager frames the window while the program fits the
// frame to the outer size, and a move made then would race with it.
TEST_P(StoredPlace, HoldsAtScale1InTenStartsOfTen) {
  const Screen& s = GetParam();
  if (s.window_manager && !OnPath("openbox")) SKIP_OUTSIDE_CI("openbox is not installed (scripts/setup.sh test)");
  StartDesktop(s.size, s.window_manager);
  const Rect stored{210, 131, 626, 230};
  for (int start = 1; start <= 10; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const Window w = StartProgram("1", s.window_manager);
    ASSERT_NE(w, 0u) << "the window did not appear";
    Rect frame{};
    // Under a window manager the frame is fitted to the outer size once it is known.
    const bool held = WaitUntil([&] { return (frame = Geometry(Frame(w))) == stored; }, 5s);
    EXPECT_TRUE(held) << "the outer frame is " << frame;
    CloseProgram(w);
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, StoredPlace,
                         ::testing::Values(Screen{"800x600", 800, 600, false}, Screen{"640x480", 640, 480, false},
                                           Screen{"800x600", 800, 600, true}, Screen{"640x480", 640, 480, true}),
                         Name);

class ScaledPlace : public Desktop, public ::testing::WithParamInterface<Screen> {};

// At scale 2 the window is 1252 x 460 pixels: on a screen that holds it, it lies
// wholly on it; on a smaller one, its top-left corner and caption are on it.
TEST_P(ScaledPlace, AtScale2TheWindowAndItsCaptionAreOnTheScreen) {
  const Screen& s = GetParam();
  if (s.window_manager && !OnPath("openbox")) SKIP_OUTSIDE_CI("openbox is not installed (scripts/setup.sh test)");
  StartDesktop(s.size, s.window_manager);
  const Window w = StartProgram("2", s.window_manager);
  ASSERT_NE(w, 0u) << "the window did not appear";
  const bool fits = s.width >= 1252 + 2 && s.height >= 460 + 30;
  Rect frame{};
  auto on_screen = [&] {
    frame = Geometry(Frame(w));
    const bool corner = frame.x >= 0 && frame.y >= 0 && frame.x < s.width && frame.y < s.height;
    const bool whole = frame.x + frame.w <= s.width && frame.y + frame.h <= s.height;
    return corner && frame.w >= 1248 && (!fits || whole);
  };
  EXPECT_TRUE(WaitUntil(on_screen, 5s)) << "the outer frame is " << frame << " on a " << s.size << " screen";
  CloseProgram(w);
}

INSTANTIATE_TEST_SUITE_P(Screens, ScaledPlace,
                         ::testing::Values(Screen{"1600x900", 1600, 900, false}, Screen{"800x600", 800, 600, false},
                                           Screen{"1600x900", 1600, 900, true}, Screen{"800x600", 800, 600, true}),
                         Name);

}  // namespace
