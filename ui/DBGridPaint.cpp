// Painting the record grid: the sunken border, the title row, the data rows with
// their indicator marks, the grid lines, and the feedback of a column drag.
//
// Colours come from the palette. A grid line stands out from the cells it
// separates by at least kLineContrast (as a contrast ratio of relative
// luminances): the palette's own line colour (Mid among the data rows, Dark among
// the title and indicator cells) where it does, as in light palettes; where it
// does not, as in many dark ones, whose Mid lies close to their Base, that colour
// mixed with the text colour only as far as needed.
//
// Contract: painting only reads the table and the grid's layout; it changes
// nothing and shows nothing. Only the rows and columns that meet the clip are
// drawn. A cell whose text the table cannot give is drawn empty and the failure
// is handed back to the caller, which reports it after the paint.
#include <QPainter>
#include <QPalette>
#include <QScrollBar>
#include <algorithm>
#include <climits>
#include <cmath>

#include "ui/DBGridPrivate.h"

using namespace dbgrid;

namespace {

// The device pixel whose centre is the first at or after device coordinate v.
qreal SnapToPixel(qreal v) { return std::ceil(v - 0.5); }

// Edges of the border and of raised and sunken cells: one device pixel wide at
// any scale (a cosmetic pen).
QPen EdgePen(const QColor& colour) { return QPen(colour, 0); }

// The four edges of r: top and left in one colour, bottom and right in another
// (raised: the light one first; sunken: the dark one first).
void PaintBevel(QPainter& p, const QRect& r, const QColor& top_left, const QColor& bottom_right) {
  p.setPen(EdgePen(top_left));
  p.drawLine(r.topLeft(), r.topRight());
  p.drawLine(r.topLeft(), r.bottomLeft());
  p.setPen(EdgePen(bottom_right));
  p.drawLine(r.bottomLeft(), r.bottomRight());
  p.drawLine(r.topRight(), r.bottomRight());
}

constexpr double kLineContrast = 3.0;

// Relative luminance of an sRGB colour, 0 (black) to 1 (white).
double Luminance(const QColor& c) {
  auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

double Contrast(const QColor& a, const QColor& b) {
  const auto [dark, light] = std::minmax({Luminance(a), Luminance(b)});
  return (light + 0.05) / (dark + 0.05);
}

// `line` where it stands out from `cell` by kLineContrast; otherwise the first
// mix of `line` with `ink` that does, in steps of 1/64. An `ink` that does not
// stand out itself gives way to black or white, whichever stands out more (one of
// them always reaches 4.58:1).
QColor LineColour(const QColor& line, const QColor& cell, QColor ink) {
  if (Contrast(line, cell) >= kLineContrast) return line;
  if (Contrast(ink, cell) < kLineContrast)
    ink = Contrast(QColor(Qt::black), cell) > Contrast(QColor(Qt::white), cell) ? QColor(Qt::black) : QColor(Qt::white);
  constexpr int kSteps = 64;
  for (int i = 1; i < kSteps; ++i) {
    const double t = static_cast<double>(i) / kSteps;
    auto mix = [t](double a, double b) { return a + t * (b - a); };
    const QColor c = QColor::fromRgbF(static_cast<float>(mix(line.redF(), ink.redF())),
                                      static_cast<float>(mix(line.greenF(), ink.greenF())),
                                      static_cast<float>(mix(line.blueF(), ink.blueF())));
    if (Contrast(c, cell) >= kLineContrast) return c;
  }
  return ink;
}

}  // namespace

QColor TDBGrid::Impl::DataLineColour() const {
  const QPalette& pal = self->palette();
  return LineColour(pal.color(QPalette::Mid), pal.color(QPalette::Base), pal.color(QPalette::Text));
}

QColor TDBGrid::Impl::FixedLineColour() const {
  const QPalette& pal = self->palette();
  return LineColour(pal.color(QPalette::Dark), pal.color(QPalette::Button), pal.color(QPalette::ButtonText));
}

// A grid line is kLine logical pixels thick. At a fractional scale that is not a
// whole number of device pixels, so the line is drawn one device pixel thick on
// the first device pixel of its place: crisp, never smeared over two pixels.
void TDBGrid::Impl::FillLine(QPainter& p, const QRect& line, const QColor& colour) const {
  const QTransform t = p.deviceTransform();
  if (t.type() <= QTransform::TxTranslate) {
    p.fillRect(line, colour);
    return;
  }
  QRectF d = t.mapRect(QRectF(line));
  const qreal left = SnapToPixel(d.left()), top = SnapToPixel(d.top());
  const qreal right = line.width() == kLine ? left + 1 : SnapToPixel(d.right());
  const qreal bottom = line.height() == kLine ? top + 1 : SnapToPixel(d.bottom());
  p.fillRect(t.inverted().mapRect(QRectF(QPointF(left, top), QPointF(right, bottom))), colour);
}

// The border is painted as fills of whole logical pixels, not as lines: at a
// fractional scale a logical pixel covers one device pixel or two, and the grid
// paints opaquely (the window's backing store is not cleared under it), so a
// device pixel left unpainted would keep whatever was there before. The inner box
// is filled first, and the outer edges reach past the widget's edge, into the
// device pixels it covers only in part; what lies outside is clipped away.
void TDBGrid::Impl::PaintFrame(QPainter& p) const {
  // Border: a single sunken edge.
  const QPalette& pal = self->palette();
  const QRect r = self->rect();
  const int w = r.width(), h = r.height();
  // Outer: top and left dark, bottom and right light.
  p.fillRect(QRect(0, 0, w + 1, h + 1), pal.color(QPalette::Light));
  p.fillRect(QRect(0, 0, w - 1, 1), pal.color(QPalette::Mid));
  p.fillRect(QRect(0, 0, 1, h - 1), pal.color(QPalette::Mid));
  // Inner, with all it encloses.
  p.fillRect(QRect(1, 1, w - 2, h - 2), pal.color(QPalette::Button));
  p.fillRect(QRect(1, 1, w - 3, 1), pal.color(QPalette::Shadow));
  p.fillRect(QRect(1, 1, 1, h - 3), pal.color(QPalette::Shadow));
}

void TDBGrid::Impl::Paint(QPainter& p, const QRect& clip, std::exception_ptr* failure) const {
  QRect area = data_rect & clip;
  if (area.isEmpty()) return;
  p.setClipRect(area);
  p.fillRect(area, self->palette().base());

  int end_x = std::min(ColumnsEnd(), data_rect.right() + 1);
  int end_y = RowTop(PaintedRows());
  if (clip.top() < Top() + Pitch()) PaintTitles(p, end_x);
  PaintRows(p, clip, end_x, failure);
  PaintLines(p, end_y);
  PaintDragFeedback(p, end_y);
}

// ---- Titles ----

void TDBGrid::Impl::PaintTitles(QPainter& p, int end_x) const {
  const QPalette& pal = self->palette();
  PaintFixed(p, QRect(Left(), Top(), ind_w, row_h));
  p.setFont(self->font());
  ForEachShownColumn([&](int c, int x, const Column& col) {
    const QRect cell(x, Top(), col.width, row_h);
    if (drag == Drag::Move && c == drag_col)
      PaintSunken(p, cell);
    else
      PaintFixed(p, cell);
    if (col.field) {
      p.setPen(pal.color(QPalette::WindowText));
      PaintText(p, cell, ToQ(col.field->DisplayName()), Qt::AlignLeft);
    }
  });
  FillLine(p, QRect(Left(), Top() + row_h, end_x - Left(), kLine), FixedLineColour());
}

// ---- Data rows ----

void TDBGrid::Impl::PaintRows(QPainter& p, const QRect& clip, int end_x, std::exception_ptr* failure) const {
  const QPalette& pal = self->palette();
  TDataSet* ds = DataSet();
  int first = std::max(0, (clip.top() - Top()) / Pitch() - 1);
  int last = std::min(PaintedRows() - 1, (clip.bottom() - Top()) / Pitch() - 1);
  int active = ds && ds->Active() ? ds->ActiveRow() : -1;
  bool focus = self->hasFocus();
  const QColor fixed_line = FixedLineColour(), data_line = DataLineColour();
  for (int r = first; r <= last; ++r) {
    int y = RowTop(r);
    QRect ind(Left(), y, ind_w, row_h);
    PaintFixed(p, ind);
    if (r == active) PaintMark(p, ind, Indicator());
    bool current = r == active && focus;
    ForEachShownColumn([&](int c, int x, const Column& col) {
      const QRect cell(x, y, col.width, row_h);
      if (current) p.fillRect(cell, pal.highlight());
      QString text;
      try {
        text = CellText(c, r);
      } catch (...) {
        if (!*failure) *failure = std::current_exception();
      }
      if (!text.isEmpty()) {
        p.setPen(pal.color(current ? QPalette::HighlightedText : QPalette::Text));
        PaintText(p, cell, text, AlignmentOf(col.field));
      }
    });
    FillLine(p, QRect(Left(), y + row_h, ind_w + kLine, kLine), fixed_line);
    FillLine(p, QRect(FirstColX(), y + row_h, end_x - FirstColX(), kLine), data_line);
  }
}

// ---- Column lines ----

// The indicator's line, then one after each data column: the title row's part in
// the fixed colour, the data rows' part in the data colour.
void TDBGrid::Impl::PaintLines(QPainter& p, int end_y) const {
  const QColor fixed_line = FixedLineColour(), data_line = DataLineColour();
  FillLine(p, QRect(Left() + ind_w, Top(), kLine, end_y - Top()), fixed_line);
  ForEachShownColumn([&](int, int x, const Column& col) {
    const int line = x + col.width;
    FillLine(p, QRect(line, Top(), kLine, row_h), fixed_line);
    FillLine(p, QRect(line, Top() + Pitch(), kLine, end_y - Top() - Pitch()), data_line);
  });
}

// ---- Drag feedback ----

// While sizing: a line under the pointer. While moving: a bar at the target.
void TDBGrid::Impl::PaintDragFeedback(QPainter& p, int end_y) const {
  const QPalette& pal = self->palette();
  if (drag == Drag::Size) {
    FillLine(p, QRect(drag_x, Top(), kLine, data_rect.height()), pal.color(QPalette::Text));
  } else if (drag == Drag::Move && move_target >= 0 && move_target != drag_col) {
    int x = ColumnX(move_target);
    if (x != INT_MIN) {
      if (move_target > drag_col)
        x += cols[static_cast<size_t>(move_target)].width;
      else
        x -= kLine;
      p.fillRect(QRect(x - kMoveMarkW / 2, Top(), kMoveMarkW, end_y - Top()), pal.highlight());
    }
  }
}

// ---- Cells ----

void TDBGrid::Impl::PaintFixed(QPainter& p, const QRect& cell) const {
  const QPalette& pal = self->palette();
  p.fillRect(cell, pal.button());
  PaintBevel(p, cell, pal.color(QPalette::Light), pal.color(QPalette::Mid));
}

void TDBGrid::Impl::PaintSunken(QPainter& p, const QRect& cell) const {
  const QPalette& pal = self->palette();
  p.fillRect(cell, pal.button());
  PaintBevel(p, cell, pal.color(QPalette::Mid), pal.color(QPalette::Light));
}

void TDBGrid::Impl::PaintMark(QPainter& p, const QRect& cell, TIndicator mark) const {
  int x = cell.left() + (cell.width() - kMarkW) / 2;
  int y = cell.top() + (cell.height() - kMarkH) / 2;
  QColor c = self->palette().color(QPalette::ButtonText);
  auto px = [&](int dx, int dy, int w, int h) { p.fillRect(x + dx, y + dy, w, h, c); };
  switch (mark) {
    case TIndicator::Arrow:
      for (int i = 0; i < kMarkW; ++i) px(i, i, 1, kMarkH - 2 * i);
      break;
    case TIndicator::IBeam:
      px(0, 0, 2, 1);
      px(3, 0, 2, 1);
      px(2, 1, 1, kMarkH - 2);
      px(0, kMarkH - 1, 2, 1);
      px(3, kMarkH - 1, 2, 1);
      break;
    case TIndicator::Asterisk:
      px(2, 2, 1, 7);
      for (int i = 0; i < 5; ++i) {
        if (i == 2) continue;
        px(i, 3 + i, 1, 1);
        px(4 - i, 3 + i, 1, 1);
      }
      px(0, 5, 5, 1);
      break;
    case TIndicator::None:
      break;
  }
}

void TDBGrid::Impl::PaintText(QPainter& p, const QRect& cell, const QString& text, Qt::Alignment align) const {
  if (text.isEmpty()) return;
  p.save();
  p.setClipRect(cell, Qt::IntersectClip);
  p.drawText(cell.adjusted(kCellPad, 0, -kCellPad, 0), static_cast<int>(align | Qt::AlignVCenter) | Qt::TextSingleLine,
             text);
  p.restore();
}
