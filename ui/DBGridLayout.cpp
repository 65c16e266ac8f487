// The record grid's layout: columns made from the table's fields, sizes derived
// from the font, the place of every cell, hit tests, and the scroll bars' ranges.
//
// Contract: nothing here changes the table except its shown capacity
// (SetShownCapacity in Relayout); everything else only reads it.
#include <QFontMetrics>
#include <QScrollBar>
#include <QStyle>
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "ui/DBGridPrivate.h"

using namespace dbgrid;

// The sum starts at left_col, so c == left_col gives FirstColX(). INT_MIN also comes back for a c
// past the last column; callers test for it before doing arithmetic on the result, as
// PaintDragFeedback does.
int TDBGrid::Impl::ColumnX(int c) const {
  if (c < left_col || c >= static_cast<int>(cols.size())) return INT_MIN;
  int x = FirstColX();
  for (int i = left_col; i < c; ++i) x += cols[static_cast<size_t>(i)].width + kLine;
  return x;
}

int TDBGrid::Impl::ColumnsEnd() const {
  int x = FirstColX();
  for (size_t i = static_cast<size_t>(left_col); i < cols.size(); ++i) x += cols[i].width + kLine;
  return x;
}

int TDBGrid::Impl::LastVisibleCol() const {
  int x = FirstColX();
  int last = left_col;
  for (size_t i = static_cast<size_t>(left_col); i < cols.size(); ++i) {
    // QRect::right() is the last pixel inside, so a column that starts exactly there still counts.
    // When not even left_col fits, left_col is returned.
    if (x > data_rect.right()) break;
    last = static_cast<int>(i);
    x += cols[i].width + kLine;
  }
  return last;
}

TDBGrid::Impl::Hit TDBGrid::Impl::HitTest(QPoint pt) const {
  Hit h;
  if (!data_rect.contains(pt)) return h;
  // With a pitch of 18, 40 pixels below the top gives 40 / 18 - 1 = row 1, and the title row gives
  // -1. The row is not checked against the number of records, so it can name blank space below
  // them.
  h.row = (pt.y() - Top()) / Pitch() - 1;
  int x = pt.x();
  if (x < FirstColX()) {
    h.col = -1;
  } else {
    h.col = -2;
    int cx = FirstColX();
    for (size_t i = static_cast<size_t>(left_col); i < cols.size(); ++i) {
      // The grid line counts as part of the column on its left.
      int w = cols[i].width + kLine;
      if (x < cx + w) {
        h.col = static_cast<int>(i);
        break;
      }
      cx += w;
    }
  }
  if (h.row == -1 && Open() && cols.front().field) {
    // Starting at kSizingZone + 1 accepts distances up to kSizingZone. The nearest border wins,
    // and a tie goes to the left one. Two pixels right of a border, col is already the next column
    // while size_col is still the one before it.
    int best = kSizingZone + 1;
    int cx = FirstColX();
    for (size_t i = static_cast<size_t>(left_col); i < cols.size(); ++i) {
      int border = cx + cols[i].width;  // the column's right line
      int d = std::abs(x - border);
      if (d < best) {
        best = d;
        h.size_col = static_cast<int>(i);
      }
      cx = border + kLine;
      if (cx > data_rect.right() + kSizingZone) break;
    }
  }
  return h;
}

void TDBGrid::Impl::UpdateMetrics() {
  QFontMetrics fm(self->font());
  row_h = fm.height() + 4;
  ind_w = std::max(kMarkW + 5, fm.height() - 2);
}

// Reckoned in 64 bits (a table file may store any int) and kept to what a screen
// can show, so every sum of column widths stays far inside an int.
int TDBGrid::Impl::DefaultWidth(const TField* f) const {
  QFontMetrics fm(self->font());
  const int64_t chars = f ? f->DisplayWidth() : 10;
  // The 4 covers kCellPad on both sides: 10 characters of 7 pixels make 74. A wider title then
  // widens the column.
  int64_t w = chars * fm.horizontalAdvance(QLatin1Char('0')) + 4;
  if (f) w = std::max<int64_t>(w, int64_t{fm.horizontalAdvance(ToQ(f->DisplayName()))} + 4);
  return ClampWidth(w);
}

int TDBGrid::Impl::ClampWidth(int64_t w) {
  // Zero is allowed, so a column can shrink to nothing but its grid line.
  return static_cast<int>(std::clamp<int64_t>(w, 0, TDBGrid::kMaxColumnWidth));
}

void TDBGrid::Impl::RebuildColumns() {
  cols.clear();
  TDataSet* ds = DataSet();
  if (ds && ds->Active()) {
    const TFields& fields = ds->Fields();
    for (int i = 0; i < fields.Count(); ++i) {
      TField* f = fields[i];
      if (!f->Visible()) continue;
      // Widths are keyed by field, not by position, so they follow a column that is moved.
      auto u = user_widths.find(f);
      cols.push_back({f, u != user_widths.end() ? u->second : DefaultWidth(f)});
    }
  }
  // cols is never left empty: HitTest calls cols.front(), and the closed table still needs a
  // column to paint.
  if (cols.empty()) cols.push_back({nullptr, DefaultWidth(nullptr)});
}

