// The record grid's accessibility interfaces: the table, its header and data
// cells, the factory that hands them to Qt, and the events that follow the grid.
//
// Children of the table, in order: one header cell per column, then the data
// cells row by row, then the grid's own visible child widgets (its scroll bars).
// Header and data cells are not QObjects: they are registered with Qt's
// accessibility cache and owned by it; the table interface keeps their ids and
// drops them whenever the table's shape changes or the table interface goes.
#include "ui/DBGridAccessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>
#include <QWindow>
#include <algorithm>
#include <map>
#include <utility>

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

// A header cell (row -1) or a data cell of the grid.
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
  bool isSelected() const override { return grid_ && row_ >= 0 && row_ == grid_->CurrentRow(); }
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

 private:
  QPointer<TDBGrid> grid_;
  int row_, col_;
};

class GridTable : public QAccessibleWidget, public QAccessibleTableInterface {
 public:
  explicit GridTable(TDBGrid* grid) : QAccessibleWidget(grid, QAccessible::Table) {}
  ~GridTable() override { DropCells(); }

  TDBGrid* Grid() const { return static_cast<TDBGrid*>(widget()); }
  // Columns: one per field shown; none while the table is closed.
  int Cols() const { return Grid()->ColumnField(0) ? Grid()->ColumnCount() : 0; }
  int Rows() const { return Cols() > 0 ? Grid()->RecordRowCount() : 0; }
  // The current row's cell that holds the focus: the first data column in view.
  int FocusCol() const { return std::clamp(Grid()->LeftCol(), 0, std::max(Cols() - 1, 0)); }

  // Header cell for row -1. nullptr outside the table.
  QAccessibleInterface* Cell(int row, int col) const;
  void DropCells() const {
    for (const auto& entry : cells_) QAccessible::deleteAccessibleInterface(entry.second);
    cells_.clear();
  }

  void Follow();
  void FocusIn();

  // QAccessibleInterface
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
  }
  int childCount() const override { return CellCount() + QAccessibleWidget::childCount(); }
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
  void modelChange(QAccessibleTableModelChangeEvent* event) override {
    if (event->modelChangeType() != QAccessibleTableModelChangeEvent::DataChanged) DropCells();
  }

 private:
  int CellCount() const { return Cols() * (Rows() + 1); }
  // The current record's row, or -1 (also while no column is exposed).
  int CurrentRow() const { return Cols() > 0 && Grid()->CurrentRow() < Rows() ? Grid()->CurrentRow() : -1; }
  int RecNo() const {
    TDataSource* source = Grid()->DataSource();
    TDataSet* ds = source ? source->DataSet() : nullptr;
    return ds && ds->Active() ? ds->RecNo() : 0;
  }

  mutable std::map<std::pair<int, int>, QAccessible::Id> cells_;
  // What was last reported: the shape, and the current row and record.
  int rows_ = -1, cols_ = -1;
  int current_row_ = -2, current_recno_ = -2;
};

// ---- Cells ----

bool GridCell::isValid() const {
  if (!grid_) return false;
  auto* table = dynamic_cast<GridTable*>(QAccessible::queryAccessibleInterface(grid_.data()));
  return table && col_ >= 0 && col_ < table->Cols() && row_ >= -1 && row_ < table->Rows();
}

QString GridCell::text(QAccessible::Text t) const {
  if (t != QAccessible::Name || !isValid()) return QString();
  if (row_ < 0) return grid_->ColumnTitle(col_);
  try {
    return grid_->CellText(col_, row_);
  } catch (...) {
    return QString();  // what the grid paints for a value it cannot read
  }
}

QRect GridCell::rect() const {
  if (!isValid()) return QRect();
  QRect r = grid_->CellRect(col_, row_);
  return r.isEmpty() ? QRect() : QRect(grid_->mapToGlobal(r.topLeft()), r.size());
}

QAccessible::State GridCell::state() const {
  QAccessible::State s;
  if (!isValid()) {
    s.invalid = true;
    return s;
  }
  if (grid_->CellRect(col_, row_).isEmpty()) s.invisible = s.offscreen = true;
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
  int cols = Cols();
  if (index < 0) return nullptr;
  if (index < CellCount()) return Cell(index / cols - 1, index % cols);
  return QAccessibleWidget::child(index - CellCount());
}

int GridTable::indexOfChild(const QAccessibleInterface* child) const {
  if (!child) return -1;
  if (auto* cell = dynamic_cast<const GridCell*>(child)) {
    if (cell->Grid() != Grid() || cell->Col() >= Cols() || cell->Row() >= Rows()) return -1;
    return (cell->Row() + 1) * Cols() + cell->Col();
  }
  int i = QAccessibleWidget::indexOfChild(child);
  return i < 0 ? -1 : CellCount() + i;
}

QAccessibleInterface* GridTable::childAt(int x, int y) const {
  QPoint pt = Grid()->mapFromGlobal(QPoint(x, y));
  for (int row = -1; row < Rows(); ++row)
    for (int col = 0; col < Cols(); ++col)
      if (Grid()->CellRect(col, row).contains(pt)) return Cell(row, col);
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

void GridTable::Follow() {
  const int rows = Rows(), cols = Cols();
  bool reset = rows != rows_ || cols != cols_;
  if (reset) {
    rows_ = rows;
    cols_ = cols;
    DropCells();
    QAccessibleTableModelChangeEvent e(Grid(), QAccessibleTableModelChangeEvent::ModelReset);
    Send(&e);
  } else if (rows > 0 && cols > 0) {
    QAccessibleTableModelChangeEvent e(Grid(), QAccessibleTableModelChangeEvent::DataChanged);
    e.setFirstRow(0);
    e.setLastRow(rows - 1);
    e.setFirstColumn(0);
    e.setLastColumn(cols - 1);
    Send(&e);
  }
  const int row = CurrentRow(), recno = RecNo();
  bool moved = reset || row != current_row_ || recno != current_recno_;
  current_row_ = row;
  current_recno_ = recno;
  if (!moved || row < 0) return;
  QAccessibleEvent selection(Cell(row, FocusCol()), QAccessible::Selection);
  Send(&selection);
  if (Grid()->hasFocus()) FocusIn();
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
