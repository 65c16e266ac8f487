// The record grid as a widget: construction, the data source and its
// notifications, the read-only view of the layout, and Qt's events.
//
// Contract: this file is the grid's edge towards Qt. Every table operation that
// an event starts runs through Application->Guard, so an exception ends that
// handling and goes to the error display; nothing escapes into Qt. The work
// itself lives in the Impl members of the other DBGrid*.cpp files.
#include "ui/DBGrid.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>
#include <climits>

#include "ui/Application.h"
#include "ui/DBGridAccessible.h"
#include "ui/DBGridPrivate.h"

using namespace dbgrid;

// ---- TDBGrid ---------------------------------------------------------------------------

TDBGrid::TDBGrid(QWidget* parent) : QWidget(parent), impl_(std::make_unique<Impl>(this)) {
  setFocusPolicy(Qt::StrongFocus);
  // Moves must arrive with no button held too: mouseMoveEvent shows the split cursor over a column
  // edge before any press.
  setMouseTracking(true);
  // Qt no longer clears the background before a paint, so paintEvent has to cover all of the area
  // it is asked for; a spot left out would keep old pixels.
  setAttribute(Qt::WA_OpaquePaintEvent);
  impl_->vbar = new QScrollBar(Qt::Vertical, this);
  impl_->hbar = new QScrollBar(Qt::Horizontal, this);
  for (QScrollBar* bar : {impl_->vbar, impl_->hbar}) {
    bar->setFocusPolicy(Qt::NoFocus);
    bar->hide();
  }
  // While the thumb is dragged, value() stays at the old place and the table does not move; the
  // move comes with sliderReleased, which therefore reads sliderPosition().
  impl_->vbar->setTracking(false);
  connect(impl_->vbar, &QAbstractSlider::actionTriggered, this, [this](int action) {
    Application->Guard([&] { impl_->VScrollAction(action); });
    // Outside the Guard, so the bar is brought back in line with the table even when the move
    // failed.
    impl_->SyncVBar();
  });
  connect(impl_->vbar, &QAbstractSlider::sliderReleased, this, [this] {
    int value = impl_->vbar->sliderPosition();
    Application->Guard([&] { impl_->ThumbReleased(value); });
    impl_->SyncVBar();
  });
  // Tracking is left on for this bar, so the columns follow the thumb during the drag.
  connect(impl_->hbar, &QAbstractSlider::valueChanged, this, [this](int v) { impl_->SetLeftCol(v); });
  impl_->autoscroll.setInterval(kAutoScrollMs);
  impl_->autoscroll.setObjectName(QStringLiteral("autoscroll"));  // tests step it by name
  // The timer is a member of Impl, yet also a child of the grid. That works because impl_ goes
  // before the QWidget base: the timer takes itself off the child list before the base deletes its
  // children.
  impl_->autoscroll.setParent(this);
  connect(&impl_->autoscroll, &QTimer::timeout, this, [this] { impl_->AutoScrollStep(); });
  impl_->UpdateMetrics();
  impl_->Refresh(true);
  dbgrid_accessible::Install();
}

// The source holds this grid as an observer and would otherwise go on notifying a destroyed
// object.
TDBGrid::~TDBGrid() {
  if (impl_->source) impl_->source->RemoveObserver(this);
}

TDataSource* TDBGrid::DataSource() const { return impl_->source; }

// Accepts null, which leaves the grid without data. Setting the same source again changes nothing,
// so widths and scroll position survive it. A drag is cancelled first, as its column number refers
// to the old source's columns.
void TDBGrid::SetDataSource(TDataSource* source) {
  if (source == impl_->source) return;
  impl_->CancelDrag();
  if (impl_->source) impl_->source->RemoveObserver(this);
  impl_->source = source;
  if (source) source->AddObserver(this);
  impl_->user_widths.clear();
  impl_->left_col = 0;
  impl_->Refresh(true);
  dbgrid_accessible::Follow(this);
}

// Gives up an insertion for which InsertingUnset() holds; any other edit is left as it is, neither
// posted nor cancelled here. The result is Guard's, and focusOutEvent takes the focus back when it
// is false.
bool TDBGrid::CanLeave() {
  return Application->Guard([&] {
    TDataSet* ds = impl_->DataSet();
    if (ds && ds->Active() && impl_->InsertingUnset()) ds->Cancel();
  });
}