void TDBGrid::Impl::Relayout() {
  // A nested call while the layout is being worked out returns at once.
  if (in_layout) return;
  in_layout = true;
  QRect inner = self->rect().adjusted(kBorder, kBorder, -kBorder, -kBorder);
  int sb = self->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, vbar);
  TDataSet* ds = DataSet();
  bool open = ds && ds->Active();
  bool v_shown = open && ds->RecordCount() >= 2;
  // The vertical bar is settled first, from the record count alone, because its width reduces the
  // room that decides on the horizontal bar.
  int data_w = inner.width() - (v_shown ? sb : 0);
  int total = 0;
  for (const Column& c : cols) total += c.width + kLine;
  int room = data_w - ind_w - kLine;
  bool h_shown = total > room;
  int data_h = inner.height() - (h_shown ? sb : 0);
  data_rect = QRect(inner.left(), inner.top(), std::max(data_w, 0), std::max(data_h, 0));

  max_left = 0;
  if (h_shown) {
    // The first column that can lead while the rest fit; the last one at least.
    int n = static_cast<int>(cols.size());
    // Three columns of width 100 and a room of 210 give sums of 101, 202 and 303 from the right,
    // so max_left is 1.
    int sum = 0;
    max_left = n - 1;
    for (int i = n - 1; i >= 0; --i) {
      sum += cols[static_cast<size_t>(i)].width + kLine;
      if (sum > room) break;
      max_left = i;
    }
  }
  // The columns may have become fewer or narrower since left_col was set.
  left_col = std::clamp(left_col, 0, max_left);

  // The title row takes one pitch: a height of 200 at pitch 18 gives 11 - 1 = 10 whole rows.
  visible_rows = std::max(1, data_h / Pitch() - 1);

  vbar->setVisible(v_shown);
  if (v_shown) vbar->setGeometry(inner.right() + 1 - sb, inner.top(), sb, data_h);
  hbar->setVisible(h_shown);
  if (h_shown) {
    hbar->setGeometry(inner.left(), inner.bottom() + 1 - sb, data_w, sb);
    // Signals are blocked so that setting the bar from left_col is not taken for a scroll by the
    // user. The range goes first because setValue clamps to it.
    QSignalBlocker block(hbar);
    hbar->setRange(0, max_left);
    hbar->setPageStep(1);
    hbar->setValue(left_col);
  }
  SyncVBar();
  if (ds) ds->SetShownCapacity(visible_rows);
  in_layout = false;
}

void TDBGrid::Impl::SyncVBar() {
  TDataSet* ds = DataSet();
  if (!ds || !ds->Active() || !vbar->isVisible()) return;
  QSignalBlocker block(vbar);
  vbar->setRange(1, std::max(1, ds->RecordCount()));
  vbar->setPageStep(std::max(1, visible_rows));
  int recno = ds->RecNo();
  // A thumb being dragged is left where the user holds it; ThumbReleased moves the table
  // afterwards.
  if (recno > 0 && !vbar->isSliderDown()) vbar->setValue(recno);
}

void TDBGrid::Impl::SetLeftCol(int c) {
  // max_left comes from the last Relayout, so columns must be laid out before scrolling to them.
  c = std::clamp(c, 0, max_left);
  if (c == left_col) return;
  left_col = c;
  if (hbar->isVisible()) {
    QSignalBlocker block(hbar);
    hbar->setValue(c);
  }
  self->update();
}

void TDBGrid::Impl::Refresh(bool columns) {
  // Relayout must follow, since it sums the new widths and brings left_col back into range.
  if (columns) RebuildColumns();
  Relayout();
  self->update();
}

void TDBGrid::Impl::UpdateRow(int r) {
  // Row -1 would otherwise map to the title row.
  if (r < 0) return;
  self->update(QRect(data_rect.left(), RowTop(r), data_rect.width(), Pitch()));
}

Qt::Alignment TDBGrid::Impl::AlignmentOf(const TField* f) const {
  if (!f) return Qt::AlignLeft;
  switch (f->Alignment()) {
    case TAlignment::taRightJustify: return Qt::AlignRight;
    case TAlignment::taCenter: return Qt::AlignHCenter;
    case TAlignment::taLeftJustify: break;
  }
  return Qt::AlignLeft;
}

TDBGrid::TIndicator TDBGrid::Impl::Indicator() const {
  TDataSet* ds = DataSet();
  if (!ds || !ds->Active() || ds->ActiveRow() < 0) return TIndicator::None;
  switch (ds->State()) {
    case TDataSetState::dsEdit: return TIndicator::IBeam;
    case TDataSetState::dsInsert: return TIndicator::Asterisk;
    default: return TIndicator::Arrow;
  }
}

QString TDBGrid::Impl::CellText(int c, int r) const {
  // PaintedRows() is at least 1, so painting asks for row 0 even without records. RecordRows() is
  // 0 for a missing or closed table, so DataSet() is not null below.
  if (c < 0 || c >= static_cast<int>(cols.size()) || r < 0 || r >= RecordRows()) return QString();
  const TField* f = cols[static_cast<size_t>(c)].field;
  return f ? ToQ(DataSet()->DisplayTextAt(r, f)) : QString();
}
