// The record grid's accessibility interfaces: the table, its header and data
// cells, the factory that hands them to Qt, and the events that follow the grid.
//
// Children of the table, in order: one header cell per column, then the data
// cells record by record, then the grid's own visible child widgets (its scroll
// bars). Header and data cells are not QObjects: they are made when asked for,
// registered with Qt's accessibility cache and owned by it; the table interface
// keeps their ids, drops every one when the columns change and those past the
// last record when records go, and drops the rest when it goes itself.
#include "ui/DBGridAccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QWindow>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "table/DataSet.h"
#include "ui/DBGrid.h"

namespace {

// Set while accessibility is switched on through QAccessible::setActive (which the
// platform's bridge also calls when a screen reader appears).
class ActivationWatch : public QAccessible::ActivationObserver {
 public:
  void accessibilityActiveChanged(bool active) override { on = active; }
  bool on = false;
};
// Reachable for the program's life: Qt keeps the pointer.
ActivationWatch* const activation = new ActivationWatch;

dbgrid_accessible::EventSink sink = nullptr;

bool Listening() { return sink || activation->on || QAccessible::isActive(); }

void Send(QAccessibleEvent* e) {
  if (sink)
    sink(e);
  else
    QAccessible::updateAccessibility(e);
}

class GridTable;

// The table layer behind a grid, or nullptr while it is closed.
TDataSet* OpenDataSet(const TDBGrid* grid) {
  TDataSource* source = grid ? grid->DataSource() : nullptr;
  TDataSet* ds = source ? source->DataSet() : nullptr;
  return ds && ds->Active() ? ds : nullptr;
}

// A header cell (row -1) or a data cell of the grid: the record at place `row` in
// the grid's order, in column `col`.
class GridCell : public QAccessibleInterface, public QAccessibleTableCellInterface {
 public:
  GridCell(TDBGrid* grid, int row, int col) : grid_(grid), row_(row), col_(col) {}

  bool isValid() const override;
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return grid_ ? grid_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(grid_.data()); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text t) const override;
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override;
  QAccessible::Role role() const override { return row_ < 0 ? QAccessible::ColumnHeader : QAccessible::Cell; }
  QAccessible::State state() const override;
  void* interface_cast(QAccessible::InterfaceType t) override {
    return t == QAccessible::TableCellInterface && row_ >= 0 ? static_cast<QAccessibleTableCellInterface*>(this)
                                                              : nullptr;
  }

  // QAccessibleTableCellInterface
  bool isSelected() const override;
  QList<QAccessibleInterface*> columnHeaderCells() const override;
  QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
  int columnIndex() const override { return col_; }
  int rowIndex() const override { return row_; }
  int columnExtent() const override { return 1; }
  int rowExtent() const override { return 1; }
  QAccessibleInterface* table() const override { return parent(); }

  int Row() const { return row_; }
  int Col() const { return col_; }
  const TDBGrid* Grid() const { return grid_.data(); }
  // The text now in the table (no note taken of it).
  QString Current() const;
  // Whether the text differs from the one last handed out (false when none was);
  // notes the current one.
  bool TextChanged();

 private:
  // The painted row that shows this cell's record, or -1 when it is not painted.
  int ShownRow() const;

  QPointer<TDBGrid> grid_;
  int row_, col_;
  // The text last handed out: what a reader may have kept.
  mutable std::optional<QString> told_;
};

class GridTable : public QAccessibleWidget, public QAccessibleTableInterface {
 public:
  explicit GridTable(TDBGrid* grid) : QAccessibleWidget(grid, QAccessible::Table) {}
  ~GridTable() override { DropCells(-1); }

  TDBGrid* Grid() const { return static_cast<TDBGrid*>(widget()); }
  // Columns: one per field shown; none while the table is closed.
  int Cols() const { return Grid()->ColumnField(0) ? Grid()->ColumnCount() : 0; }
  // Rows: every record of the table.
  int Rows() const {
    TDataSet* ds = OpenDataSet(Grid());
    return ds && Cols() > 0 ? ds->OrderedCount() : 0;
  }
  // The current record's row, or -1 (also while no column is exposed).
  int CurrentRow() const {
    TDataSet* ds = OpenDataSet(Grid());
    int pos = ds && Cols() > 0 ? ds->OrderedPos() : -1;
    return pos < Rows() ? pos : -1;
  }
  // The row painted at the top, or -1.
  int TopRow() const {
    int current = CurrentRow(), shown = Grid()->CurrentRow();
    return current >= 0 && shown >= 0 ? current - shown : -1;
  }
  // The current row's cell that holds the focus: the grid's current column.
  int FocusCol() const { return std::clamp(Grid()->CurrentColumn(), 0, std::max(Cols() - 1, 0)); }

