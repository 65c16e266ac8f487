// The record grid driven as a user drives it: keys, clicks, drags, wheel, scroll
// bars and focus changes on the offscreen platform.
#include <QDir>
#include <QImage>
#include <QTimer>
#include <QWheelEvent>
#include <climits>
#include <ostream>

#include "GridFixture.h"

namespace gridtest {
namespace {

using State = TDataSetState;

// ---- Closed table -----------------------------------------------------------------

TEST_F(GridFixture, ClosedTableShowsOneEmptyColumnAndIgnoresEveryKeyButTab) {
  EXPECT_EQ(grid->ColumnCount(), 1);
  EXPECT_EQ(grid->ColumnTitle(0), QString());
  // A closed table has no current record, so the indicator column carries no mark. The one
  // untitled column still gives Cell(0, 0) a place for the click further down.
  EXPECT_EQ(grid->CurrentIndicator(), TDBGrid::TIndicator::None);
  EXPECT_FALSE(grid->VerticalScrollBar()->isVisible());
  for (int key : {Qt::Key_Down, Qt::Key_Up, Qt::Key_PageDown, Qt::Key_End, Qt::Key_Home,
                  Qt::Key_Escape, Qt::Key_Insert, Qt::Key_Return, Qt::Key_A})
    Key(key);
  // Sent apart from the loop because it needs the modifier. On an open table this key asks before
  // deleting, so the empty dialog list below shows that it stopped before the question.
  Key(Qt::Key_Delete, Qt::ControlModifier);
  ClickAt(Cell(0, 0));
  EXPECT_FALSE(table.Active());
  EXPECT_TRUE(modal->shown.empty());
  // Tab can prove that it moves the focus only if the keys and the click before it left the focus
  // in the grid.
  ASSERT_TRUE(grid->hasFocus());
  Key(Qt::Key_Tab);
  EXPECT_TRUE(other->hasFocus());
}

// ---- Layout -------------------------------------------------------------------------

TEST_F(GridFixture, OpenTableShowsItsFieldsAndSevenRowsAtTheStoredSize) {
  // The names are given out of order on purpose: the table files its records by name, so Adams,
  // the second one given, comes up as the current record in row 0.
  Load({{"Smith", "1"}, {"Adams", "2"}, {"Jones", "3"}});
  ASSERT_EQ(grid->ColumnCount(), 3);
  EXPECT_EQ(grid->ColumnTitle(0), "ID");
  EXPECT_EQ(grid->ColumnTitle(1), "Name");
  EXPECT_EQ(grid->ColumnTitle(2), "Phone");
  EXPECT_LT(grid->ColumnWidth(0), grid->ColumnWidth(1));
  EXPECT_EQ(grid->ColumnWidth(1), grid->ColumnWidth(2));
  EXPECT_EQ(grid->ColumnAlignment(0), Qt::AlignRight);
  EXPECT_EQ(grid->ColumnAlignment(1), Qt::AlignLeft);
  // Seven is what the grid has room for, not what is filled: three records are loaded. The table
  // must hold the same capacity as the grid, since it decides which records are shown.
  EXPECT_EQ(grid->VisibleRowCount(), 7);
  EXPECT_EQ(table.ShownCapacity(), 7);
  EXPECT_EQ(Current(), "Adams");
  EXPECT_EQ(table.ActiveRow(), 0);
  EXPECT_EQ(grid->CurrentIndicator(), TDBGrid::TIndicator::Arrow);
  EXPECT_TRUE(grid->VerticalScrollBar()->isVisible());
  EXPECT_FALSE(grid->HorizontalScrollBar()->isVisible());
}

TEST_F(GridFixture, VerticalBarOnlyWithTwoOrMoreRecords) {
  Load({{"Only", "1"}});
  EXPECT_FALSE(grid->VerticalScrollBar()->isVisible());
  // The count goes from one to two through a posted insertion, without a reload, so the bar has to
  // follow changes of the data as well as the opening and closing of the table.
  table.Insert();
  table.FieldByName("Name")->SetAsString("Second");
  table.Post();
  EXPECT_TRUE(grid->VerticalScrollBar()->isVisible());
  table.Close();
  EXPECT_FALSE(grid->VerticalScrollBar()->isVisible());
  EXPECT_EQ(grid->ColumnCount(), 1);
}

TEST_F(GridFixture, CurrentRowIsHighlightedOnlyWhileTheGridHasTheFocus) {
  Load(Numbered(3));
  // Valid for both grabs below: the focus change neither scrolls nor resizes the grid, so the same
  // point stays in the padding of the first row.
  QPoint p = grid->CellRect(1, 0).topLeft() + QPoint(1, 1);  // away from the text
  QColor highlight = grid->palette().color(QPalette::Highlight);
  QColor base = grid->palette().color(QPalette::Base);
  EXPECT_EQ(grid->grab().toImage().pixelColor(p), highlight);
  other->setFocus(Qt::OtherFocusReason);
  EXPECT_EQ(grid->grab().toImage().pixelColor(p), base);
  // With the focus back, the second row must still have the base colour: the highlight belongs to
  // the current row, not to the grid as a whole.
  QPoint second = grid->CellRect(1, 1).topLeft() + QPoint(1, 1);
  grid->setFocus(Qt::OtherFocusReason);
  EXPECT_EQ(grid->grab().toImage().pixelColor(second), base);
}

// ---- Keys ---------------------------------------------------------------------------

struct KeyCase {
  // Printed as the name of the case in listings and in the failure message; the test itself does
  // not depend on it.
  const char* what;
  int start;  // record made current by First() then MoveBy(start)
  int key;
  Qt::KeyboardModifiers mods;
  int expected;  // index of the record current afterwards
};
// Names the case in test listings (instead of its bytes).
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.what; }

// The fixture is set up afresh for each KeyCase, so no case sees the position or state another one
// left behind.
class GridKeyTest : public GridFixture, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(GridKeyTest, MovesTheCurrentRecord) {
  const KeyCase& c = GetParam();
  Load(Numbered(20));
  table.First();
  // The start also decides which rows are shown, which the Ctrl keys depend on. From 10 the shown
  // rows are n04 to n10, so Ctrl+PgUp gives n04, while PgUp goes a full seven records back to n03.
  // PgDn from 15 would reach 22 and stops at the last record, 19.
  table.MoveBy(c.start);
  Key(c.key, c.mods);
  char want[16];
  // The records are named by their index with two digits, so an expected 7 is compared as "n07".
  std::snprintf(want, sizeof want, "n%02d", c.expected);
  EXPECT_EQ(Current(), want) << c.what;
  // These matter most for the keys that must do nothing, such as Insert, Delete, F2 or a
  // character: staying on the record is not enough, they must not start an edit, change the count
  // or open a dialog either.
  EXPECT_EQ(table.State(), State::dsBrowse);
  EXPECT_EQ(table.RecordCount(), 20);
  EXPECT_TRUE(modal->shown.empty());
}

constexpr auto kNone = Qt::NoModifier;
constexpr auto kCtrl = Qt::ControlModifier;
constexpr auto kShift = Qt::ShiftModifier;

// With First() and a move of less than 7 the window's top row is n00; a move of 10
// leaves n04..n10 shown with n10 in the bottom row.
INSTANTIATE_TEST_SUITE_P(
    KeyTable, GridKeyTest,
    ::testing::Values(
        KeyCase{"Down", 0, Qt::Key_Down, kNone, 1}, KeyCase{"Right", 0, Qt::Key_Right, kNone, 1},
        KeyCase{"Down on the last record", 19, Qt::Key_Down, kNone, 19},
        KeyCase{"Shift+Down", 3, Qt::Key_Down, kShift, 4}, KeyCase{"Up", 2, Qt::Key_Up, kNone, 1},
        KeyCase{"Left", 2, Qt::Key_Left, kNone, 1}, KeyCase{"Up on the first", 0, Qt::Key_Up, kNone, 0},
        KeyCase{"PgDn", 0, Qt::Key_PageDown, kNone, 7}, KeyCase{"PgDn near the end", 15, Qt::Key_PageDown, kNone, 19},
        KeyCase{"PgUp", 10, Qt::Key_PageUp, kNone, 3}, KeyCase{"PgUp near the start", 4, Qt::Key_PageUp, kNone, 0},
        KeyCase{"Home", 10, Qt::Key_Home, kNone, 0}, KeyCase{"Ctrl+Home", 10, Qt::Key_Home, kCtrl, 0},
        KeyCase{"End", 3, Qt::Key_End, kNone, 19}, KeyCase{"Ctrl+End", 3, Qt::Key_End, kCtrl, 19},
        KeyCase{"Ctrl+Up: top row", 5, Qt::Key_Up, kCtrl, 0}, KeyCase{"Ctrl+PgUp: top row", 10, Qt::Key_PageUp, kCtrl, 4},
        KeyCase{"Ctrl+Down: bottom row", 2, Qt::Key_Down, kCtrl, 6},
        KeyCase{"Ctrl+PgDn: bottom row", 3, Qt::Key_PageDown, kCtrl, 6},
        KeyCase{"Ctrl+Left", 3, Qt::Key_Left, kCtrl, 3}, KeyCase{"Insert", 3, Qt::Key_Insert, kNone, 3},
        KeyCase{"Delete", 3, Qt::Key_Delete, kNone, 3}, KeyCase{"Enter", 3, Qt::Key_Return, kNone, 3},
        KeyCase{"F2", 3, Qt::Key_F2, kNone, 3}, KeyCase{"a character", 3, Qt::Key_A, kNone, 3},
        KeyCase{"Esc while browsing", 3, Qt::Key_Escape, kNone, 3}));

// Ctrl+Down aims at the bottom row, but three records fill only rows 0 to 2 of seven. The move
// stops at the last filled row instead of an empty one.
TEST_F(GridFixture, CtrlDownWithFewerRowsFilledGoesToTheLastRecord) {
  Load(Numbered(3));
  Key(Qt::Key_Down, Qt::ControlModifier);
  EXPECT_EQ(Current(), "n02");
}

TEST_F(GridFixture, DownCancelsAnUnsetInsertionInsteadOfMoving) {
  Load(Numbered(5));
  // The insertion then stands before n02. Cancelling it makes n02 current again, and Down must use
  // itself up on that: a cancel followed by a move would end on n03.
  table.MoveBy(2);
  table.Insert();
  EXPECT_EQ(grid->CurrentIndicator(), TDBGrid::TIndicator::Asterisk);
  Key(Qt::Key_Down);
  EXPECT_EQ(table.State(), State::dsBrowse);
  EXPECT_EQ(Current(), "n02");  // the record the insertion stood before
  EXPECT_EQ(table.RecordCount(), 5);
}

// With no record below the insertion, Down has nowhere to go and leaves it pending. Up still
// cancels it, which leaves the table open, browsing and empty.
TEST_F(GridFixture, InsertionIntoAnEmptyTable_DownDoesNothing_UpCancels) {
  Load({});
  EXPECT_EQ(grid->CurrentIndicator(), TDBGrid::TIndicator::None);
  table.Insert();
  Key(Qt::Key_Down);
  EXPECT_EQ(table.State(), State::dsInsert);
  Key(Qt::Key_Up);
  EXPECT_EQ(table.State(), State::dsBrowse);
  EXPECT_TRUE(table.IsEmpty());
}

TEST_F(GridFixture, DownPostsAnInsertionWithAFieldSet) {
  Load(Numbered(3));
  table.Insert();
  // The name decides where the record is filed: n00, n01, n01a, n02. Down posts it and then moves
  // on from its new place, hence n02, although the insertion was begun before n00.
  table.FieldByName("Name")->SetAsString("n01a");
  Key(Qt::Key_Down);
  EXPECT_EQ(table.State(), State::dsBrowse);
  EXPECT_EQ(table.RecordCount(), 4);
  EXPECT_EQ(Current(), "n02");
}

TEST_F(GridFixture, EscCancelsAPendingRecordAndTheMarkFollowsTheState) {
  Load(Numbered(3));
  // An edit and an insertion are told apart by the mark, IBeam against Asterisk. Unlike Down,
  // which posts an insertion with a field set, Esc drops it, so the count stays at three.
  table.Edit();
  table.FieldByName("Name")->SetAsString("changed");
  EXPECT_EQ(grid->CurrentIndicator(), TDBGrid::TIndicator::IBeam);
  Key(Qt::Key_Escape);
  EXPECT_EQ(table.State(), State::dsBrowse);
  EXPECT_EQ(Current(), "n00");
  table.Insert();
  table.FieldByName("Name")->SetAsString("best");
  EXPECT_EQ(grid->CurrentIndicator(), TDBGrid::TIndicator::Asterisk);
  Key(Qt::Key_Escape);
  EXPECT_EQ(grid->CurrentIndicator(), TDBGrid::TIndicator::Arrow);
  EXPECT_EQ(table.RecordCount(), 3);
}

TEST_F(GridFixture, AFailedPostOnAMoveGoesToTheErrorDisplay) {
  Load(Numbered(3));
  // The insertion below sets Name but leaves Phone empty, so the post that Down starts must fail.
  table.FieldByName("Phone")->SetRequired(true);
  table.Insert();
  table.FieldByName("Name")->SetAsString("x");
  Key(Qt::Key_Down);
  ASSERT_EQ(ErrorTexts().size(), 1u);
  EXPECT_EQ(ErrorTexts()[0], "Field 'Phone' must have a value.");
  // The failed post keeps the insertion pending, so what was typed is not lost and the move does
  // not take place.
  EXPECT_EQ(table.State(), State::dsInsert);
}

// ---- Ctrl+Delete ----------------------------------------------------------------------

TEST_F(GridFixture, CtrlDeleteAsksAndDeletesOnlyOnOk) {
  Load(Numbered(3));
  table.MoveBy(1);
  modal->confirm_answers = {false};
  Key(Qt::Key_Delete, Qt::ControlModifier);
  ASSERT_EQ(modal->shown.size(), 1u);
  EXPECT_EQ(modal->shown[0].kind, "confirm");
  EXPECT_EQ(modal->shown[0].caption, "Confirm");
  EXPECT_EQ(modal->shown[0].text, "Delete record?");
  EXPECT_EQ(table.RecordCount(), 3);

  modal->confirm_answers = {true};
  Key(Qt::Key_Delete, Qt::ControlModifier);
  EXPECT_EQ(table.RecordCount(), 2);
  // The record after the deleted n01 takes its place as the current one.
  EXPECT_EQ(Current(), "n02");
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"in.xml"});  // nothing written
}

