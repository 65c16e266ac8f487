// The program as a native Wayland client (QT_QPA_PLATFORM=wayland, Qt's Wayland
// plugin) on a headless weston: it finds the compositor, shows its window with its
// caption and draws it, warns of nothing, and ends when the session ends it.
// Headless weston has no input devices, so no close box can be clicked there; the
// program is ended as a session's end ends it, with SIGTERM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/Processes.h"
#include "support/SkipOutsideCi.h"

namespace fs = std::filesystem;

namespace {

using namespace e2e;

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class OnWayland : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OnPath("weston")) SKIP_OUTSIDE_CI("weston is not installed (scripts/setup.sh test)");
    if (!fs::exists(fs::path(QT_PLUGINS_DIR) / "platforms" / "libqwayland-generic.so"))
      SKIP_OUTSIDE_CI("Qt's Wayland plugin is not installed (qt6-wayland, scripts/setup.sh test)");
    root = fs::temp_directory_path() / ("wayland-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  }

  void TearDown() override {
    Stop(app);
    Stop(weston);
    if (!root.empty()) fs::remove_all(root);
  }

  fs::path root;
  pid_t weston = -1, app = -1;
};

TEST_F(OnWayland, TheWindowIsShownNativelyAndTheProgramEndsWithTheSession) {
  const std::string socket = "contacts-" + std::to_string(getpid());
  const std::string runtime = (root / "runtime").string();
  weston = Spawn({"weston", "--backend=headless-backend.so", "--socket=" + socket, "--no-config", "--idle-time=0"},
                 {{"XDG_RUNTIME_DIR", runtime}}, -1, root / "weston.txt");
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(root / "runtime" / socket); }, 10s))
      << "weston did not start:\n" << ReadAll(root / "weston.txt");

  // The client's side of the protocol, logged by libwayland to the error output.
  const fs::path log = root / "program-errors.txt";
  app = Spawn({CONTACTS_BIN},
              {{"XDG_RUNTIME_DIR", runtime},
               {"WAYLAND_DISPLAY", socket},
               {"QT_QPA_PLATFORM", "wayland"},
               {"WAYLAND_DEBUG", "client"},
               {"LC_ALL", "C.UTF-8"}},
              -1, log);
  // A window with the caption, configured by the compositor, and a buffer drawn
  // and attached to its surface.
  const std::string title = R"(set_title("Работа с файловыми базами данных"))";
  std::string out;
  const bool shown = WaitUntil(
      [&] {
        out = ReadAll(log);
        const auto titled = out.find(title);
        return titled != std::string::npos && out.find(".configure(", titled) != std::string::npos &&
               out.find(".attach(wl_buffer@", titled) != std::string::npos;
      },
      20s);
  ASSERT_TRUE(shown) << "no window shown on Wayland; the program's error output:\n" << out;

  kill(app, SIGTERM);
  const auto code = WaitExit(app, 10s);
  ASSERT_TRUE(code.has_value()) << "the program did not end";
  app = -1;
  EXPECT_EQ(*code, 128 + SIGTERM) << "ended otherwise than by the session's SIGTERM";
  // Every line it wrote is the protocol log: no warning, no fallback to another
  // platform, no lost connection.
  std::istringstream lines(ReadAll(log));
  for (std::string line; std::getline(lines, line);) {
    const bool protocol = (!line.empty() && line[0] == '[') || line.find_first_not_of(' ') == std::string::npos;
    EXPECT_TRUE(protocol) << "the program wrote: " << line;
  }
}

}  // namespace