// Runs inside the table's operation that reports the change: a failure here is
// not that operation's, so it is reported afterwards instead of thrown.
void TDBGrid::DataEvent(TDataEvent event, const TField*, int) noexcept {
  try {
    switch (event) {
      case TDataEvent::deActiveChanged:
        impl_->CancelDrag();
        // Widths set by the user survive an opening and are dropped at a close.
        if (!impl_->Open()) impl_->user_widths.clear();
        impl_->left_col = 0;
        impl_->current_field = nullptr;
        // After a reopening, an error text already shown may be shown once more.
        impl_->reported.clear();
        impl_->Refresh(true);
        break;
      case TDataEvent::deLayoutChanged:
        // The columns may be different ones now, which would leave drag_col pointing at the wrong
        // one. Unlike deActiveChanged, this keeps the scroll position, the widths and the current
        // field.
        impl_->CancelDrag();
        impl_->Refresh(true);
        break;
      case TDataEvent::deDataSetChanged:
      case TDataEvent::deDataSetScrolled:
        impl_->Refresh(false);
        break;
      case TDataEvent::deStateChanged:
      case TDataEvent::deRecordChanged:
        if (TDataSet* ds = impl_->DataSet()) impl_->UpdateRow(ds->ActiveRow());
        break;
      case TDataEvent::deUpdateRecord:
        break;
    }
    // Comes after the switch, so the accessible side is updated from the refreshed layout.
    dbgrid_accessible::Follow(this);
  } catch (...) {
    // The function is noexcept: an exception getting past this point would end the program.
    impl_->ReportLater(std::current_exception());
  }
}

// Shows each message text once until `reported` is cleared by deActiveChanged. Without that, a
// cell failing at every repaint would bring up box after box, since closing a box can itself cause
// a repaint. Exceptions not derived from std::exception share the empty text, so the first of them
// stands for all.
void TDBGrid::Impl::ReportLater(std::exception_ptr error) noexcept {
  try {
    std::string text;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    if (!reported.insert(text).second) return;
    // From the message loop, never inside a command: its box waits for the command's
    // end (a box in the pumps of long work would hold the work until closed).
    QTimer::singleShot(0, self, [error] {
      // The grid is the timer's context, so nothing is shown if it goes before the timer fires.
      // The inner function holds the error alone and not the grid, which may be gone by the time
      // the application is idle.
      if (Application) Application->WhenIdle([error] { Application->ShowException(error); });
    });
  } catch (...) {
    // No memory even to note the failure: it goes unreported.
  }
}

int TDBGrid::RecordRowCount() const { return impl_->RecordRows(); }

int TDBGrid::CurrentRow() const { return impl_->Open() ? impl_->DataSet()->ActiveRow() : -1; }

QString TDBGrid::CellText(int col, int row) const { return impl_->CellText(col, row); }

// The current column is remembered by its field, not its number, so it survives reordering: a
// current field moved from column 2 to column 0 gives 0. With no current field, or one no longer
// among the columns, the first column counts as current. -1 means a closed table or no column with
// a field.
int TDBGrid::CurrentColumn() const {
  if (!impl_->Open() || impl_->cols.empty() || !impl_->cols.front().field) return -1;
  for (size_t c = 0; c < impl_->cols.size(); ++c)
    if (impl_->current_field && impl_->cols[c].field == impl_->current_field) return static_cast<int>(c);
  return 0;
}

int TDBGrid::VisibleRowCount() const { return impl_->visible_rows; }
int TDBGrid::ColumnCount() const { return static_cast<int>(impl_->cols.size()); }

// Null both for a number out of range and for a column that has no field; callers must check.
TField* TDBGrid::ColumnField(int col) const {
  if (col < 0 || col >= ColumnCount()) return nullptr;
  return impl_->cols[static_cast<size_t>(col)].field;
}

QString TDBGrid::ColumnTitle(int col) const {
  TField* f = ColumnField(col);
  return f ? ToQ(f->DisplayName()) : QString();
}

int TDBGrid::ColumnWidth(int col) const {
  if (col < 0 || col >= ColumnCount()) return 0;
  return impl_->cols[static_cast<size_t>(col)].width;
}

Qt::Alignment TDBGrid::ColumnAlignment(int col) const { return impl_->AlignmentOf(ColumnField(col)); }

int TDBGrid::LeftCol() const { return impl_->left_col; }

