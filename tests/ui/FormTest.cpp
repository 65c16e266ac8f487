// Focus movement through the window's controls, and the scrolling client area.
#include <QScreen>
#include <QScrollBar>

#include "ShellFixture.h"

namespace {

// Widgets are compared by name, so a failed check prints "Button2" instead of a pointer.
class FormFocus : public ShellFixture {
 protected:
  // The control that has the focus, by the program's names.
  std::string Name(QWidget* w) const {
    // Yields "other" for a widget outside the seven known controls and "none" for null, so a lost
    // focus shows up as a mismatch.
    if (w == grid) return "DBGrid1";
    for (int i = 0; i < 6; ++i)
      if (w == buttons[i]) return "Button" + std::to_string(i + 1);
    return w ? "other" : "none";
  }
  // The reverse of Name: "Button3" gives digit 3, hence buttons[2]. The text must be "DBGrid1" or
  // "Button1" to "Button6"; the index is not checked.
  QWidget* ByName(const std::string& n) const {
    if (n == "DBGrid1") return grid;
    return buttons[std::stoi(n.substr(6)) - 1];
  }
};

TEST_F(FormFocus, FirstControlHasTheFocusWhenShown) { EXPECT_EQ(Name(Focused()), "Button1"); }

// The rows spell out one ring: Button1, DBGrid1, Button2 to Button6, then Button1 again. From a
// button, Right and Down step forward and Left and Up step back, as Tab and Shift+Tab do; Escape
// and F1 move nothing.
TEST_F(FormFocus, KeyTable) {
  struct Case {
    const char* from;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    const char* to;
  };
  const Case cases[] = {
      {"Button1", Qt::Key_Tab, Qt::NoModifier, "DBGrid1"},
      {"Button6", Qt::Key_Tab, Qt::NoModifier, "Button1"},
      {"Button1", Qt::Key_Backtab, Qt::ShiftModifier, "Button6"},
      {"Button3", Qt::Key_Backtab, Qt::ShiftModifier, "Button2"},
      {"DBGrid1", Qt::Key_Tab, Qt::NoModifier, "Button2"},
      {"DBGrid1", Qt::Key_Backtab, Qt::ShiftModifier, "Button1"},
      {"Button1", Qt::Key_Right, Qt::NoModifier, "DBGrid1"},
      {"Button1", Qt::Key_Down, Qt::NoModifier, "DBGrid1"},
      {"Button2", Qt::Key_Left, Qt::NoModifier, "DBGrid1"},
      {"Button2", Qt::Key_Up, Qt::NoModifier, "DBGrid1"},
      {"Button6", Qt::Key_Right, Qt::NoModifier, "Button1"},
      {"Button1", Qt::Key_Up, Qt::NoModifier, "Button6"},
      {"Button4", Qt::Key_Escape, Qt::NoModifier, "Button4"},
      {"Button4", Qt::Key_F1, Qt::NoModifier, "Button4"},
  };
  for (const auto& c : cases) {
    // Focus is set afresh for each row, so no row depends on where the previous one ended.
    ASSERT_TRUE(form->FocusControl(ByName(c.from)));
    QTest::keyClick(ByName(c.from), c.key, c.mods);
    EXPECT_EQ(Name(Focused()), c.to) << c.from << " key " << c.key;
  }
  // Clicks add up over the whole table, so one check at the end proves that no key pressed a
  // button.
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(Clicks(n), 0) << "Button" << n;
}

// Button2 is disabled and Button3 hidden, so one Tab from the grid has to pass both.
TEST_F(FormFocus, HiddenAndDisabledControlsAreSkipped) {
  B(2)->setEnabled(false);
  B(3)->hide();
  ASSERT_TRUE(form->FocusControl(grid));
  QTest::keyClick(grid, Qt::Key_Tab);
  EXPECT_EQ(Name(Focused()), "Button4");
}

// A refusal must hold against the keyboard and the mouse alike, and the refused click must not
// fire the button either.
TEST_F(FormFocus, ControlThatRefusesToLetGoKeepsTheFocus) {
  ASSERT_TRUE(form->FocusControl(grid));
  grid_can_leave = false;
  QTest::keyClick(grid, Qt::Key_Tab);
  EXPECT_EQ(Name(Focused()), "DBGrid1");
  QTest::mouseClick(B(3), Qt::LeftButton);
  EXPECT_EQ(Name(Focused()), "DBGrid1");
  EXPECT_EQ(Clicks(3), 0);

  // The same click now works, which shows that only the refusal had stopped it.
  grid_can_leave = true;
  QTest::mouseClick(B(3), Qt::LeftButton);
  EXPECT_EQ(Name(Focused()), "Button3");
  EXPECT_EQ(Clicks(3), 1);
}

class FormScroll : public ShellFixture {
 protected:
  // Pending events are run so that the layout and the bars have settled before a test looks at
  // them.
  void ResizeTo(int w, int h) {
    form->resize(w, h);
    QApplication::processEvents();
  }
  bool HBar() const { return form->HorzScrollBar()->isVisible(); }
  bool VBar() const { return form->VertScrollBar()->isVisible(); }
};

// The extent comes from the controls: the grid is 617 wide, and the button row ends at 160 + 25 =
// 185.
TEST_F(FormScroll, BarsAppearBelowTheControlsExtentAndGoAgain) {
  ResizeTo(626, 230);
  EXPECT_FALSE(HBar());
  EXPECT_FALSE(VBar());

  ResizeTo(617, 185);  // exactly the extent: still no bars
  EXPECT_FALSE(HBar());
  EXPECT_FALSE(VBar());

  // Only the width falls short; the height left above the horizontal bar still exceeds 185, so one
  // bar does not bring in the other.
  ResizeTo(500, 300);
  EXPECT_TRUE(HBar());
  EXPECT_FALSE(VBar());
  // The whole content scrolls: at the end of the range the grid's right edge shows.
  form->HorzScrollBar()->setValue(form->HorzScrollBar()->maximum());
  QApplication::processEvents();
  // x = 616 is the grid's last pixel column. Scrolled by 617 - 500 = 117 it lands on 499, the last
  // column of the window.
  EXPECT_EQ(grid->mapTo(form.get(), QPoint(616, 0)).x(), 499);

  // The opposite case: 150 is less than 185, while 700 leaves room for the 617 columns beside the
  // vertical bar.
  ResizeTo(700, 150);
  EXPECT_FALSE(HBar());
  EXPECT_TRUE(VBar());

  ResizeTo(700, 300);
  EXPECT_FALSE(HBar());
  EXPECT_FALSE(VBar());
}

// Controls are neither stretched nor rearranged, even when Button4, which ends at x = 337, lies
// partly outside a window 300 wide.
TEST_F(FormScroll, ControlsKeepTheirPlaceAndSize) {
  ResizeTo(900, 600);
  EXPECT_EQ(grid->geometry(), QRect(0, 0, 617, 153));
  EXPECT_EQ(B(4)->geometry(), QRect(248, 160, 89, 25));
  ResizeTo(300, 100);
  EXPECT_EQ(grid->geometry(), QRect(0, 0, 617, 153));
  EXPECT_EQ(B(4)->geometry(), QRect(248, 160, 89, 25));
}

}  // namespace