  // Header cell for row -1. nullptr outside the table.
  QAccessibleInterface* Cell(int row, int col) const;
  // Drops the cells of rows from `first_row` on (-1: the headers too).
  void DropCells(int first_row) const {
    for (auto it = cells_.begin(); it != cells_.end();) {
      if (it->first.first < first_row) {
        ++it;
        continue;
      }
      QAccessible::deleteAccessibleInterface(it->second);
      it = cells_.erase(it);
    }
  }

  void Follow();
  void FocusIn();

  // QAccessibleInterface
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }
  int childCount() const override {
    return static_cast<int>(std::min<int64_t>(CellCount() + QAccessibleWidget::childCount(), INT_MAX));
  }
  QAccessibleInterface* child(int index) const override;
  int indexOfChild(const QAccessibleInterface* child) const override;
  QAccessibleInterface* childAt(int x, int y) const override;
  QAccessibleInterface* focusChild() const override;

  // QAccessibleTableInterface
  QAccessibleInterface* caption() const override { return nullptr; }
  QAccessibleInterface* summary() const override { return nullptr; }
  QAccessibleInterface* cellAt(int row, int column) const override {
    return row >= 0 ? Cell(row, column) : nullptr;
  }
  int selectedCellCount() const override { return selectedRowCount() * Cols(); }
  QList<QAccessibleInterface*> selectedCells() const override;
  QString columnDescription(int column) const override {
    return column >= 0 && column < Cols() ? Grid()->ColumnTitle(column) : QString();
  }
  QString rowDescription(int) const override { return QString(); }
  int selectedColumnCount() const override { return 0; }
  int selectedRowCount() const override { return CurrentRow() >= 0 ? 1 : 0; }
  int columnCount() const override { return Cols(); }
  int rowCount() const override { return Rows(); }
  QList<int> selectedColumns() const override { return {}; }
  QList<int> selectedRows() const override {
    return CurrentRow() >= 0 ? QList<int>{CurrentRow()} : QList<int>{};
  }
  bool isColumnSelected(int) const override { return false; }
  bool isRowSelected(int row) const override { return row >= 0 && row == CurrentRow(); }
  bool selectRow(int) override { return false; }
  bool selectColumn(int) override { return false; }
  bool unselectRow(int) override { return false; }
  bool unselectColumn(int) override { return false; }
  void modelChange(QAccessibleTableModelChangeEvent*) override {}

 private:
  int64_t CellCount() const { return static_cast<int64_t>(Cols()) * (static_cast<int64_t>(Rows()) + 1); }
  // Sends a changed name for each cell already read (of row `only_row`, or of
  // every row when it is -1) whose text changed; returns the rows concerned.
  std::pair<int, int> TellChangedTexts(int only_row);
  void SendSelection(int row, QAccessible::Event type);
  // The columns' fields and titles, to see a changed layout.
  std::vector<std::pair<const void*, QString>> Layout() const {
    std::vector<std::pair<const void*, QString>> out;
    for (int c = 0; c < Cols(); ++c) out.emplace_back(Grid()->ColumnField(c), Grid()->ColumnTitle(c));
    return out;
  }

  mutable std::map<std::pair<int, int>, QAccessible::Id> cells_;
  // What was last reported: the columns, rows, the table's state, the painted top
  // row, the current row, record and column.
  bool known_ = false;
  std::vector<std::pair<const void*, QString>> layout_;
  int rows_ = 0;
  int state_ = -1;
  int top_ = -1;
  int current_row_ = -1, current_recno_ = -2, current_col_ = -1;
};

// ---- Cells ----

bool GridCell::isValid() const {
  if (!grid_) return false;
  auto* table = dynamic_cast<GridTable*>(QAccessible::queryAccessibleInterface(grid_.data()));
  return table && col_ >= 0 && col_ < table->Cols() && row_ >= -1 && row_ < table->Rows();
}

QString GridCell::Current() const {
  if (!isValid()) return QString();
  if (row_ < 0) return grid_->ColumnTitle(col_);
  TDataSet* ds = OpenDataSet(grid_.data());
  const TField* f = grid_->ColumnField(col_);
  try {
    return ds && f ? QString::fromStdString(ds->DisplayTextOrdered(row_, f)) : QString();
  } catch (...) {
    return QString();  // what the grid paints for a value it cannot read
  }
}

QString GridCell::text(QAccessible::Text t) const {
  if (t != QAccessible::Name) return QString();
  QString now = Current();
  told_ = now;
  return now;
}

bool GridCell::TextChanged() {
  if (!told_) return false;
  QString now = Current();
  if (now == *told_) return false;
  told_ = now;
  return true;
}

int GridCell::ShownRow() const {
  if (row_ < 0) return -1;
  auto* table = static_cast<GridTable*>(parent());
  int top = table ? table->TopRow() : -1;
  int shown = top >= 0 ? row_ - top : -1;
  return shown >= 0 && shown < grid_->RecordRowCount() ? shown : -1;
}

