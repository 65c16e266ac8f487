// The record grid: a custom-painted view of a dataset's shown records, bound
// through a TDataSource. Read-only; selects whole rows.
//
// The grid never reads records it does not show: the dataset keeps the records
// around its current one (SetShownCapacity, ShownCount, ActiveRow, DisplayTextAt)
// and the grid paints those rows only. Every change of the table reaches the grid
// through DataEvent, synchronously, and the grid repaints what it concerns.
//
// Every table operation the grid starts (keys, clicks, wheel, scroll bars,
// Ctrl+Delete, leaving the grid) runs through the application's error display:
// an exception ends that handling and is shown; nothing escapes into Qt. A value
// that cannot be read while painting leaves its cell empty, the rest is painted,
// and the failure is shown once, after the paint (not again on every repaint
// until the table next opens or closes).
//
// Lifetime: the grid observes its data source until it is destroyed or given
// another one. A data source (or data set) that goes away first must be detached
// with SetDataSource(nullptr) before.
#pragma once

#include <QWidget>
#include <memory>

#include "table/DataSet.h"

class QScrollBar;

class TDBGrid : public QWidget, public TDataObserver {
  Q_OBJECT
 public:
  explicit TDBGrid(QWidget* parent = nullptr);
  ~TDBGrid() override;

  TDataSource* DataSource() const;
  void SetDataSource(TDataSource* source);

  // Asked by the form before the focus leaves the grid: cancels an insertion none of
  // whose fields is set. Returns false (the error already shown) when that failed,
  // and the focus must stay on the grid.
  bool CanLeave();

  // Never throws: a failure while following the change is shown by the error
  // display once the table's operation is over.
  void DataEvent(TDataEvent event, const TField* field, int distance) noexcept override;

  // ---- Read-only view of the grid's layout (for the window and for tests) ----

  // Data rows that fit wholly below the title row (at least 1). The grid sets the
  // dataset's shown capacity to this.
  int VisibleRowCount() const;
  // Data columns: one per visible field of the open table; one untitled column while
  // the table is closed.
  int ColumnCount() const;
  QString ColumnTitle(int col) const;
  int ColumnWidth(int col) const;
  // The widest a column is shown, in pixels, whatever width its field stores.
  static constexpr int kMaxColumnWidth = 32767;
  Qt::Alignment ColumnAlignment(int col) const;
  // The field a column shows (nullptr for the closed table's empty column).
  TField* ColumnField(int col) const;
  // The first data column shown after the indicator column (horizontal scrolling).
  int LeftCol() const;
  // A cell in widget coordinates: col -1 is the indicator column, row -1 the title
  // row, rows count from the top shown row. Empty when the cell is not on screen.
  QRect CellRect(int col, int row) const;

  // Rows that show a record (0 while the table is closed or empty).
  int RecordRowCount() const;
  // The row that shows the current record, or -1 when there is none.
  int CurrentRow() const;
  // The grid's current column: the data column of the last click on a record's
  // row (it follows its field when columns move), else the first; -1 while the
  // table is closed. Rows are selected whole, so it only says which cell of the
  // current row a screen reader speaks first.
  int CurrentColumn() const;
  // The text the data cell at (col, row) shows: the field's display text, empty for
  // the closed table's column or a row without a record. Throws what the table
  // throws reading the value.
  QString CellText(int col, int row) const;

  enum class TIndicator { None, Arrow, IBeam, Asterisk };
  // The mark the current row's indicator cell shows (None while closed or empty).
  TIndicator CurrentIndicator() const;

  QScrollBar* VerticalScrollBar() const;
  QScrollBar* HorizontalScrollBar() const;

  QSize sizeHint() const override;

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
