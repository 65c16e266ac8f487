// The record grid as assistive technology sees it, through Qt's accessibility
// interfaces: a table of the shown records with the painted titles and texts,
// the current record as the selection, and events as the current record moves.
#include <QAccessible>

#include "GridFixture.h"
#include "ui/DBGridAccessible.h"
#include "ui/Form.h"

namespace gridtest {
namespace {

// An accessibility event as it was sent: its kind and, for a cell, its place and
// text at that moment.
struct Sent {
  QAccessible::Event type;
  int row = -2, col = -2;
  QString text;
};
std::vector<Sent> sent;

void Record(QAccessibleEvent* e) {
  Sent s{e->type(), -2, -2, {}};
  if (QAccessibleInterface* iface = e->accessibleInterface()) {
    if (QAccessibleTableCellInterface* cell = iface->tableCellInterface()) {
      s.row = cell->rowIndex();
      s.col = cell->columnIndex();
      s.text = iface->text(QAccessible::Name);
    }
  }
  sent.push_back(s);
}

class GridAccessible : public GridFixture {
 protected:
  void SetUp() override {
    // The offscreen platform has no accessibility bridge and drops every event:
    // the grid's events are recorded where they leave it.
    previous = dbgrid_accessible::SetEventSink(Record);
    GridFixture::SetUp();
    sent.clear();
  }
  void TearDown() override {
    GridFixture::TearDown();
    dbgrid_accessible::SetEventSink(previous);
  }

  QAccessibleInterface* Table() { return QAccessible::queryAccessibleInterface(grid); }
  QAccessibleInterface* CellAt(int row, int col) { return Table()->tableInterface()->cellAt(row, col); }
  QString Text(QAccessibleInterface* iface) { return iface ? iface->text(QAccessible::Name) : "<none>"; }

  // The events of one kind on cells, as "row,col:text".
  std::vector<std::string> SentOf(QAccessible::Event type) const {
    std::vector<std::string> out;
    for (const Sent& s : sent)
      if (s.type == type)
        out.push_back(std::to_string(s.row) + "," + std::to_string(s.col) + ":" + s.text.toStdString());
    return out;
  }

  dbgrid_accessible::EventSink previous = nullptr;
};

TEST_F(GridAccessible, ATableOfTheShownRecordsWithThePaintedTitlesAndTexts) {
  Load({{"Smith", "1"}, {"Adams", "2"}, {"Jones", "3"}});
  QAccessibleInterface* table = Table();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->role(), QAccessible::Table);
  QAccessibleTableInterface* t = table->tableInterface();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rowCount(), 3);
  ASSERT_EQ(t->columnCount(), 3);

  const QStringList titles{"ID", "Name", "Phone"};
  const std::vector<QStringList> rows{{"2", "Adams", "2"}, {"3", "Jones", "3"}, {"1", "Smith", "1"}};
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(t->columnDescription(c), titles[c]);
    QList<QAccessibleInterface*> headers = CellAt(0, c)->tableCellInterface()->columnHeaderCells();
    ASSERT_EQ(headers.size(), 1);
    EXPECT_EQ(headers[0]->role(), QAccessible::ColumnHeader);
    EXPECT_EQ(Text(headers[0]), titles[c]);
    for (int r = 0; r < 3; ++r) {
      QAccessibleInterface* cell = CellAt(r, c);
      ASSERT_NE(cell, nullptr);
      EXPECT_EQ(cell->role(), QAccessible::Cell);
      EXPECT_EQ(Text(cell), rows[static_cast<size_t>(r)][c]) << r << "," << c;
      EXPECT_EQ(Text(cell), grid->CellText(c, r));  // what the grid paints there
      EXPECT_EQ(cell->rect(), QRect(grid->mapToGlobal(grid->CellRect(c, r).topLeft()), grid->CellRect(c, r).size()));
      // The same cell through the tree and through a point on the screen.
      int index = table->indexOfChild(cell);
      EXPECT_EQ(table->child(index), cell);
      EXPECT_EQ(cell->parent(), table);
      QPoint centre = cell->rect().center();
      EXPECT_EQ(table->childAt(centre.x(), centre.y()), cell);
    }
  }
  EXPECT_EQ(t->cellAt(3, 0), nullptr);
  EXPECT_EQ(t->cellAt(0, 3), nullptr);
}

