// The record grid: layout, painting, keys, mouse, wheel and scroll bars.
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
#include "ui/DBGrid.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "ui/Application.h"

namespace {

constexpr int kBorder = 2;        // the sunken border
constexpr int kLine = 1;          // grid lines
constexpr int kCellPad = 2;       // text inset from a cell's left and right edges
constexpr int kSizingZone = 2;    // pixels either side of a title border that start sizing
constexpr int kMarkW = 6;         // indicator marks
constexpr int kMarkH = 11;
constexpr int kMoveMarkW = 3;     // the target mark while moving a column
constexpr int kAutoScrollMs = 120;
constexpr int kWheelNotch = 120;  // QWheelEvent angle units per notch

QString ToQ(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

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

  // ---- Table access ----
  TDataSet* DataSet() const { return source ? source->DataSet() : nullptr; }
  bool Open() const {
    TDataSet* ds = DataSet();
    return ds && ds->Active();
  }
  int Pitch() const { return row_h + kLine; }
  int Left() const { return data_rect.left(); }
  int Top() const { return data_rect.top(); }
  int FirstColX() const { return Left() + ind_w + kLine; }

  // Rows that have a record (an open empty or closed table paints one empty row).
  int RecordRows() const {
    TDataSet* ds = DataSet();
    return ds && ds->Active() ? ds->ShownCount() : 0;
  }
  int PaintedRows() const { return std::max(RecordRows(), 1); }

  // x of data column c's left edge, or INT_MIN when it is scrolled out to the left.
  int ColumnX(int c) const {
    if (c < left_col || c >= static_cast<int>(cols.size())) return INT_MIN;
    int x = FirstColX();
    for (int i = left_col; i < c; ++i) x += cols[static_cast<size_t>(i)].width + kLine;
    return x;
  }
  // One past the right line of the last column.
  int ColumnsEnd() const {
    int x = FirstColX();
    for (size_t i = static_cast<size_t>(left_col); i < cols.size(); ++i) x += cols[i].width + kLine;
    return x;
  }
  int LastVisibleCol() const {
    int x = FirstColX();
    int last = left_col;
    for (size_t i = static_cast<size_t>(left_col); i < cols.size(); ++i) {
      if (x > data_rect.right()) break;
      last = static_cast<int>(i);
      x += cols[i].width + kLine;
    }
    return last;
  }
  int RowTop(int r) const { return Top() + (r + 1) * Pitch(); }

  struct Hit {
    int col = -3;   // -1 indicator, >= 0 data column, -2 right of the last column
    int row = -3;   // -1 title row, >= 0 data row, -3 outside
    int size_col = -1;  // data column whose right border is under the point (title row)
  };
  Hit HitTest(QPoint pt) const {
    Hit h;
    if (!data_rect.contains(pt)) return h;
    h.row = (pt.y() - Top()) / Pitch() - 1;
    int x = pt.x();
    if (x < FirstColX()) {
      h.col = -1;
    } else {
      h.col = -2;
      int cx = FirstColX();
      for (size_t i = static_cast<size_t>(left_col); i < cols.size(); ++i) {
        int w = cols[i].width + kLine;
        if (x < cx + w) {
          h.col = static_cast<int>(i);
          break;
        }
        cx += w;
      }
    }
    if (h.row == -1 && Open() && cols.front().field) {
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

  // ---- Columns and layout ----
  void UpdateMetrics() {
    QFontMetrics fm(self->font());
    row_h = fm.height() + 4;
    ind_w = std::max(kMarkW + 5, fm.height() - 2);
  }

  // A field's width in pixels from its stored width in characters, reckoned in 64
  // bits (a table file may store any int) and kept to what a screen can show, so
  // every sum of column widths stays far inside an int.
  int DefaultWidth(const TField* f) const {
    QFontMetrics fm(self->font());
    const int64_t chars = f ? f->DisplayWidth() : 10;
    int64_t w = chars * fm.horizontalAdvance(QLatin1Char('0')) + 4;
    if (f) w = std::max<int64_t>(w, int64_t{fm.horizontalAdvance(ToQ(f->DisplayName()))} + 4);
    return ClampWidth(w);
  }
  static int ClampWidth(int64_t w) { return static_cast<int>(std::clamp<int64_t>(w, 0, TDBGrid::kMaxColumnWidth)); }

  void RebuildColumns() {
    cols.clear();
    TDataSet* ds = DataSet();
    if (ds && ds->Active()) {
      const TFields& fields = ds->Fields();
      for (int i = 0; i < fields.Count(); ++i) {
        TField* f = fields[i];
        if (!f->Visible()) continue;
        auto u = user_widths.find(f);
        cols.push_back({f, u != user_widths.end() ? u->second : DefaultWidth(f)});
      }
    }
    if (cols.empty()) cols.push_back({nullptr, DefaultWidth(nullptr)});
  }

  // Places the scroll bars, computes the visible rows and tells the table how many
  // rows to keep; brings both bars up to date.
  void Relayout() {
    if (in_layout) return;
    in_layout = true;
    QRect inner = self->rect().adjusted(kBorder, kBorder, -kBorder, -kBorder);
    int sb = self->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, vbar);
    TDataSet* ds = DataSet();
    bool open = ds && ds->Active();
    bool v_shown = open && ds->RecordCount() >= 2;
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
      int sum = 0;
      max_left = n - 1;
      for (int i = n - 1; i >= 0; --i) {
        sum += cols[static_cast<size_t>(i)].width + kLine;
        if (sum > room) break;
        max_left = i;
      }
    }
    left_col = std::clamp(left_col, 0, max_left);

    visible_rows = std::max(1, data_h / Pitch() - 1);

    vbar->setVisible(v_shown);
    if (v_shown) vbar->setGeometry(inner.right() + 1 - sb, inner.top(), sb, data_h);
    hbar->setVisible(h_shown);
    if (h_shown) {
      hbar->setGeometry(inner.left(), inner.bottom() + 1 - sb, data_w, sb);
      QSignalBlocker block(hbar);
      hbar->setRange(0, max_left);
      hbar->setPageStep(1);
      hbar->setValue(left_col);
    }
    SyncVBar();
    if (ds) ds->SetShownCapacity(visible_rows);
    in_layout = false;
  }

  void SyncVBar() {
    TDataSet* ds = DataSet();
    if (!ds || !ds->Active() || !vbar->isVisible()) return;
    QSignalBlocker block(vbar);
    vbar->setRange(1, std::max(1, ds->RecordCount()));
    vbar->setPageStep(std::max(1, visible_rows));
    int recno = ds->RecNo();
    if (recno > 0 && !vbar->isSliderDown()) vbar->setValue(recno);
  }

  void SetLeftCol(int c) {
    c = std::clamp(c, 0, max_left);
    if (c == left_col) return;
    left_col = c;
    if (hbar->isVisible()) {
      QSignalBlocker block(hbar);
      hbar->setValue(c);
    }
    self->update();
  }

  void Refresh(bool columns) {
    if (columns) RebuildColumns();
    Relayout();
    self->update();
  }

  void UpdateRow(int r) {
    if (r < 0) return;
    self->update(QRect(data_rect.left(), RowTop(r), data_rect.width(), Pitch()));
  }

  // ---- Moves ----
  bool InsertingUnset() const {
    TDataSet* ds = DataSet();
    return ds->State() == TDataSetState::dsInsert && !ds->Modified();
  }

  // Makes the record shown at row r current. A pending record is finished first;
  // since that can add, drop or refile a row, the chosen record is found again by
  // its record number.
  void MoveToRow(int r) {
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

  void DeleteWithConfirmation() {
    TDataSet* ds = DataSet();
    if (ds->IsEmpty() || !ds->CanModify()) return;
    if (!Application->Modal().Confirm(self, "Confirm", "Delete record?")) return;
    ds->Delete();
  }

  void HandleKey(int key, bool ctrl) {
    TDataSet* ds = DataSet();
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

  void VScrollAction(int action) {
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

  void ThumbReleased(int value) {
    TDataSet* ds = DataSet();
    if (!ds || !ds->Active()) return;
    if (value <= vbar->minimum())
      ds->First();
    else if (value >= vbar->maximum())
      ds->Last();
    else
      ds->SetRecNo(value);
  }

  // ---- Column sizing and moving ----
  void CancelDrag() {
    if (drag == Drag::None) return;
    drag = Drag::None;
    drag_col = move_target = -1;
    autoscroll.stop();
    self->unsetCursor();
    self->update();
  }

  int AvgCharWidth() const { return std::max(1, QFontMetrics(self->font()).averageCharWidth()); }

  void ApplyWidth(int c, int w) {
    TField* f = cols[static_cast<size_t>(c)].field;
    if (!f) return;
    w = ClampWidth(w);
    user_widths[f] = w;
    Refresh(true);
    f->SetDisplayWidth(std::max(1, w / AvgCharWidth()));
  }

  // The column position the pointer at x stands for while moving a column.
  int MoveTargetAt(int x) const {
    if (x < FirstColX()) return left_col;
    int cx = FirstColX();
    int last = LastVisibleCol();
    for (int i = left_col; i <= last; ++i) {
      cx += cols[static_cast<size_t>(i)].width + kLine;
      if (x < cx) return i;
    }
    return last;
  }

  void MoveColumn(int from, int to) {
    if (from == to || from < 0 || to < 0) return;
    TField* f = cols[static_cast<size_t>(from)].field;
    TField* at = cols[static_cast<size_t>(to)].field;
    if (!f || !at) return;
    f->SetIndex(at->Index());
  }

  void AutoScrollStep() {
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

  // ---- Painting ----
  void PaintFixed(QPainter& p, const QRect& cell) const {
    const QPalette& pal = self->palette();
    p.fillRect(cell, pal.button());
    p.setPen(pal.color(QPalette::Light));
    p.drawLine(cell.topLeft(), cell.topRight());
    p.drawLine(cell.topLeft(), cell.bottomLeft());
    p.setPen(pal.color(QPalette::Mid));
    p.drawLine(cell.bottomLeft(), cell.bottomRight());
    p.drawLine(cell.topRight(), cell.bottomRight());
  }

  void PaintSunken(QPainter& p, const QRect& cell) const {
    const QPalette& pal = self->palette();
    p.fillRect(cell, pal.button());
    p.setPen(pal.color(QPalette::Mid));
    p.drawLine(cell.topLeft(), cell.topRight());
    p.drawLine(cell.topLeft(), cell.bottomLeft());
    p.setPen(pal.color(QPalette::Light));
    p.drawLine(cell.bottomLeft(), cell.bottomRight());
    p.drawLine(cell.topRight(), cell.bottomRight());
  }

  void PaintMark(QPainter& p, const QRect& cell, TIndicator mark) const {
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

  void PaintText(QPainter& p, const QRect& cell, const QString& text, Qt::Alignment align) const {
    if (text.isEmpty()) return;
    p.save();
    p.setClipRect(cell, Qt::IntersectClip);
    p.drawText(cell.adjusted(kCellPad, 0, -kCellPad, 0), static_cast<int>(align | Qt::AlignVCenter) | Qt::TextSingleLine, text);
    p.restore();
  }

  Qt::Alignment AlignmentOf(const TField* f) const {
    if (!f) return Qt::AlignLeft;
    switch (f->Alignment()) {
      case TAlignment::taRightJustify: return Qt::AlignRight;
      case TAlignment::taCenter: return Qt::AlignHCenter;
      case TAlignment::taLeftJustify: break;
    }
    return Qt::AlignLeft;
  }

  TIndicator Indicator() const {
    TDataSet* ds = DataSet();
    if (!ds || !ds->Active() || ds->ActiveRow() < 0) return TIndicator::None;
    switch (ds->State()) {
      case TDataSetState::dsEdit: return TIndicator::IBeam;
      case TDataSetState::dsInsert: return TIndicator::Asterisk;
      default: return TIndicator::Arrow;
    }
  }

  void Paint(QPainter& p, const QRect& clip) const {
    const QPalette& pal = self->palette();
    TDataSet* ds = DataSet();
    bool open = ds && ds->Active();
    QRect area = data_rect & clip;
    if (area.isEmpty()) return;
    p.setClipRect(area);
    p.fillRect(area, pal.base());

    int end_x = std::min(ColumnsEnd(), data_rect.right() + 1);
    int rows = PaintedRows();
    int end_y = RowTop(rows);
    QColor fixed_line = pal.color(QPalette::Dark);
    QColor data_line = pal.color(QPalette::Mid);

    // Title row.
    if (clip.top() < Top() + Pitch()) {
      QRect corner(Left(), Top(), ind_w, row_h);
      PaintFixed(p, corner);
      p.setFont(self->font());
      for (int c = left_col, x = FirstColX(); c < static_cast<int>(cols.size()) && x <= data_rect.right(); ++c) {
        const Column& col = cols[static_cast<size_t>(c)];
        QRect cell(x, Top(), col.width, row_h);
        if (drag == Drag::Move && c == drag_col)
          PaintSunken(p, cell);
        else
          PaintFixed(p, cell);
        if (col.field) {
          p.setPen(pal.color(QPalette::WindowText));
          PaintText(p, cell, ToQ(col.field->DisplayName()), Qt::AlignLeft);
        }
        x += col.width + kLine;
      }
      p.fillRect(QRect(Left(), Top() + row_h, end_x - Left(), kLine), fixed_line);
    }

    // Data rows in the clip.
    int first = std::max(0, (clip.top() - Top()) / Pitch() - 1);
    int last = std::min(rows - 1, (clip.bottom() - Top()) / Pitch() - 1);
    int active = open ? ds->ActiveRow() : -1;
    int record_rows = RecordRows();
    bool focus = self->hasFocus();
    for (int r = first; r <= last; ++r) {
      int y = RowTop(r);
      QRect ind(Left(), y, ind_w, row_h);
      PaintFixed(p, ind);
      if (r == active) PaintMark(p, ind, Indicator());
      bool current = r == active && focus;
      for (int c = left_col, x = FirstColX(); c < static_cast<int>(cols.size()) && x <= data_rect.right(); ++c) {
        const Column& col = cols[static_cast<size_t>(c)];
        QRect cell(x, y, col.width, row_h);
        if (current) p.fillRect(cell, pal.highlight());
        if (col.field && r < record_rows) {
          p.setPen(pal.color(current ? QPalette::HighlightedText : QPalette::Text));
          PaintText(p, cell, ToQ(ds->DisplayTextAt(r, col.field)), AlignmentOf(col.field));
        }
        x += col.width + kLine;
      }
      p.fillRect(QRect(Left(), y + row_h, ind_w + kLine, kLine), fixed_line);
      p.fillRect(QRect(FirstColX(), y + row_h, end_x - FirstColX(), kLine), data_line);
    }

    // Column lines: the indicator's, then one after each data column.
    p.fillRect(QRect(Left() + ind_w, Top(), kLine, end_y - Top()), fixed_line);
    for (int c = left_col, x = FirstColX(); c < static_cast<int>(cols.size()) && x <= data_rect.right(); ++c) {
      x += cols[static_cast<size_t>(c)].width;
      p.fillRect(QRect(x, Top(), kLine, row_h), fixed_line);
      p.fillRect(QRect(x, Top() + Pitch(), kLine, end_y - Top() - Pitch()), data_line);
      x += kLine;
    }

    // Drag feedback.
    if (drag == Drag::Size) {
      p.fillRect(QRect(drag_x, Top(), 1, data_rect.height()), pal.color(QPalette::Text));
    } else if (drag == Drag::Move && move_target >= 0 && move_target != drag_col) {
      int x = ColumnX(move_target);
      if (x != INT_MIN) {
        if (move_target > drag_col) x += cols[static_cast<size_t>(move_target)].width;
        else x -= kLine;
        p.fillRect(QRect(x - kMoveMarkW / 2, Top(), kMoveMarkW, end_y - Top()), pal.highlight());
      }
    }
  }
};

// ---- TDBGrid ---------------------------------------------------------------------------

TDBGrid::TDBGrid(QWidget* parent) : QWidget(parent), impl_(std::make_unique<Impl>(this)) {
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
  impl_->vbar = new QScrollBar(Qt::Vertical, this);
  impl_->hbar = new QScrollBar(Qt::Horizontal, this);
  for (QScrollBar* bar : {impl_->vbar, impl_->hbar}) {
    bar->setFocusPolicy(Qt::NoFocus);
    bar->hide();
  }
  impl_->vbar->setTracking(false);
  connect(impl_->vbar, &QAbstractSlider::actionTriggered, this, [this](int action) {
    Application->Guard([&] { impl_->VScrollAction(action); });
    impl_->SyncVBar();
  });
  connect(impl_->vbar, &QAbstractSlider::sliderReleased, this, [this] {
    int value = impl_->vbar->sliderPosition();
    Application->Guard([&] { impl_->ThumbReleased(value); });
    impl_->SyncVBar();
  });
  connect(impl_->hbar, &QAbstractSlider::valueChanged, this, [this](int v) { impl_->SetLeftCol(v); });
  impl_->autoscroll.setInterval(kAutoScrollMs);
  connect(&impl_->autoscroll, &QTimer::timeout, this, [this] { impl_->AutoScrollStep(); });
  impl_->UpdateMetrics();
  impl_->Refresh(true);
}

TDBGrid::~TDBGrid() {
  if (impl_->source) impl_->source->RemoveObserver(this);
}

TDataSource* TDBGrid::DataSource() const { return impl_->source; }

void TDBGrid::SetDataSource(TDataSource* source) {
  if (source == impl_->source) return;
  impl_->CancelDrag();
  if (impl_->source) impl_->source->RemoveObserver(this);
  impl_->source = source;
  if (source) source->AddObserver(this);
  impl_->user_widths.clear();
  impl_->left_col = 0;
  impl_->Refresh(true);
}

bool TDBGrid::CanLeave() {
  return Application->Guard([&] {
    TDataSet* ds = impl_->DataSet();
    if (ds && ds->Active() && impl_->InsertingUnset()) ds->Cancel();
  });
}

void TDBGrid::DataEvent(TDataEvent event, const TField*, int) noexcept {
  switch (event) {
    case TDataEvent::deActiveChanged:
      impl_->CancelDrag();
      if (!impl_->Open()) impl_->user_widths.clear();
      impl_->left_col = 0;
      impl_->Refresh(true);
      break;
    case TDataEvent::deLayoutChanged:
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
}

int TDBGrid::VisibleRowCount() const { return impl_->visible_rows; }
int TDBGrid::ColumnCount() const { return static_cast<int>(impl_->cols.size()); }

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

QRect TDBGrid::CellRect(int col, int row) const {
  const Impl& d = *impl_;
  if (row < -1 || row >= d.visible_rows || col < -1 || col >= ColumnCount()) return QRect();
  int y = row < 0 ? d.Top() : d.RowTop(row);
  QRect cell;
  if (col < 0) {
    cell = QRect(d.Left(), y, d.ind_w, d.row_h);
  } else {
    int x = d.ColumnX(col);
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
  // Border: a single sunken edge.
  const QPalette& pal = palette();
  QRect r = rect();
  {
    p.setPen(pal.color(QPalette::Mid));
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    p.setPen(pal.color(QPalette::Light));
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomRight());
    QRect in = r.adjusted(1, 1, -1, -1);
    p.setPen(pal.color(QPalette::Shadow));
    p.drawLine(in.topLeft(), in.topRight());
    p.drawLine(in.topLeft(), in.bottomLeft());
    p.setPen(pal.color(QPalette::Button));
    p.drawLine(in.bottomLeft(), in.bottomRight());
    p.drawLine(in.topRight(), in.bottomRight());
  }
  if (impl_->vbar->isVisible() && impl_->hbar->isVisible())
    p.fillRect(QRect(impl_->vbar->x(), impl_->hbar->y(), impl_->vbar->width(), impl_->hbar->height()),
               pal.button());
  // Painting reads display texts only; a failure there must not reach Qt.
  try {
    impl_->Paint(p, e->rect());
  } catch (...) {
  }
}

void TDBGrid::resizeEvent(QResizeEvent*) { impl_->Refresh(false); }

void TDBGrid::changeEvent(QEvent* e) {
  switch (e->type()) {
    case QEvent::FontChange:
      impl_->UpdateMetrics();
      impl_->user_widths.clear();
      impl_->Refresh(true);
      break;
    case QEvent::ActivationChange:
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
  e->accept();
  if (!impl_->Open()) return;
  bool ctrl = e->modifiers() & Qt::ControlModifier;
  Application->Guard([&] { impl_->HandleKey(key, ctrl); });
}

void TDBGrid::mousePressEvent(QMouseEvent* e) {
  if (!hasFocus()) setFocus(Qt::MouseFocusReason);
  Impl& d = *impl_;
  if (!d.Open() || d.drag != Impl::Drag::None) return;
  QPoint pt = e->position().toPoint();
  Impl::Hit h = d.HitTest(pt);
  if (h.row == -1) {
    if (e->button() != Qt::LeftButton) return;
    if (h.size_col >= 0) {
      d.drag = Impl::Drag::Size;
      d.drag_col = h.size_col;
      d.drag_x = pt.x();
      setCursor(Qt::SplitHCursor);
      update();
    } else if (h.col >= 0 && d.cols[static_cast<size_t>(h.col)].field) {
      d.drag = Impl::Drag::Move;
      d.drag_col = d.move_target = h.col;
      d.drag_x = pt.x();
      update();
    }
    return;
  }
  if (h.row >= 0 && h.row < d.RecordRows() && h.col != -3)
    Application->Guard([&] { d.MoveToRow(h.row); });
}

void TDBGrid::mouseMoveEvent(QMouseEvent* e) {
  Impl& d = *impl_;
  QPoint pt = e->position().toPoint();
  switch (d.drag) {
    case Impl::Drag::Size:
      d.drag_x = std::max(pt.x(), d.ColumnX(d.drag_col));
      update();
      break;
    case Impl::Drag::Move:
      d.drag_x = pt.x();
      d.move_target = d.MoveTargetAt(pt.x());
      if ((pt.x() < d.FirstColX() && d.left_col > 0) ||
          (pt.x() > d.data_rect.right() - kSizingZone && d.left_col < d.max_left)) {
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
  Impl::Drag drag = d.drag;
  int col = d.drag_col;
  int left = d.ColumnX(col);  // INT_MIN once scrolled out of view
  int width = left == INT_MIN ? 0 : d.drag_x - left;
  int target = d.move_target;
  d.CancelDrag();
  if (drag == Impl::Drag::Size) {
    if (width > 1) Application->Guard([&] { d.ApplyWidth(col, width); });
  } else {
    Application->Guard([&] { d.MoveColumn(col, target); });
  }
}

void TDBGrid::mouseDoubleClickEvent(QMouseEvent* e) { mousePressEvent(e); }

void TDBGrid::wheelEvent(QWheelEvent* e) {
  e->accept();
  Impl& d = *impl_;
  d.wheel_rest += e->angleDelta().y();
  int notches = d.wheel_rest / kWheelNotch;
  d.wheel_rest -= notches * kWheelNotch;
  if (notches == 0 || !d.Open()) return;
  Application->Guard([&] { d.DataSet()->MoveBy(-notches); });
}

void TDBGrid::focusInEvent(QFocusEvent* e) {
  impl_->wheel_rest = 0;
  if (TDataSet* ds = impl_->DataSet()) impl_->UpdateRow(ds->ActiveRow());
  QWidget::focusInEvent(e);
}

void TDBGrid::focusOutEvent(QFocusEvent* e) {
  impl_->CancelDrag();
  if (TDataSet* ds = impl_->DataSet()) impl_->UpdateRow(ds->ActiveRow());
  Qt::FocusReason reason = e->reason();
  if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason && !CanLeave())
    QTimer::singleShot(0, this, [this] { setFocus(Qt::OtherFocusReason); });
  QWidget::focusOutEvent(e);
}

void TDBGrid::leaveEvent(QEvent* e) {
  if (impl_->drag == Impl::Drag::None) unsetCursor();
  QWidget::leaveEvent(e);
}