TEST_F(GridFixture, CtrlDeleteOnAnEmptyOrReadOnlyTableAsksNothing) {
  Load({});
  Key(Qt::Key_Delete, Qt::ControlModifier);
  Load(Numbered(2), /*read_only=*/true);
  Key(Qt::Key_Delete, Qt::ControlModifier);
  // An empty list means that the question itself is held back, not merely that its answer has no
  // effect.
  EXPECT_TRUE(modal->shown.empty());
  EXPECT_EQ(table.RecordCount(), 2);
}

// ---- Mouse ------------------------------------------------------------------------------

TEST_F(GridFixture, APressOnARowMakesItsRecordCurrent) {
  Load(Numbered(10));
  // The focus starts elsewhere, so the first click has to do both things at once: take the focus
  // and select the record.
  other->setFocus(Qt::OtherFocusReason);
  ClickAt(Cell(1, 3));
  EXPECT_TRUE(grid->hasFocus());
  EXPECT_EQ(Current(), "n03");
  ClickAt(Cell(-1, 5), Qt::RightButton);  // indicator cell, any button
  EXPECT_EQ(Current(), "n05");
  QRect row2 = grid->CellRect(2, 2);
  // A row reaches past its last column: 40 pixels to the right of it, the height of the click
  // alone picks the record.
  ClickAt(QPoint(row2.right() + 40, row2.center().y()));  // right of the last column
  EXPECT_EQ(Current(), "n02");
  ClickAt(Cell(1, -1));  // title: nothing
  ClickAt(Cell(-1, -1));
  EXPECT_EQ(Current(), "n02");
  // A press and release on a title without a drag must not change the order of the fields either.
  EXPECT_EQ(table.Fields()[1]->FieldName(), "Name");
}

