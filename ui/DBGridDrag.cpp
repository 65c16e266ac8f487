// Sizing and moving columns with the mouse: the drag's state, the target a
// pointer position stands for, scrolling sideways at the edges, and what a
// finished drag does to the table (a field's width or place).
//
// Contract: CancelDrag and the members that only read never throw; ApplyWidth
// and MoveColumn change the table and may throw, so the caller guards them.
#include <QFontMetrics>

#include "ui/DBGridPrivate.h"

using namespace dbgrid;

void TDBGrid::Impl::CancelDrag() {
  if (drag == Drag::None) return;
  drag = Drag::None;
  drag_col = move_target = -1;
  autoscroll.stop();
  self->unsetCursor();
  self->update();
}

int TDBGrid::Impl::AvgCharWidth() const { return std::max(1, QFontMetrics(self->font()).averageCharWidth()); }

void TDBGrid::Impl::ApplyWidth(int c, int w) {
  TField* f = cols[static_cast<size_t>(c)].field;
  if (!f) return;
  w = ClampWidth(w);
  user_widths[f] = w;
  Refresh(true);
  f->SetDisplayWidth(std::max(1, w / AvgCharWidth()));
}

int TDBGrid::Impl::MoveTargetAt(int x) const {
  if (x < FirstColX()) return left_col;
  int cx = FirstColX();
  int last = LastVisibleCol();
  for (int i = left_col; i <= last; ++i) {
    cx += cols[static_cast<size_t>(i)].width + kLine;
    if (x < cx) return i;
  }
  return last;
}

void TDBGrid::Impl::MoveColumn(int from, int to) {
  if (from == to || from < 0 || to < 0) return;
  TField* f = cols[static_cast<size_t>(from)].field;
  TField* at = cols[static_cast<size_t>(to)].field;
  if (!f || !at) return;
  f->SetIndex(at->Index());
}

void TDBGrid::Impl::AutoScrollStep() {
  if (drag != Drag::Move) {
    autoscroll.stop();
    return;
  }
  if (drag_x < FirstColX() && left_col > 0)
    SetLeftCol(left_col - 1);
  else if (drag_x > data_rect.right() - kSizingZone && left_col < max_left)
    SetLeftCol(left_col + 1);
  else
    autoscroll.stop();
  move_target = MoveTargetAt(drag_x);
  self->update();
}
