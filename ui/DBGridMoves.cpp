// Moves of the table's current record started from the grid: the keys, a row
// chosen by its place, the vertical scroll bar, and Ctrl+Delete.
//
// Contract: each member calls the table's own moves and operations, which finish
// a pending record first and may throw; the caller runs it through the error
// display (Application->Guard). REQUIRES: the table is open, unless said otherwise.
#include <QScrollBar>

#include "ui/Application.h"
#include "ui/DBGridPrivate.h"

bool TDBGrid::Impl::InsertingUnset() const {
  TDataSet* ds = DataSet();
  return ds->State() == TDataSetState::dsInsert && !ds->Modified();
}

// A pending record is finished first; since that can add, drop or refile a row,
// the chosen record is found again by its record number.
void TDBGrid::Impl::MoveToRow(int r) {
  TDataSet* ds = DataSet();
  int active = ds->ActiveRow();
  if (active < 0 || r < 0 || r >= ds->ShownCount() || r == active) return;
  if (ds->State() == TDataSetState::dsBrowse) {
    ds->MoveBy(r - active);
    return;
  }
  int target = ds->RecNoAt(r);
  bool inserting = ds->State() == TDataSetState::dsInsert;
  int edited = inserting ? 0 : ds->RecNo();
  bool posts = ds->Modified();
  ds->CheckBrowseMode();
  if (posts) {
    int now = ds->RecNo();  // where the posted record stands
    if (!inserting && target > edited) --target;
    if (target >= now) ++target;
  }
  if (ds->RecNo() > 0) ds->MoveBy(target - ds->RecNo());
}

void TDBGrid::Impl::DeleteWithConfirmation() {
  TDataSet* ds = DataSet();
  if (ds->IsEmpty() || !ds->CanModify()) return;
  if (!Application->Modal().Confirm(self, "Confirm", "Delete record?")) return;
  ds->Delete();
}

void TDBGrid::Impl::HandleKey(int key, bool ctrl) {
  TDataSet* ds = DataSet();
  // Whole rows are selected and there is no cell cursor, so Right and Left step
  // through the records like Down and Up; Ctrl+Right only brings the view back to
  // the first data column after the horizontal bar scrolled it.
  switch (key) {
    case Qt::Key_Down:
    case Qt::Key_Right:
      if (ctrl) {
        if (key == Qt::Key_Down)
          MoveToRow(ds->ShownCount() - 1);
        else
          SetLeftCol(0);
      } else if (InsertingUnset()) {
        if (!ds->PendingAtEnd()) ds->Cancel();
      } else {
        ds->MoveBy(1);
      }
      break;
    case Qt::Key_Up:
    case Qt::Key_Left:
      if (ctrl) {
        if (key == Qt::Key_Up) MoveToRow(0);
      } else if (InsertingUnset() && ds->PendingAtEnd()) {
        ds->Cancel();
      } else {
        ds->MoveBy(-1);
      }
      break;
    case Qt::Key_PageDown:
      if (ctrl)
        MoveToRow(ds->ShownCount() - 1);
      else
        ds->MoveBy(visible_rows);
      break;
    case Qt::Key_PageUp:
      if (ctrl)
        MoveToRow(0);
      else
        ds->MoveBy(-visible_rows);
      break;
    case Qt::Key_Home:
      ds->First();
      break;
    case Qt::Key_End:
      ds->Last();
      break;
    case Qt::Key_Delete:
      if (ctrl) DeleteWithConfirmation();
      break;
    case Qt::Key_Escape:
      if (ds->State() == TDataSetState::dsEdit || ds->State() == TDataSetState::dsInsert) ds->Cancel();
      break;
    default:
      break;
  }
}

// Does nothing while the table is closed.
void TDBGrid::Impl::VScrollAction(int action) {
  TDataSet* ds = DataSet();
  if (!ds || !ds->Active()) return;
  switch (action) {
    case QAbstractSlider::SliderSingleStepAdd:
      ds->MoveBy(ds->ShownCount() - ds->ActiveRow());
      break;
    case QAbstractSlider::SliderSingleStepSub:
      ds->MoveBy(-(ds->ActiveRow() + 1));
      break;
    case QAbstractSlider::SliderPageStepAdd:
      ds->MoveBy(visible_rows);
      break;
    case QAbstractSlider::SliderPageStepSub:
      ds->MoveBy(-visible_rows);
      break;
    case QAbstractSlider::SliderToMinimum:
      ds->First();
      break;
    case QAbstractSlider::SliderToMaximum:
      ds->Last();
      break;
    default:  // the thumb moves the table when it is released
      break;
  }
}

// Does nothing while the table is closed.
void TDBGrid::Impl::ThumbReleased(int value) {
  TDataSet* ds = DataSet();
  if (!ds || !ds->Active()) return;
  if (value <= vbar->minimum())
    ds->First();
  else if (value >= vbar->maximum())
    ds->Last();
  else
    ds->SetRecNo(value);
}