// Row -1 is the title row and column -1 the indicator column. The result is clipped to the data
// area, so a partly visible cell gives its visible part and one outside gives an empty rectangle.
QRect TDBGrid::CellRect(int col, int row) const {
  const Impl& d = *impl_;
  if (row < -1 || row >= d.visible_rows || col < -1 || col >= ColumnCount()) return QRect();
  int y = row < 0 ? d.Top() : d.RowTop(row);
  QRect cell;
  if (col < 0) {
    cell = QRect(d.Left(), y, d.ind_w, d.row_h);
  } else {
    int x = d.ColumnX(col);
    // ColumnX gives INT_MIN for a column scrolled out of view; it must not enter the arithmetic
    // below.
    if (x == INT_MIN) return QRect();
    cell = QRect(x, y, d.cols[static_cast<size_t>(col)].width, d.row_h);
  }
  return cell & d.data_rect;
}

TDBGrid::TIndicator TDBGrid::CurrentIndicator() const { return impl_->Indicator(); }

QScrollBar* TDBGrid::VerticalScrollBar() const { return impl_->vbar; }
QScrollBar* TDBGrid::HorizontalScrollBar() const { return impl_->hbar; }

QSize TDBGrid::sizeHint() const {
  return QSize(impl_->ColumnsEnd() + 2 * kBorder, impl_->Pitch() * 8 + 2 * kBorder);
}

bool TDBGrid::event(QEvent* e) {
  if (e->type() == static_cast<QEvent::Type>(kCancelModeEventType)) {
    impl_->CancelDrag();
    return true;
  }
  return QWidget::event(e);
}

void TDBGrid::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  impl_->PaintFrame(p);
  std::exception_ptr failure;
  impl_->Paint(p, e->rect(), &failure);
  // Paint hands the failure back instead of throwing through Qt, and the report waits until
  // painting is over.
  if (failure) impl_->ReportLater(failure);
}

void TDBGrid::resizeEvent(QResizeEvent*) { impl_->Refresh(false); }

void TDBGrid::changeEvent(QEvent* e) {
  switch (e->type()) {
    case QEvent::FontChange:
      impl_->UpdateMetrics();
      // These are pixel widths chosen for the old font.
      impl_->user_widths.clear();
      impl_->Refresh(true);
      break;
    case QEvent::ActivationChange:
      // This event comes on activation as well as deactivation; just the latter ends the drag.
      if (!isActiveWindow()) impl_->CancelDrag();
      break;
    case QEvent::PaletteChange:
      update();
      break;
    default:
      break;
  }
  QWidget::changeEvent(e);
}

void TDBGrid::keyPressEvent(QKeyEvent* e) {
  int key = e->key();
  if (key == Qt::Key_Tab || key == Qt::Key_Backtab || (e->modifiers() & Qt::AltModifier)) {
    e->ignore();  // the focus chain and the window's shortcuts
    return;
  }
  // Every other key stops here, even with the table closed, so none goes on to the parent widget.
  e->accept();
  if (!impl_->Open()) return;
  bool ctrl = e->modifiers() & Qt::ControlModifier;
  Application->Guard([&] { impl_->HandleKey(key, ctrl); });
}

void TDBGrid::mousePressEvent(QMouseEvent* e) {
  if (!hasFocus()) setFocus(Qt::MouseFocusReason);
  Impl& d = *impl_;
  // A second button pressed during a drag must not start another or move the record.
  if (!d.Open() || d.drag != Impl::Drag::None) return;
  QPoint pt = e->position().toPoint();
  Impl::Hit h = d.HitTest(pt);
  if (h.row == -1) {
    if (e->button() != Qt::LeftButton) return;
    // The sizing zone goes before the title it overlaps, so a press at an edge resizes rather than
    // moves.
    if (h.size_col >= 0) {
      d.drag = Impl::Drag::Size;
      d.drag_col = h.size_col;
      d.drag_x = pt.x();
      setCursor(Qt::SplitHCursor);
      update();
    } else if (h.col >= 0 && d.cols[static_cast<size_t>(h.col)].field) {
      d.drag = Impl::Drag::Move;
      // The target starts as the column itself, so a press released without moving asks for no
      // other place.
      d.drag_col = d.move_target = h.col;
      d.drag_x = pt.x();
      update();
    }
    return;
  }
  if (h.row >= 0 && h.row < d.RecordRows() && h.col != -3) {
    // Set before the move, so notifications sent during it already find the new column.
    if (h.col >= 0 && d.cols[static_cast<size_t>(h.col)].field) d.current_field = d.cols[static_cast<size_t>(h.col)].field;
    Application->Guard([&] { d.MoveToRow(h.row); });
    dbgrid_accessible::Follow(this);  // the current column may have changed alone
  }
}