TEST_F(GridFixture, APressBelowTheLastRowOnlyGivesTheFocus) {
  Load(Numbered(3));
  table.Last();
  other->setFocus(Qt::OtherFocusReason);
  // Records fill rows 0 to 2, so row 5 is blank and there is no record to select.
  ClickAt(Cell(1, 5));
  EXPECT_TRUE(grid->hasFocus());
  EXPECT_EQ(Current(), "n02");
}

// A click while a record is pending finishes it and still lands on the clicked record,
// however finishing it shifted the rows.
TEST_F(GridFixture, APressWhileARecordIsPendingSelectsTheClickedRecord) {
  Load(Numbered(6));
  table.MoveBy(2);
  table.Insert();  // pending at row 2; n02..n05 shown one row lower
  ASSERT_EQ(Shown(4), "n03");
  // The press cancels the unset insertion, which moves the rows below it up by one: n03 goes from
  // row 4 to row 3. Looking up row 4 only afterwards would give n04, so the clicked record has to
  // be settled before the pending one is finished.
  ClickAt(Cell(1, 4));
  EXPECT_EQ(table.State(), State::dsBrowse);
  EXPECT_EQ(Current(), "n03");

  table.Insert();  // pending before n03
  table.FieldByName("Name")->SetAsString("a");  // files first when posted
  ASSERT_EQ(Shown(5), "n04");
  // Here the press posts instead of cancelling, because a field is set. The new record leaves row
  // 3 for the top, and the count of seven shows that it was kept.
  ClickAt(Cell(1, 5));
  EXPECT_EQ(table.RecordCount(), 7);
  EXPECT_EQ(Current(), "n04");

  table.First();
  table.Edit();
  table.FieldByName("Name")->SetAsString("zz");  // files last when posted
  ASSERT_EQ(Shown(2), "n01");
  // The edited record leaves the top row for the end when posted, so n01 moves from row 2 to row 1
  // and row 2 would then hold n02.
  ClickAt(Cell(1, 2));
  EXPECT_EQ(Current(), "n01");
}

