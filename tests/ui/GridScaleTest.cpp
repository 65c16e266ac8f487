// The record grid painted at fractional scales: every grid line is one device
// pixel of the line colour on a whole device pixel, however the logical pixels
// fall on the device.
#include <QImage>
#include <QPainter>
#include <cmath>

#include "GridFixture.h"

namespace gridtest {
namespace {

class GridScaleTest : public GridFixture, public ::testing::WithParamInterface<double> {
 protected:
  QImage Render(double dpr) {
    // The device pixels Qt gives the widget: its size scaled and rounded.
    QImage image(grid->size() * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::magenta);  // nothing painted shows up as magenta
    grid->render(&image);
    return image;
  }

  // Runs of pixels along a line of the image: colour and length, in order.
  struct Run {
    QRgb colour;
    int length;
  };
  static std::vector<Run> Runs(const QImage& image, QPoint from, QPoint step, int count) {
    std::vector<Run> runs;
    QPoint pt = from;
    for (int i = 0; i < count; ++i, pt += step) {
      QRgb c = image.pixel(pt);
      if (!runs.empty() && runs.back().colour == c)
        ++runs.back().length;
      else
        runs.push_back({c, 1});
    }
    return runs;
  }

  // Every run is the base colour or a single device pixel of the line colour, and
  // there are `lines` of the latter.
  void ExpectCrispLines(const std::vector<Run>& runs, QRgb line, size_t lines, const char* what) {
    const QRgb base = grid->palette().color(QPalette::Base).rgba();
    size_t seen = 0;
    for (const Run& r : runs) {
      if (r.colour == line) {
        ++seen;
        EXPECT_EQ(r.length, 1) << what << ": a line " << r.length << " device pixels wide";
      } else {
        EXPECT_EQ(r.colour, base) << what << ": " << QColor(r.colour).name().toStdString() << " between the lines";
      }
    }
    EXPECT_EQ(seen, lines) << what;
  }
};

TEST_P(GridScaleTest, GridLinesAreSingleDevicePixels) {
  const double dpr = GetParam();
  Load(Numbered(10));
  other->setFocus(Qt::OtherFocusReason);  // no highlighted row
  QImage image = Render(dpr);
  // The line colour as the grid paints it at scale 1, under the first row.
  const QRect first_cell = grid->CellRect(0, 0);
  const QRgb data_line = Render(1.0).pixel(first_cell.left() + 1, first_cell.bottom() + 1);
  auto dev = [&](double logical) { return static_cast<int>(std::floor(logical * dpr)); };
  // One past the last device pixel whose centre lies in logical pixel `logical`.
  auto end = [&](int logical) { return static_cast<int>(std::ceil((logical + 1) * dpr - 0.5)); };

  // Across the data area, just under a row line (away from the texts): the column
  // lines after each data column.
  for (int row = 0; row < grid->VisibleRowCount(); ++row) {
    QRect cell = grid->CellRect(0, row);
    int y = dev(cell.top() + 0.5);
    int x0 = dev(cell.left()) + 1;
    int x1 = end(grid->CellRect(2, row).right() + 1);  // the last column line included
    ExpectCrispLines(Runs(image, {x0, y}, {1, 0}, x1 - x0), data_line, 3, "across");
  }
  // Down each data column, inside its left padding: the row lines.
  for (int col = 0; col < 3; ++col) {
    QRect first = grid->CellRect(col, 0);
    int x = dev(first.left() + 0.5);
    int y0 = dev(first.top()) + 1;
    int y1 = end(grid->CellRect(col, grid->VisibleRowCount() - 1).bottom() + 1);  // the last row line included
    ExpectCrispLines(Runs(image, {x, y0}, {0, 1}, y1 - y0), data_line, grid->VisibleRowCount(), "down");
  }
}

// The grid paints opaquely: a device pixel of its place that it leaves unpainted
// keeps whatever the window's backing store held there before, which differs from
// one run to the next. Every pixel is painted, the partly covered last row and
// column of device pixels at a fractional scale included.
TEST_P(GridScaleTest, EveryDevicePixelOfItsPlaceIsPainted) {
  Load(Numbered(10));
  const QImage image = Render(GetParam());
  const QRgb unpainted = QColor(Qt::magenta).rgba();
  std::vector<QPoint> left;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) == unpainted) left.emplace_back(x, y);
  EXPECT_TRUE(left.empty()) << left.size() << " device pixels unpainted, the first at " << left.front().x()
                            << "," << left.front().y() << ", the last at " << left.back().x() << ","
                            << left.back().y();
}

INSTANTIATE_TEST_SUITE_P(Fractional, GridScaleTest, ::testing::Values(1.0, 1.25, 1.5, 1.75, 2.0));

}  // namespace
}  // namespace gridtest