bool GridCell::isSelected() const {
  auto* table = grid_ ? static_cast<GridTable*>(parent()) : nullptr;
  return table && row_ >= 0 && row_ == table->CurrentRow();
}

QRect GridCell::rect() const {
  if (!isValid()) return QRect();
  int shown = row_ < 0 ? -1 : ShownRow();
  if (row_ >= 0 && shown < 0) return QRect();
  QRect r = grid_->CellRect(col_, shown);
  return r.isEmpty() ? QRect() : QRect(grid_->mapToGlobal(r.topLeft()), r.size());
}

QAccessible::State GridCell::state() const {
  QAccessible::State s;
  if (!isValid()) {
    s.invalid = true;
    return s;
  }
  if (rect().isEmpty()) s.invisible = s.offscreen = true;
  if (row_ >= 0) {
    s.readOnly = true;
    s.selectable = s.focusable = true;
    s.selected = isSelected();
    auto* table = static_cast<GridTable*>(parent());
    s.focused = s.selected && grid_->hasFocus() && col_ == table->FocusCol();
  }
  return s;
}

QList<QAccessibleInterface*> GridCell::columnHeaderCells() const {
  auto* table = grid_ ? static_cast<GridTable*>(parent()) : nullptr;
  QAccessibleInterface* header = table ? table->Cell(-1, col_) : nullptr;
  return header ? QList<QAccessibleInterface*>{header} : QList<QAccessibleInterface*>{};
}

// ---- Table ----

QAccessibleInterface* GridTable::Cell(int row, int col) const {
  if (col < 0 || col >= Cols() || row < -1 || row >= Rows()) return nullptr;
  auto key = std::make_pair(row, col);
  auto it = cells_.find(key);
  if (it != cells_.end()) {
    if (QAccessibleInterface* known = QAccessible::accessibleInterface(it->second)) return known;
    cells_.erase(it);
  }
  auto* cell = new GridCell(Grid(), row, col);
  cells_[key] = QAccessible::registerAccessibleInterface(cell);
  return cell;
}

QAccessibleInterface* GridTable::child(int index) const {
  if (index < 0) return nullptr;
  int cols = Cols();
  int64_t cells = CellCount();
  if (index < cells) return Cell(index / cols - 1, index % cols);
  return QAccessibleWidget::child(static_cast<int>(index - cells));
}

int GridTable::indexOfChild(const QAccessibleInterface* child) const {
  if (!child) return -1;
  if (auto* cell = dynamic_cast<const GridCell*>(child)) {
    if (cell->Grid() != Grid() || cell->Col() >= Cols() || cell->Row() >= Rows()) return -1;
    int64_t index = (static_cast<int64_t>(cell->Row()) + 1) * Cols() + cell->Col();
    return index > INT_MAX ? -1 : static_cast<int>(index);
  }
  int i = QAccessibleWidget::indexOfChild(child);
  int64_t index = i < 0 ? -1 : CellCount() + i;
  return index > INT_MAX ? -1 : static_cast<int>(index);
}

QAccessibleInterface* GridTable::childAt(int x, int y) const {
  QPoint pt = Grid()->mapFromGlobal(QPoint(x, y));
  const int top = TopRow();
  for (int shown = -1; shown < Grid()->RecordRowCount(); ++shown)
    for (int col = 0; col < Cols(); ++col)
      if (Grid()->CellRect(col, shown).contains(pt)) return shown < 0 ? Cell(-1, col) : Cell(top + shown, col);
  return QAccessibleWidget::childAt(x, y);
}

QAccessibleInterface* GridTable::focusChild() const {
  if (Grid()->hasFocus() && CurrentRow() >= 0) return Cell(CurrentRow(), FocusCol());
  return QAccessibleWidget::focusChild();
}

QList<QAccessibleInterface*> GridTable::selectedCells() const {
  QList<QAccessibleInterface*> out;
  if (CurrentRow() < 0) return out;
  for (int col = 0; col < Cols(); ++col) out.append(Cell(CurrentRow(), col));
  return out;
}

std::pair<int, int> GridTable::TellChangedTexts(int only_row) {
  std::pair<int, int> rows{INT_MAX, -1};
  auto from = only_row < 0 ? cells_.begin() : cells_.lower_bound({only_row, INT_MIN});
  for (auto it = from; it != cells_.end() && (only_row < 0 || it->first.first == only_row); ++it) {
    auto* cell = dynamic_cast<GridCell*>(QAccessible::accessibleInterface(it->second));
    if (!cell || cell->Row() < 0 || !cell->TextChanged()) continue;
    QAccessibleEvent e(cell, QAccessible::NameChanged);
    Send(&e);
    rows.first = std::min(rows.first, cell->Row());
    rows.second = std::max(rows.second, cell->Row());
  }
  return rows;
}