void TDBGrid::mouseMoveEvent(QMouseEvent* e) {
  Impl& d = *impl_;
  QPoint pt = e->position().toPoint();
  switch (d.drag) {
    case Impl::Drag::Size:
      // Stops at the column's left edge to keep the width from going negative: with the edge at
      // 100 and the pointer at 80, drag_x is 100 and the width 0.
      d.drag_x = std::max(pt.x(), d.ColumnX(d.drag_col));
      update();
      break;
    case Impl::Drag::Move:
      d.drag_x = pt.x();
      d.move_target = d.MoveTargetAt(pt.x());
      if ((pt.x() < d.FirstColX() && d.left_col > 0) ||
          (pt.x() > d.data_rect.right() - kSizingZone && d.left_col < d.max_left)) {
        // Starting a running timer again would put off its next step for as long as the mouse
        // keeps moving.
        if (!d.autoscroll.isActive()) d.autoscroll.start();
      }
      update();
      break;
    case Impl::Drag::None:
      if (d.Open() && d.HitTest(pt).size_col >= 0)
        setCursor(Qt::SplitHCursor);
      else
        unsetCursor();
      break;
  }
}

void TDBGrid::mouseReleaseEvent(QMouseEvent* e) {
  Impl& d = *impl_;
  if (e->button() != Qt::LeftButton || d.drag == Impl::Drag::None) return;
  // The drag's values are copied out first because CancelDrag ends it, and it ends before the
  // table work so that events raised by that work find no drag.
  Impl::Drag drag = d.drag;
  int col = d.drag_col;
  int left = d.ColumnX(col);  // INT_MIN once scrolled out of view
  int width = left == INT_MIN ? 0 : d.drag_x - left;
  int target = d.move_target;
  d.CancelDrag();
  if (drag == Impl::Drag::Size) {
    // A width of 0 or 1 leaves the column as it was: with its left edge at 100, a release at 101
    // is ignored and one at 102 applies 2.
    if (width > 1) Application->Guard([&] { d.ApplyWidth(col, width); });
  } else {
    Application->Guard([&] { d.MoveColumn(col, target); });
  }
}

void TDBGrid::mouseDoubleClickEvent(QMouseEvent* e) { mousePressEvent(e); }

void TDBGrid::wheelEvent(QWheelEvent* e) {
  e->accept();
  Impl& d = *impl_;
  // Fine-grained wheels send parts of a notch, which add up here: four quarter notches give 0, 0,
  // 0, then 1. Division rounds towards zero, so -1.5 notches give -1 and keep -0.5. Whole notches
  // are used up even when the table is closed, so they do not pile up into a jump later.
  d.wheel_rest += e->angleDelta().y();
  int notches = d.wheel_rest / kWheelNotch;
  d.wheel_rest -= notches * kWheelNotch;
  if (notches == 0 || !d.Open()) return;
  // Turning the wheel up gives positive notches and goes to earlier records, hence the minus.
  Application->Guard([&] { d.DataSet()->MoveBy(-notches); });
}

void TDBGrid::focusInEvent(QFocusEvent* e) {
  impl_->wheel_rest = 0;
  if (TDataSet* ds = impl_->DataSet()) impl_->UpdateRow(ds->ActiveRow());
  QWidget::focusInEvent(e);
  // Qt reports the focus on the grid as a whole once this event is over; the
  // current cell's focus follows it, so a screen reader ends on the cell.
  QTimer::singleShot(0, this, [this] {
    if (hasFocus()) dbgrid_accessible::FocusIn(this);
  });
}

void TDBGrid::focusOutEvent(QFocusEvent* e) {
  impl_->CancelDrag();
  if (TDataSet* ds = impl_->DataSet()) impl_->UpdateRow(ds->ActiveRow());
  Qt::FocusReason reason = e->reason();
  // Switching windows or opening a popup does not count as leaving, so an unfinished insertion
  // survives it. On a refusal the focus returns from the message loop, once the change under way
  // is over.
  if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason && !CanLeave())
    QTimer::singleShot(0, this, [this] { setFocus(Qt::OtherFocusReason); });
  QWidget::focusOutEvent(e);
}

void TDBGrid::leaveEvent(QEvent* e) {
  // During a drag the split cursor stays although the pointer has left the grid.
  if (impl_->drag == Impl::Drag::None) unsetCursor();
  QWidget::leaveEvent(e);
}