TEST_F(GridFixture, DraggingATitleMovesTheField) {
  Load(Numbered(3));
  QPoint from = Cell(2, -1), to = Cell(1, -1);
  QTest::mousePress(grid, Qt::LeftButton, Qt::NoModifier, from);
  QTest::mouseMove(grid, (from + to) / 2);
  QTest::mouseMove(grid, to);
  QTest::mouseRelease(grid, Qt::LeftButton, Qt::NoModifier, to);
  // The drag reorders the table's own fields, and the grid's titles follow from them. Phone takes
  // the place of Name, which moves one to the right.
  EXPECT_EQ(table.Fields()[1]->FieldName(), "Phone");
  EXPECT_EQ(table.Fields()[2]->FieldName(), "Name");
  EXPECT_EQ(grid->ColumnTitle(1), "Phone");
  EXPECT_EQ(Current(), "n00");
  Load(Numbered(3));
  EXPECT_EQ(grid->ColumnTitle(1), "Name");  // the next file gives the order again
}

TEST_F(GridFixture, DraggingATitleOntoItselfOrAnErrorBoxMovesNothing) {
  Load(Numbered(3));
  QPoint from = Cell(0, -1), to = Cell(2, -1);
  QTest::mousePress(grid, Qt::LeftButton, Qt::NoModifier, from);
  // Released three pixels further on, still over the same title, so there is no new place for the
  // field.
  QTest::mouseRelease(grid, Qt::LeftButton, Qt::NoModifier, from + QPoint(3, 0));
  QTest::mousePress(grid, Qt::LeftButton, Qt::NoModifier, from);
  QTest::mouseMove(grid, to);
  // The event arrives in the middle of a drag, as when an error box takes over the mouse. It must
  // end the drag, so that the release over the last title finds nothing to drop and ID stays
  // first.
  QEvent cancel(static_cast<QEvent::Type>(kCancelModeEventType));
  QApplication::sendEvent(grid, &cancel);
  QTest::mouseRelease(grid, Qt::LeftButton, Qt::NoModifier, to);
  EXPECT_EQ(table.Fields()[0]->FieldName(), "ID");
  EXPECT_EQ(table.Fields()[2]->FieldName(), "Phone");
}

