// The main window's stored layout, its start and its end.
#include <QAccessible>
#include <QFontMetrics>
#include <QStyle>

#include "AppFixture.h"

namespace apptest {
namespace {

// Checks the main window against fixed expectations: its geometry, captions, fonts, accessible
// names, initial focus, keyboard navigation and what closing leaves on disk. The tests share the
// fixture's form and its scripted modal UI, which records the dialogs shown, so a key press is
// judged by the focus it moves or the dialog it opens. The closing test first loads a table
// through the open dialog, then compares the folders after the form is gone.
class Window : public AppFixture {};

TEST_F(Window, SettingsAndControlsOfTheStoredLayout) {
  EXPECT_EQ(form->windowTitle().toStdString(), "Работа с файловыми базами данных");
  // Offscreen there is no frame: the client area has the outer size.
  EXPECT_EQ(form->frameGeometry(), QRect(210, 131, 626, 230));

  struct Control {
    QWidget* w;
    QRect place;
    const char* caption;
  };
  const Control controls[] = {
      {form->Button1, {8, 160, 75, 25}, "Сохранить"},
      {form->DBGrid1, {0, 0, 617, 153}, nullptr},
      {form->Button2, {88, 160, 75, 25}, "Открыть"},
      {form->Button3, {168, 160, 75, 25}, "Вставить"},
      {form->Button4, {248, 160, 89, 25}, "Редактировать"},
      {form->Button5, {344, 160, 75, 25}, "Удалить"},
      {form->Button6, {424, 160, 75, 25}, "Поиск"},
  };
  // Filled in the table's sequence, so the rows above also state the expected tab order: the grid
  // comes second, between Button1 and Button2, although it lies above the buttons.
  std::vector<QWidget*> order;
  for (const auto& c : controls) {
    order.push_back(c.w);
    EXPECT_EQ(c.w->geometry(), c.place);
    EXPECT_TRUE(c.w->isVisible());
    EXPECT_TRUE(c.w->isEnabled());
    // The null caption marks the grid, which is not a TButton; this check keeps the static_cast
    // below valid.
    if (c.caption) {
      auto* b = static_cast<TButton*>(c.w);
      EXPECT_EQ(b->Caption(), c.caption);
      EXPECT_FALSE(b->isDefault());
      EXPECT_FALSE(b->autoDefault());
      // The whole caption fits between the button's margins.
      const int margin = b->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, b);
      // For Button4, 89 wide, the text may take at most 89 minus both margins.
      EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()) + 2 * margin, c.place.width())
          << c.caption;
    }
  }
  EXPECT_EQ(form->TabOrderList(), order);
  EXPECT_EQ(form->Button4->font().family().toStdString(), "Liberation Sans");
  EXPECT_EQ(form->Button4->font().pixelSize(), 11);
  // font() gives the family asked for, QFontInfo the one actually matched, so a substituted font
  // fails only here.
  EXPECT_EQ(QFontInfo(form->Button4->font()).family().toStdString(), "Liberation Sans");
}

TEST_F(Window, AScreenReaderFindsTheGridByItsNameInTheWindowsLanguage) {
  QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(form->DBGrid1);
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(grid->role(), QAccessible::Table);
  EXPECT_EQ(grid->text(QAccessible::Name), QStringLiteral("Таблица контактов"));
  // The window it is in is named by its caption.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(form.get())->text(QAccessible::Name),
            QStringLiteral("Работа с файловыми базами данных"));
}

TEST_F(Window, StartsWithAClosedTableAndTheFocusOnButton1) {
  EXPECT_FALSE(form->ClientDataSet1->Active());
  EXPECT_EQ(form->DataSource1->DataSet(), form->ClientDataSet1.get());
  EXPECT_EQ(form->DBGrid1->DataSource(), form->DataSource1.get());
  EXPECT_EQ(QApplication::focusWidget(), form->Button1);
  // So Enter at once opens the save dialog.
  QTest::keyClick(form->Button1, Qt::Key_Return);
  // Stops the test when nothing was shown, since the next line indexes the first entry.
  ASSERT_EQ(modal->shown.size(), 1u);
  EXPECT_EQ(modal->shown[0].kind, "save");
}

TEST_F(Window, FocusMovesThroughTheGridAndTheButtons) {
  struct Case {
    QWidget* from;
    Qt::Key key;
    Qt::KeyboardModifiers mods;
    QWidget* to;
  };
  const Case cases[] = {
      {form->Button1, Qt::Key_Right, Qt::NoModifier, form->DBGrid1},
      {form->DBGrid1, Qt::Key_Tab, Qt::NoModifier, form->Button2},
      {form->DBGrid1, Qt::Key_Backtab, Qt::ShiftModifier, form->Button1},
      {form->Button2, Qt::Key_Up, Qt::NoModifier, form->DBGrid1},
      {form->Button6, Qt::Key_Tab, Qt::NoModifier, form->Button1},
      {form->Button1, Qt::Key_Backtab, Qt::ShiftModifier, form->Button6},
  };
  for (const auto& c : cases) {
    // Each case sets its own starting focus, so it does not depend on where the previous one
    // ended.
    ASSERT_TRUE(form->FocusControl(c.from));
    QTest::keyClick(c.from, c.key, c.mods);
    EXPECT_EQ(QApplication::focusWidget(), c.to) << c.from->objectName().toStdString() << " " << c.key;
  }
  // Enter in the grid clicks no button.
  ASSERT_TRUE(form->FocusControl(form->DBGrid1));
  QTest::keyClick(form->DBGrid1, Qt::Key_Return);
  EXPECT_TRUE(modal->shown.empty());
}

TEST_F(Window, ClosingWritesNothingEvenWithAPendingRecord) {
  OpenThroughDialog(Write("t.xml", ContactPacket({{"Ann", "1"}})));
  form->ClientDataSet1->Fields()[0]->SetIndex(2);  // ID moved behind Phone
  Click(form->Button3);                            // fails at ID: the record stays pending
  // Without a pending insert, the checks after closing would prove nothing about unsaved records.
  ASSERT_EQ(form->ClientDataSet1->State(), TDataSetState::dsInsert);
  form->close();
  // Destroys the form before the files are read, so a write from its destructor would be caught as
  // well as one from close().
  form.reset();
  EXPECT_TRUE(fs::is_empty(root / "start"));
  EXPECT_EQ(FileRows(root / "data" / "t.xml"), (std::vector<Row>{{"Ann", "1"}}));
  // test.xml beside the opened table is where a successful insert writes.
  EXPECT_FALSE(fs::exists(root / "data" / "test.xml"));
}

}  // namespace
}  // namespace apptest