void GridTable::SendSelection(int row, QAccessible::Event type) {
  if (row < 0 || row >= Rows()) return;
  for (int col = 0; col < Cols(); ++col) {
    QAccessibleEvent e(Cell(row, col), type);
    Send(&e);
  }
}

void GridTable::Follow() {
  const int rows = Rows(), cols = Cols();
  TDataSet* ds = OpenDataSet(Grid());
  const int state = ds ? static_cast<int>(ds->State()) : -1;
  auto layout = Layout();
  const bool reset = !known_ || layout != layout_;
  if (reset) {
    DropCells(-1);
    QAccessibleTableModelChangeEvent e(Grid(), QAccessibleTableModelChangeEvent::ModelReset);
    Send(&e);
  } else {
    if (rows != rows_) {
      QAccessibleTableModelChangeEvent e(Grid(), rows > rows_ ? QAccessibleTableModelChangeEvent::RowsInserted
                                                               : QAccessibleTableModelChangeEvent::RowsRemoved);
      e.setFirstRow(std::min(rows, rows_));
      e.setLastRow(std::max(rows, rows_) - 1);
      e.setFirstColumn(0);
      e.setLastColumn(cols - 1);
      if (rows < rows_) DropCells(rows);
      Send(&e);
    }
    // Texts change with the table's state (edit, insert, post, cancel) and its
    // record count; otherwise only the pending record's values do.
    const bool any = rows != rows_ || state != state_;
    std::pair<int, int> changed = TellChangedTexts(any ? -1 : CurrentRow());
    if (changed.second >= 0) {
      QAccessibleTableModelChangeEvent e(Grid(), QAccessibleTableModelChangeEvent::DataChanged);
      e.setFirstRow(changed.first);
      e.setLastRow(changed.second);
      e.setFirstColumn(0);
      e.setLastColumn(cols - 1);
      Send(&e);
    }
  }
  const int top = TopRow();
  if (!reset && top != top_ && rows > 0) {
    QAccessibleEvent e(Grid(), QAccessible::VisibleDataChanged);
    Send(&e);
  }
  known_ = true;
  layout_ = std::move(layout);
  rows_ = rows;
  state_ = state;
  top_ = top;

  const int row = CurrentRow(), col = FocusCol();
  const int recno = ds ? ds->RecNo() : 0;
  const bool moved = reset || row != current_row_ || recno != current_recno_;
  const bool col_moved = col != current_col_;
  const int left = current_row_;
  current_row_ = row;
  current_recno_ = recno;
  current_col_ = col;
  if (!reset && left != row) SendSelection(left, QAccessible::SelectionRemove);
  if (row < 0) return;
  if (moved) SendSelection(row, QAccessible::SelectionAdd);
  if ((moved || col_moved) && Grid()->hasFocus()) FocusIn();
}

void GridTable::FocusIn() {
  if (CurrentRow() < 0) return;
  QAccessibleEvent focus(Cell(CurrentRow(), FocusCol()), QAccessible::Focus);
  Send(&focus);
}

QAccessibleInterface* Factory(const QString& class_name, QObject* object) {
  if (!object || !object->isWidgetType()) return nullptr;
  auto* widget = static_cast<QWidget*>(object);
  if (class_name == QLatin1String("TDBGrid")) return new GridTable(static_cast<TDBGrid*>(widget));
  // The main window: a window (a frame on the accessibility bus), where Qt would
  // report a plain top-level widget as a client area.
  if (class_name == QLatin1String("TForm") && widget->isWindow()) return new QAccessibleWidget(widget, QAccessible::Window);
  return nullptr;
}

GridTable* TableOf(TDBGrid* grid) {
  if (!Listening()) return nullptr;
  return dynamic_cast<GridTable*>(QAccessible::queryAccessibleInterface(grid));
}

}  // namespace

namespace dbgrid_accessible {

void Install() {
  static bool done = false;
  if (done) return;
  done = true;
  QAccessible::installActivationObserver(activation);
  QAccessible::installFactory(Factory);
}

void Follow(TDBGrid* grid) noexcept {
  try {
    if (GridTable* table = TableOf(grid)) table->Follow();
  } catch (...) {
    // Out of memory for an event: assistive technology misses this one.
  }
}

void FocusIn(TDBGrid* grid) noexcept {
  try {
    if (GridTable* table = TableOf(grid)) table->FocusIn();
  } catch (...) {
  }
}

EventSink SetEventSink(EventSink new_sink) { return std::exchange(sink, new_sink); }

}  // namespace dbgrid_accessible

// Before any window is shown, so the main window is asked of the factory too.
static void InstallGridAccessibility() { dbgrid_accessible::Install(); }
Q_COREAPP_STARTUP_FUNCTION(InstallGridAccessibility)