TEST_F(GridFixture, DraggingATitleBorderSizesTheColumnUntilTheTableCloses) {
  Load(Numbered(3));
  int before = grid->ColumnWidth(1);
  QRect title = grid->CellRect(1, -1);
  // QRect::right() is the last pixel inside the title, so one more is the line between the
  // columns, where the sizing drag starts.
  QPoint border(title.right() + 1, title.center().y());
  QTest::mouseMove(grid, border);
  EXPECT_EQ(grid->cursor().shape(), Qt::SplitHCursor);
  QTest::mousePress(grid, Qt::LeftButton, Qt::NoModifier, border);
  QTest::mouseMove(grid, border + QPoint(30, 0));
  QTest::mouseRelease(grid, Qt::LeftButton, Qt::NoModifier, border + QPoint(30, 0));
  int after = grid->ColumnWidth(1);
  EXPECT_EQ(after, before + 30);
  int avg = QFontMetrics(grid->font()).averageCharWidth();
  // The field stores its width in whole characters, rounded down. With an average of 7 pixels, a
  // column of 100 would be stored as 14.
  EXPECT_EQ(table.FieldByName("Name")->DisplayWidth(), after / avg);
  table.FieldByName("Name")->SetDisplayLabel("Full name");  // another layout change
  // The grid must keep the dragged width in pixels through a new layout. Worked out again from the
  // stored characters it would shrink, as 14 times 7 gives 98 and not 100.
  EXPECT_EQ(grid->ColumnWidth(1), after);
  EXPECT_EQ(grid->ColumnTitle(1), "Full name");

  // Released at 1 pixel or less: no change.
  QPoint b2(grid->CellRect(0, -1).right() + 1, border.y());
  int id_width = grid->ColumnWidth(0);
  QTest::mousePress(grid, Qt::LeftButton, Qt::NoModifier, b2);
  // From the border to the left edge of the title is the whole width of the column, which would
  // leave it at 0 pixels.
  QTest::mouseMove(grid, QPoint(grid->CellRect(0, -1).left(), b2.y()));
  QTest::mouseRelease(grid, Qt::LeftButton, Qt::NoModifier, QPoint(grid->CellRect(0, -1).left(), b2.y()));
  EXPECT_EQ(grid->ColumnWidth(0), id_width);
  EXPECT_EQ(table.FieldByName("ID")->DisplayWidth(), 10);

  Load(Numbered(3));
  // The dragged width lasts only while the table is open; the next load starts from the stored
  // size again.
  EXPECT_EQ(grid->ColumnWidth(1), before);
}

