// The record grid's private state and the members its parts share. Only the
// grid's own source files include this header.
//
// Geometry (widget coordinates), inside a 2-pixel sunken border:
//
//   +-----+------------+------------+---     title row: row_h high, then a line
//   | ind | title c0   | title c1   |
//   +-----+------------+------------+---     data row r: top = T + (r + 1) * pitch
//   |  >  | cell       | cell       |        pitch = row_h + 1 (the row line)
//
// The indicator column stays in place; data columns start at left_col. The vertical
// bar sits at the right inside the border, the horizontal one at the bottom.
//
// Who does what:
//   DBGridLayout.cpp   columns, metrics, geometry, hit tests, scroll bar ranges
//   DBGridPaint.cpp    painting: border, titles, data rows, lines, drag feedback
//   DBGridMoves.cpp    moves of the current record: keys, rows, scroll bar, delete
//   DBGridDrag.cpp     sizing and moving columns with the mouse
//   DBGridAccessible   what the grid tells assistive technology
//   DBGrid.cpp         the widget: Qt's events, the data source, the public view
//
// Contract: every member that calls a table operation may throw; callers at the
// edge of a Qt event run it through Application->Guard. Layout and painting
// members only read the table. ReportLater never throws.
#pragma once

#include <QRect>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ui/DBGrid.h"

class QColor;
class QPainter;
class QPalette;