TEST_F(GridAccessible, OnlyTheShownRecordsAreRowsAndTheClosedTableHasNone) {
  EXPECT_EQ(Table()->tableInterface()->rowCount(), 0);
  EXPECT_EQ(Table()->tableInterface()->columnCount(), 0);
  Load(Numbered(30));
  EXPECT_EQ(Table()->tableInterface()->rowCount(), grid->VisibleRowCount());
  Key(Qt::Key_End);
  EXPECT_EQ(Text(CellAt(grid->VisibleRowCount() - 1, 1)), "n29");
  table.Close();
  EXPECT_EQ(Table()->tableInterface()->rowCount(), 0);
  EXPECT_EQ(Table()->tableInterface()->columnCount(), 0);
  EXPECT_FALSE(SentOf(QAccessible::TableModelChanged).empty());
}

TEST_F(GridAccessible, TheCurrentRecordIsTheSelectionAndHoldsTheFocusedCell) {
  Load(Numbered(10));
  Key(Qt::Key_Down);
  Key(Qt::Key_Down);
  QAccessibleTableInterface* t = Table()->tableInterface();
  EXPECT_EQ(t->selectedRows(), QList<int>{2});
  EXPECT_EQ(t->selectedCellCount(), 3);
  for (int r = 0; r < t->rowCount(); ++r)
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(CellAt(r, c)->tableCellInterface()->isSelected(), r == 2) << r << "," << c;
      EXPECT_EQ(CellAt(r, c)->state().selected, r == 2) << r << "," << c;
    }
  EXPECT_EQ(Table()->focusChild(), CellAt(2, 0));
  EXPECT_TRUE(CellAt(2, 0)->state().focused);
  // Selecting through the interface is refused: the current record stays.
  EXPECT_FALSE(t->selectRow(5));
  EXPECT_EQ(Current(), "n02");

  other->setFocus(Qt::OtherFocusReason);
  EXPECT_FALSE(CellAt(2, 0)->state().focused);
  EXPECT_NE(Table()->focusChild(), CellAt(2, 0));
}

TEST_F(GridAccessible, MovesOfTheCurrentRecordAreSentAsSelectionAndFocus) {
  Load(Numbered(20));
  const int bottom = grid->VisibleRowCount() - 1;
  Key(Qt::Key_Down, Qt::ControlModifier);  // the bottom row
  ASSERT_EQ(table.ActiveRow(), bottom);
  sent.clear();

  // The next record scrolls in at the same row: still a move.
  Key(Qt::Key_Down);
  const std::string at_bottom = std::to_string(bottom) + ",0:" + std::to_string(bottom + 2);
  EXPECT_EQ(SentOf(QAccessible::Selection), std::vector<std::string>{at_bottom});
  EXPECT_EQ(SentOf(QAccessible::Focus), std::vector<std::string>{at_bottom});

  sent.clear();
  ClickAt(Cell(2, 1));  // n02, ID 3
  EXPECT_EQ(SentOf(QAccessible::Selection), std::vector<std::string>{"1,0:3"});

  // Without the focus the selection still moves; the focus is not claimed.
  other->setFocus(Qt::OtherFocusReason);
  sent.clear();
  table.Next();
  EXPECT_EQ(SentOf(QAccessible::Selection).size(), 1u);
  EXPECT_TRUE(SentOf(QAccessible::Focus).empty());

  // Coming back, the grid reports the focus on the current row.
  grid->setFocus(Qt::TabFocusReason);
  EXPECT_EQ(SentOf(QAccessible::Focus), std::vector<std::string>{"2,0:4"});  // n03

  // A change that moves nothing sends no selection.
  sent.clear();
  Key(Qt::Key_A);
  EXPECT_TRUE(SentOf(QAccessible::Selection).empty());
}

TEST_F(GridAccessible, TheMainWindowIsAWindow) {
  TForm form;
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&form);
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->role(), QAccessible::Window);
  // A widget inside it keeps its own role.
  EXPECT_NE(QAccessible::queryAccessibleInterface(form.Client())->role(), QAccessible::Window);
}

}  // namespace
}  // namespace gridtest