TEST_F(GridFixture, WheelMovesTheCurrentRecordOnePerNotch) {
  Load(Numbered(10));
  // Sends a turn of the wheel over the grid. The delta is in eighths of a degree, 120 to a usual
  // notch, and negative values go down the table.
  auto wheel = [&](int delta) {
    QPoint pos = Cell(1, 1);
    QWheelEvent e(pos, grid->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(grid, &e);
  };
  wheel(-120);
  wheel(-120);
  EXPECT_EQ(Current(), "n02");
  // Half a notch moves nothing but is remembered: the second 60 completes 120 and gives one step
  // up, from n02 to n01.
  wheel(60);
  EXPECT_EQ(Current(), "n02");
  wheel(60);
  EXPECT_EQ(Current(), "n01");
}

// ---- Scroll bars --------------------------------------------------------------------

TEST_F(GridFixture, VerticalBarArrowsTrackAndThumb) {
  Load(Numbered(30));
  QScrollBar* bar = grid->VerticalScrollBar();
  // The bar counts records from 1, so its value is one more than the index in the name: value 8
  // stands for n07.
  EXPECT_EQ(bar->minimum(), 1);
  EXPECT_EQ(bar->maximum(), 30);
  bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);  // one beyond the shown rows
  EXPECT_EQ(Current(), "n07");
  EXPECT_EQ(bar->value(), 8);
  // The arrows go one beyond the shown rows, not one from the current record. With n01 to n07
  // shown, the step up leads to n00.
  bar->triggerAction(QAbstractSlider::SliderSingleStepSub);  // shown now n01..n07
  EXPECT_EQ(Current(), "n00");
  bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
  EXPECT_EQ(Current(), "n07");
  bar->triggerAction(QAbstractSlider::SliderPageStepSub);
  EXPECT_EQ(Current(), "n00");

  // Acts out a drag of the thumb: taken hold of, moved, then let go. The checks are made after the
  // release.
  auto release_at = [&](int v) {
    bar->setSliderDown(true);
    bar->setSliderPosition(v);
    bar->setSliderDown(false);
  };
  release_at(15);
  EXPECT_EQ(Current(), "n14");
  // Row 3 is the middle of rows 0 to 6, so n14 is shown with three records on either side, n11 to
  // n17.
  EXPECT_EQ(table.ActiveRow(), 3);  // centred
  release_at(30);
  EXPECT_EQ(Current(), "n29");
  release_at(1);
  EXPECT_EQ(Current(), "n00");
}

