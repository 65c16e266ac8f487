// The record grid as assistive technology sees it, through Qt's accessibility
// interfaces: a table of every record with the painted titles and texts, the
// current record as the selection, its cell in the current column as the focus,
// and the events a reader that keeps what it read needs to stay true.
#include <QAccessible>
#include <algorithm>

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

  // Reads every cell of a column, as a reader walking the table does.
  void ReadColumn(int col) {
    for (int r = 0; r < Table()->tableInterface()->rowCount(); ++r) Text(CellAt(r, col));
  }
  int Count(QAccessible::Event type) const {
    return static_cast<int>(std::count_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.type == type; }));
  }

  // The changed names of one column's cells, as "row,col:text".
  std::vector<std::string> NamesChanged(int col) const {
    std::vector<std::string> out;
    for (const Sent& s : sent)
      if (s.type == QAccessible::NameChanged && s.col == col)
        out.push_back(std::to_string(s.row) + "," + std::to_string(s.col) + ":" + s.text.toStdString());
    return out;
  }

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

TEST_F(GridAccessible, EveryRecordIsARowAndTheClosedTableHasNone) {
  EXPECT_EQ(Table()->tableInterface()->rowCount(), 0);
  EXPECT_EQ(Table()->tableInterface()->columnCount(), 0);
  Load(Numbered(30));
  ASSERT_GT(30, grid->VisibleRowCount());
  EXPECT_EQ(Table()->tableInterface()->rowCount(), 30);
  Key(Qt::Key_End);
  // Row k is record k + 1 wherever the grid has scrolled; reading moves nothing.
  EXPECT_EQ(Text(CellAt(29, 1)), "n29");
  EXPECT_EQ(Text(CellAt(0, 1)), "n00");
  EXPECT_EQ(Text(CellAt(0, 0)), "1");
  EXPECT_EQ(Current(), "n29");
  EXPECT_EQ(Table()->tableInterface()->selectedRows(), QList<int>{29});
  // A painted record's cell is where it is painted; the others are off screen.
  const int bottom = grid->VisibleRowCount() - 1;
  EXPECT_EQ(CellAt(29, 1)->rect(),
            QRect(grid->mapToGlobal(grid->CellRect(1, bottom).topLeft()), grid->CellRect(1, bottom).size()));
  EXPECT_FALSE(CellAt(29, 1)->state().offscreen);
  EXPECT_TRUE(CellAt(0, 1)->rect().isEmpty());
  EXPECT_TRUE(CellAt(0, 1)->state().offscreen);
  // A point on a painted row finds its record's cell.
  QPoint centre = CellAt(29, 1)->rect().center();
  EXPECT_EQ(Table()->childAt(centre.x(), centre.y()), CellAt(29, 1));
  EXPECT_EQ(CellAt(30, 0), nullptr);

  table.Close();
  EXPECT_EQ(Table()->tableInterface()->rowCount(), 0);
  EXPECT_EQ(Table()->tableInterface()->columnCount(), 0);
  EXPECT_FALSE(SentOf(QAccessible::TableModelChanged).empty());
}

TEST_F(GridAccessible, ALargeTableIsReadOnlyWhereAsked) {
  const int n = 20000;
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "r%05d", i);  // in name order as they come
    rows.emplace_back(name, "p");
  }
  Load(rows);
  QAccessibleTableInterface* t = Table()->tableInterface();
  EXPECT_EQ(t->rowCount(), n);
  // Header and data cells, then the grid's shown scroll bars.
  EXPECT_GE(Table()->childCount(), 3 * (n + 1) + 1);
  EXPECT_LE(Table()->childCount(), 3 * (n + 1) + 2);
  // Far records read right, by the tree and by the table, and the current one stays.
  const struct {
    int row;
    const char* name;
  } cases[] = {{n - 1, "r19999"}, {12345, "r12345"}, {7, "r00007"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(Text(CellAt(c.row, 1)), c.name);
    EXPECT_EQ(Text(Table()->child((c.row + 1) * 3 + 1)), c.name);
    EXPECT_EQ(Table()->indexOfChild(CellAt(c.row, 1)), (c.row + 1) * 3 + 1);
  }
  EXPECT_EQ(Current(), "r00000");
  EXPECT_EQ(t->selectedRows(), QList<int>{0});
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

  // A click in the Name column makes it the current column: the focused cell.
  ClickAt(Cell(1, 4));
  EXPECT_EQ(Current(), "n04");
  EXPECT_EQ(grid->CurrentColumn(), 1);
  EXPECT_EQ(Table()->focusChild(), CellAt(4, 1));
  EXPECT_TRUE(CellAt(4, 1)->state().focused);
  EXPECT_FALSE(CellAt(4, 0)->state().focused);

  other->setFocus(Qt::OtherFocusReason);
  EXPECT_FALSE(CellAt(4, 1)->state().focused);
  EXPECT_NE(Table()->focusChild(), CellAt(4, 1));
}