namespace dbgrid {

constexpr int kBorder = 2;        // the sunken border
constexpr int kLine = 1;          // grid lines
constexpr int kCellPad = 2;       // text inset from a cell's left and right edges
constexpr int kSizingZone = 2;    // pixels either side of a title border that start sizing
constexpr int kMarkW = 6;         // indicator marks
constexpr int kMarkH = 11;
constexpr int kMoveMarkW = 3;     // the target mark while moving a column
constexpr int kAutoScrollMs = 120;
constexpr int kWheelNotch = 120;  // QWheelEvent angle units per notch

inline QString ToQ(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace dbgrid

struct TDBGrid::Impl {
  explicit Impl(TDBGrid* grid) : self(grid) {}

  TDBGrid* self;
  TDataSource* source = nullptr;
  QScrollBar* vbar = nullptr;
  QScrollBar* hbar = nullptr;
  QTimer autoscroll;

  struct Column {
    TField* field;  // nullptr: the closed table's empty column
    int width;
  };
  std::vector<Column> cols;
  // Widths the user set by dragging, kept until the table closes.
  std::map<const TField*, int> user_widths;
  int left_col = 0;
  int max_left = 0;
  // The field of the current column (nullptr: the first column), until the table
  // next opens or closes.
  const TField* current_field = nullptr;

  // Metrics and layout.
  int row_h = 17;
  int ind_w = 11;
  QRect data_rect;  // inside the border, without the scroll bars
  int visible_rows = 1;
  bool in_layout = false;

  enum class Drag { None, Size, Move };
  Drag drag = Drag::None;
  int drag_col = -1;
  int drag_x = 0;
  int move_target = -1;

  int wheel_rest = 0;

  // Texts of failures already reported by ReportLater, until the table next
  // opens or closes.
  std::set<std::string> reported;

  // ---- Table access ----
  TDataSet* DataSet() const { return source ? source->DataSet() : nullptr; }
  bool Open() const {
    TDataSet* ds = DataSet();
    return ds && ds->Active();
  }
  int Pitch() const { return row_h + dbgrid::kLine; }
  int Left() const { return data_rect.left(); }
  int Top() const { return data_rect.top(); }
  int FirstColX() const { return Left() + ind_w + dbgrid::kLine; }
  int RowTop(int r) const { return Top() + (r + 1) * Pitch(); }
  // Calls f(c, x, column) for each data column from the first shown one whose
  // left edge x lies within the data area, left to right.
  template <class F>
  void ForEachShownColumn(F f) const {
    for (int c = left_col, x = FirstColX(); c < static_cast<int>(cols.size()) && x <= data_rect.right(); ++c) {
      const Column& col = cols[static_cast<size_t>(c)];
      f(c, x, col);
      x += col.width + dbgrid::kLine;
    }
  }

  // Rows that have a record (an open empty or closed table paints one empty row).
  int RecordRows() const {
    TDataSet* ds = DataSet();
    return ds && ds->Active() ? ds->ShownCount() : 0;
  }
  int PaintedRows() const { return std::max(RecordRows(), 1); }

  // ---- Layout (DBGridLayout.cpp) ----
  // x of data column c's left edge, or INT_MIN when it is scrolled out to the left.
  int ColumnX(int c) const;
  // One past the right line of the last column.
  int ColumnsEnd() const;
  int LastVisibleCol() const;

  struct Hit {
    int col = -3;       // -1 indicator, >= 0 data column, -2 right of the last column
    int row = -3;       // -1 title row, >= 0 data row, -3 outside
    int size_col = -1;  // data column whose right border is under the point (title row)
  };
  Hit HitTest(QPoint pt) const;

  void UpdateMetrics();
  // A field's width in pixels from its stored width in characters, kept to what a
  // screen can show.
  int DefaultWidth(const TField* f) const;
  static int ClampWidth(int64_t w);
  void RebuildColumns();
  // Places the scroll bars, computes the visible rows and tells the table how many
  // rows to keep; brings both bars up to date.
  void Relayout();
  void SyncVBar();
  void SetLeftCol(int c);
  void Refresh(bool columns);
  void UpdateRow(int r);

  Qt::Alignment AlignmentOf(const TField* f) const;
  TIndicator Indicator() const;
  // The text the cell of data column c in shown row r shows: the field's display
  // text, "" for the closed table's column or a row without a record. Throws what
  // the table throws reading the value.
  QString CellText(int c, int r) const;

  // ---- Moves (DBGridMoves.cpp) ----
  bool InsertingUnset() const;
  // Makes the record shown at row r current, finishing a pending record first.
  void MoveToRow(int r);
  void DeleteWithConfirmation();
  // REQUIRES: the table is open.
  void HandleKey(int key, bool ctrl);
  void VScrollAction(int action);
  void ThumbReleased(int value);

  // ---- Column sizing and moving (DBGridDrag.cpp) ----
  void CancelDrag();
  int AvgCharWidth() const;
  void ApplyWidth(int c, int w);
  // The column position the pointer at x stands for while moving a column.
  int MoveTargetAt(int x) const;
  void MoveColumn(int from, int to);
  void AutoScrollStep();

  // ---- Painting (DBGridPaint.cpp) ----
  // Paints the sunken border and the corner between the scroll bars.
  void PaintFrame(QPainter& p) const;
  // Paints the grid inside the border within `clip`. A cell whose text cannot be
  // read is painted without it; the first such failure goes to *failure.
  void Paint(QPainter& p, const QRect& clip, std::exception_ptr* failure) const;
  void PaintTitles(QPainter& p, int end_x) const;
  void PaintRows(QPainter& p, const QRect& clip, int end_x, std::exception_ptr* failure) const;
  void PaintLines(QPainter& p, int end_y) const;
  void PaintDragFeedback(QPainter& p, int end_y) const;
  // The colours of the lines among the data rows and among the title and
  // indicator cells: each stands out from those cells (DBGridPaint.cpp).
  QColor DataLineColour() const;
  QColor FixedLineColour() const;
  // A grid line (kLine thick across): one device pixel thick at any scale.
  void FillLine(QPainter& p, const QRect& line, const QColor& colour) const;
  void PaintFixed(QPainter& p, const QRect& cell) const;
  void PaintSunken(QPainter& p, const QRect& cell) const;
  void PaintMark(QPainter& p, const QRect& cell, TIndicator mark) const;
  void PaintText(QPainter& p, const QRect& cell, const QString& text, Qt::Alignment align) const;

  // ---- Failures outside a handler (DBGrid.cpp) ----
  // Shows `error` through the error display once control is back in the event
  // loop (never in the middle of a paint or a table notification), unless a
  // failure with the same text was already reported since the table last opened
  // or closed.
  void ReportLater(std::exception_ptr error) noexcept;
};