TEST_F(GridFixture, HorizontalBarScrollsWholeColumnsAndCtrlRightScrollsBack) {
  Load(Numbered(3));
  // Too narrow for the three columns together, which is what brings up the horizontal bar.
  grid->resize(180, 153);
  QScrollBar* bar = grid->HorizontalScrollBar();
  ASSERT_TRUE(bar->isVisible());
  EXPECT_LT(grid->VisibleRowCount(), 7);
  bar->setValue(1);
  EXPECT_EQ(grid->LeftCol(), 1);
  // A column scrolled off to the left has no place on the grid and gives an empty rectangle, so
  // callers must check for that before using its edges.
  EXPECT_TRUE(grid->CellRect(0, 0).isEmpty());
  EXPECT_EQ(grid->CellRect(-1, 0).left(), 2);  // the indicator stays
  Key(Qt::Key_Right, Qt::ControlModifier);
  EXPECT_EQ(grid->LeftCol(), 0);
  // Scrolling sideways, by bar or by key, leaves the current record alone.
  EXPECT_EQ(Current(), "n00");
}

TEST_F(GridFixture, AHugeStoredDisplayWidthIsClampedAndPaintsAndScrolls) {
  // Widths in characters that overflow an int once turned into pixels.
  auto props = [](int field, const std::string& width) {
    return "<param name=\"FIELDPROPS\" field=\"" + std::to_string(field) + "\" type=\"string\" value=\"DisplayWidth=" +
           width + "\"/>";
  };
  std::string path = QDir(dir.path()).filePath("wide.xml").toStdString();
  QFile f(QString::fromStdString(path));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  // Fields count from 0 here, so Name and Phone get the huge widths and ID keeps its own. At 8
  // pixels a character, 300000000 would come to 2400000000 pixels, above the int limit of
  // 2147483647, which is the other width itself.
  std::string bytes = testpackets::ContactPacket(Numbered(3), props(1, "300000000") + props(2, "2147483647"));
  f.write(bytes.data(), static_cast<qint64>(bytes.size()));
  f.close();
  table.LoadFromFile(path);
  ASSERT_TRUE(table.Active());
  // The table keeps the stored number as it is; the limit is applied by the grid when it turns
  // characters into pixels.
  ASSERT_EQ(table.FieldByName("Name")->DisplayWidth(), 300000000);

  const int id_width = grid->ColumnWidth(0);
  EXPECT_LT(id_width, 200);
  EXPECT_EQ(grid->ColumnWidth(1), TDBGrid::kMaxColumnWidth);
  EXPECT_EQ(grid->ColumnWidth(2), TDBGrid::kMaxColumnWidth);
  EXPECT_FALSE(grid->grab().isNull());
  QScrollBar* bar = grid->HorizontalScrollBar();
  ASSERT_TRUE(bar->isVisible());
  // The bar's value is the index of the leftmost column, so with three columns it ends at 2,
  // however wide they are.
  EXPECT_EQ(bar->maximum(), 2);
  // Goes on to each wide column and then back to the first, so scrolling is tried in both
  // directions.
  for (int col : {1, 2, 0}) {
    SCOPED_TRACE(col);
    bar->setValue(col);
    EXPECT_EQ(grid->LeftCol(), col);
    EXPECT_FALSE(grid->grab().isNull());
    // The leftmost column begins right after the indicator: one pixel past its right edge is the
    // grid line, the second is the cell.
    EXPECT_EQ(grid->CellRect(col, 0).left(), grid->CellRect(-1, 0).right() + 2);
  }
  Key(Qt::Key_End, Qt::ControlModifier);
  EXPECT_EQ(Current(), "n02");
  // A width the table stores after the open is clamped the same way.
  table.FieldByName("ID")->SetDisplayWidth(INT_MAX);
  EXPECT_EQ(grid->ColumnWidth(0), TDBGrid::kMaxColumnWidth);
  EXPECT_FALSE(grid->grab().isNull());
}