TEST_F(GridAccessible, MovesAreSentAsQtsItemViewsSendThem) {
  Load(Numbered(20));
  const int bottom = grid->VisibleRowCount() - 1;
  Key(Qt::Key_Down, Qt::ControlModifier);  // the bottom row
  ASSERT_EQ(table.ActiveRow(), bottom);
  sent.clear();

  // The next record scrolls in: the row left loses the selection, the row
  // reached gains it, the focus goes to its cell, and the painted rows changed.
  Key(Qt::Key_Down);
  const std::string b = std::to_string(bottom), n = std::to_string(bottom + 1);
  auto name = [](int i) { return "n" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
  EXPECT_EQ(SentOf(QAccessible::SelectionRemove),
            (std::vector<std::string>{b + ",0:" + std::to_string(bottom + 1), b + ",1:" + name(bottom),
                                      b + ",2:p" + name(bottom).substr(1)}));
  EXPECT_EQ(SentOf(QAccessible::SelectionAdd),
            (std::vector<std::string>{n + ",0:" + std::to_string(bottom + 2), n + ",1:" + name(bottom + 1),
                                      n + ",2:p" + name(bottom + 1).substr(1)}));
  EXPECT_EQ(SentOf(QAccessible::Focus), std::vector<std::string>{n + ",0:" + std::to_string(bottom + 2)});
  EXPECT_EQ(Count(QAccessible::VisibleDataChanged), 1);
  // The selection events leave a cell's state as the reader must keep it.
  for (const Sent& s : sent)
    if (s.type == QAccessible::SelectionRemove || s.type == QAccessible::SelectionAdd) {
      SCOPED_TRACE(s.row);
      EXPECT_EQ(CellAt(s.row, s.col)->state().selected, s.type == QAccessible::SelectionAdd);
    }

  // A click on another painted row, in the Name column: the focus lands on Name.
  sent.clear();
  ClickAt(Cell(1, 2));  // top row 1, so record n03
  EXPECT_EQ(SentOf(QAccessible::SelectionAdd).size(), 3u);
  EXPECT_EQ(SentOf(QAccessible::Focus), std::vector<std::string>{"3,1:n03"});
  EXPECT_EQ(Count(QAccessible::VisibleDataChanged), 0);  // nothing scrolled

  // Without the focus the selection still moves; the focus is not claimed.
  other->setFocus(Qt::OtherFocusReason);
  sent.clear();
  table.Next();
  EXPECT_EQ(SentOf(QAccessible::SelectionRemove).size(), 3u);
  EXPECT_EQ(SentOf(QAccessible::SelectionAdd).size(), 3u);
  EXPECT_TRUE(SentOf(QAccessible::Focus).empty());

  // Coming back, the grid reports the focus on the current cell, after Qt's own
  // focus on the grid.
  grid->setFocus(Qt::TabFocusReason);
  QApplication::processEvents();
  EXPECT_EQ(SentOf(QAccessible::Focus), std::vector<std::string>{"4,1:n04"});

  // A change that moves nothing sends no selection.
  sent.clear();
  Key(Qt::Key_A);
  EXPECT_TRUE(SentOf(QAccessible::SelectionAdd).empty());
  EXPECT_TRUE(SentOf(QAccessible::SelectionRemove).empty());
}

TEST_F(GridAccessible, TextsAReaderHasReadAreToldWhenTheyChange) {
  Load(Numbered(10));
  ReadColumn(1);  // names read, IDs not
  Key(Qt::Key_Down);
  Key(Qt::Key_Down);
  sent.clear();

  // n02 renamed: it moves to the end, the names below it move up a row.
  table.Edit();
  table.FieldByName("Name")->SetAsVariant(std::string("zz"));
  table.Post();
  // The pending value first, as the grid paints it, then the refiled names.
  std::vector<std::string> expected{"2,1:zz"};
  for (int r = 2; r < 10; ++r) expected.push_back(std::to_string(r) + ",1:" + (r < 9 ? "n0" + std::to_string(r + 1) : "zz"));
  EXPECT_EQ(NamesChanged(1), expected);
  // Of the IDs only those handed out (here with the selection events of rows 0
  // to 2) are told, and only where they changed.
  EXPECT_EQ(NamesChanged(0), std::vector<std::string>{"2,0:4"});
  EXPECT_FALSE(SentOf(QAccessible::TableModelChanged).empty());

  // A pending new record is a row of its own, at its place, read empty.
  sent.clear();
  table.First();
  table.Insert();
  EXPECT_EQ(Table()->tableInterface()->rowCount(), 11);
  EXPECT_EQ(Table()->tableInterface()->selectedRows(), QList<int>{0});
  EXPECT_EQ(Text(CellAt(0, 1)), "");
  EXPECT_EQ(Text(CellAt(10, 1)), "zz");
  table.Cancel();

  // A deleted record: the row past the end goes, the rows after it change.
  sent.clear();
  table.Delete();  // n00
  EXPECT_EQ(Table()->tableInterface()->rowCount(), 9);
  EXPECT_EQ(CellAt(9, 1), nullptr);
  ASSERT_FALSE(NamesChanged(1).empty());
  EXPECT_EQ(NamesChanged(1).front(), "0,1:n01");
  EXPECT_EQ(NamesChanged(1).back(), "8,1:zz");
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