namespace {

// Each axis is handled by itself. The largest x that fits is 800 - 626 = 174 and the largest y is
// 450 - 230 = 220; a frame larger than the area on an axis gets the area's near edge there.
TEST(FormPlace, PlaceWithinMovesTheLeast) {
  const QRect area(0, 0, 800, 450);
  const struct {
    const char* name;
    QRect frame;
    QPoint place;
  } cases[] = {
      {"fits: stays", {110, 131, 626, 230}, {110, 131}},
      {"the stored place, one pixel too far right", {175, 131, 626, 230}, {174, 131}},
      {"past the right edge", {210, 131, 1252, 460}, {0, 0}},
      {"past the right edge only", {420, 100, 626, 230}, {174, 100}},
      {"past the bottom only", {10, 300, 626, 230}, {10, 220}},
      {"above and left of the area", {-50, -20, 626, 230}, {0, 0}},
      {"wider than the area: left edge kept", {300, 50, 900, 100}, {0, 50}},
      {"exactly the area", {0, 0, 800, 450}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlaceWithin(c.frame, area), c.place);
  }
  // An area that does not start at the origin (a second screen, a panel).
  EXPECT_EQ(PlaceWithin(QRect(1500, 40, 626, 230), QRect(800, 30, 1024, 738)), QPoint(1198, 40));
}

// Up to scale 1 the place is returned untouched, even off the screen. Above it the least move
// applies: at 1.25, x becomes 640 - 626 = 14 and y stays, since 131 + 230 fits in 480; at 2, x
// becomes 0 and y 300 - 230 = 70.
TEST(FormPlace, OnlyAScaledWindowIsMovedOntoTheScreen) {
  // An 800 x 600 screen as the window system gives it: in logical pixels, so
  // 400 x 300 at scale 2.
  const struct {
    const char* name;
    QRect area;
    qreal scale;
    QPoint place;
  } cases[] = {
      {"scale 1, fits", {0, 0, 1024, 768}, 1.0, {210, 131}},
      {"scale 1, reaching past the right edge: kept", {0, 0, 800, 600}, 1.0, {210, 131}},
      {"scale 1, past both edges: kept", {0, 0, 640, 480}, 1.0, {210, 131}},
      {"below scale 1: kept", {0, 0, 640, 480}, 0.75, {210, 131}},
      {"scale 1.25, reaching past the right edge: moved the least", {0, 0, 640, 480}, 1.25, {14, 131}},
      {"scale 2, larger than the screen: top-left corner on it", {0, 0, 400, 300}, 2.0, {0, 70}},
      {"scale 2 on a screen that holds it: kept", {0, 0, 1280, 720}, 2.0, {210, 131}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PlaceOnScreen(QRect(210, 131, 626, 230), c.area, c.scale), c.place);
  }
}

TEST(FormPlace, AtScale1AShownWindowKeepsItsPlaceAndSizePastTheScreensEdge) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  // The expectation holds only for an unscaled screen; on a scaled one the window could rightly be
  // moved.
  ASSERT_EQ(screen->devicePixelRatio(), 1.0);
  const QRect area = screen->availableGeometry();
  TForm form;
  // Near the right and bottom edges: the window reaches past both.
  const QRect asked(area.right() - 100, area.bottom() - 50, 626, 230);
  form.SetBounds(asked.x(), asked.y(), asked.width(), asked.height());
  form.show();
  // The geometry is read only once the window is really up, so a move made while showing it would
  // be caught.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  EXPECT_EQ(form.frameGeometry(), asked);
}

}  // namespace