TEST_F(GridFixture, MovingATitleToAnEdgeScrollsSideways) {
  Load(Numbered(3));
  grid->resize(180, 153);
  ASSERT_TRUE(grid->HorizontalScrollBar()->isVisible());
  QPoint from = Cell(0, -1);
  // Just inside the right end of the bar, at the height of the titles, so the drag stays on the
  // title row while it reaches the edge.
  QPoint edge(grid->HorizontalScrollBar()->geometry().right() - 1, from.y());
  QTest::mousePress(grid, Qt::LeftButton, Qt::NoModifier, from);
  QTest::mouseMove(grid, edge);
  // The drag at the edge starts the grid's scrolling timer; its steps are taken
  // here, one by one, rather than waited for.
  auto* timer = grid->findChild<QTimer*>(QStringLiteral("autoscroll"));
  // The timer is found by its object name, so renaming it in the grid makes this test fail here.
  ASSERT_NE(timer, nullptr);
  ASSERT_TRUE(timer->isActive()) << "holding a title at the edge does not scroll";
  // Calling the signal runs what is connected to it at once, so one call is one step: the leftmost
  // column goes from 0 to 1, then to 2.
  ASSERT_TRUE(QMetaObject::invokeMethod(timer, "timeout"));
  EXPECT_EQ(grid->LeftCol(), 1);
  ASSERT_TRUE(QMetaObject::invokeMethod(timer, "timeout"));
  EXPECT_EQ(grid->LeftCol(), 2);
  QTest::mouseRelease(grid, Qt::LeftButton, Qt::NoModifier, edge);
  // The drop after the scrolling must still take effect: ID has left the first place.
  EXPECT_NE(table.Fields()[0]->FieldName(), "ID");
}

// ---- Leaving the grid ------------------------------------------------------------------

TEST_F(GridFixture, LeavingTheGridCancelsOnlyAnUnsetInsertion) {
  Load(Numbered(3));
  table.Insert();
  // Nothing was set in the new record, so leaving by Tab drops it without a post or a question.
  Key(Qt::Key_Tab);
  EXPECT_TRUE(other->hasFocus());
  EXPECT_EQ(table.State(), State::dsBrowse);
  EXPECT_EQ(table.RecordCount(), 3);

  grid->setFocus(Qt::OtherFocusReason);
  table.Insert();
  table.FieldByName("Name")->SetAsString("best");
  QTest::mouseClick(other, Qt::LeftButton);
  EXPECT_TRUE(other->hasFocus());
  // With a field set, the insertion outlives the loss of focus: it is neither posted nor
  // cancelled, and what was typed waits for the user.
  EXPECT_EQ(table.State(), State::dsInsert);

  table.Cancel();
  table.Insert();
  // Not a mere question: asking whether the grid can be left cancels the unset insertion itself,
  // with no change of focus needed.
  EXPECT_TRUE(grid->CanLeave());
  EXPECT_EQ(table.State(), State::dsBrowse);
}

}  // namespace
}  // namespace gridtest
