// The record grid's colours under light, dark and high-contrast palettes: the grid
// lines stand out from the cells they separate (at least 3:1), the current row is
// the palette's highlight.
#include <QImage>
#include <QStyle>
#include <algorithm>
#include <cmath>

#include "GridFixture.h"

namespace gridtest {
namespace {

double Luminance(QRgb rgb) {
  auto linear = [](int v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(qRed(rgb)) + 0.7152 * linear(qGreen(rgb)) + 0.0722 * linear(qBlue(rgb));
}

double Contrast(QRgb a, QRgb b) {
  const auto [dark, light] = std::minmax({Luminance(a), Luminance(b)});
  return (light + 0.05) / (dark + 0.05);
}

// A palette from its colours by role; the roles not given are Qt's own derivation
// from the button and window colours.
QPalette Palette(const char* window, const char* base, const char* text, const char* button, const char* mid,
                 const char* dark, const char* highlight, const char* highlighted_text) {
  QPalette pal{QColor(button), QColor(window)};
  pal.setColor(QPalette::Base, QColor(base));
  pal.setColor(QPalette::Text, QColor(text));
  pal.setColor(QPalette::WindowText, QColor(text));
  pal.setColor(QPalette::ButtonText, QColor(text));
  pal.setColor(QPalette::Mid, QColor(mid));
  pal.setColor(QPalette::Dark, QColor(dark));
  pal.setColor(QPalette::Highlight, QColor(highlight));
  pal.setColor(QPalette::HighlightedText, QColor(highlighted_text));
  return pal;
}

class GridPalette : public GridFixture {
 protected:
  QImage Render() {
    QImage image(grid->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::magenta);
    grid->render(&image);
    return image;
  }
};

TEST_F(GridPalette, LinesStandOutFromTheCellsAndTheCurrentRowIsTheHighlight) {
  const struct {
    const char* name;
    QPalette palette;
    bool lines_as_given;  // the palette's Mid and Dark stand out already: kept
  } cases[] = {
      {"the style's own (light)", grid->style()->standardPalette(), false},
      {"light, with dark lines", Palette("#efefef", "#ffffff", "#000000", "#efefef", "#707070", "#606060", "#308cc6", "#ffffff"), true},
      {"dark, lines 1.03:1 from the cells",
       Palette("#202326", "#141618", "#fcfcfc", "#292c30", "#16181a", "#25282b", "#3daee9", "#fcfcfc"), false},
      {"dark, Qt's derivation from a grey button", [] {
         QPalette pal{QColor("#353535"), QColor("#353535")};
         pal.setColor(QPalette::Base, QColor("#2a2a2a"));
         pal.setColor(QPalette::Text, Qt::white);
         return pal;
       }(), false},
      {"high contrast, white on black", Palette("#000000", "#000000", "#ffffff", "#000000", "#000000", "#000000", "#1aebff", "#000000"), false},
      {"high contrast, black on white", Palette("#ffffff", "#ffffff", "#000000", "#ffffff", "#ffffff", "#ffffff", "#37006e", "#ffffff"), false},
      // Text hardly readable on the cells: the lines still stand out.
      {"grey text on grey", Palette("#808080", "#808080", "#909090", "#808080", "#858585", "#858585", "#000080", "#ffffff"), false},
  };
  Load(Numbered(5));  // the first row current, highlighted while the grid has the focus
  ASSERT_TRUE(grid->hasFocus());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grid->setPalette(c.palette);
    const QPalette pal = grid->palette();  // with what the window's palette adds
    const QImage image = Render();
    const QRect title = grid->CellRect(1, -1), current = grid->CellRect(1, 0), other = grid->CellRect(1, 2);
    const QRgb base = pal.color(QPalette::Base).rgb(), button = pal.color(QPalette::Button).rgb();
    // Sampled away from texts and bevels: a cell's padding, the middle of a line.
    const QPoint other_cell(other.left() + 1, other.center().y());
    const QPoint row_line(other.center().x(), other.bottom() + 1);
    const QPoint column_line(other.right() + 1, other.center().y());
    const QPoint title_line(title.center().x(), title.bottom() + 1);
    ASSERT_EQ(image.pixel(other_cell), image.pixel(other_cell) | 0xff000000u);
    EXPECT_EQ(QColor(image.pixel(other_cell)).rgb(), base);
    for (const auto& [what, at, against] : {std::tuple{"row line", row_line, base},
                                            std::tuple{"column line", column_line, base},
                                            std::tuple{"title line", title_line, button}}) {
      const QRgb line = image.pixel(at);
      EXPECT_GE(Contrast(line, against), 3.0)
          << what << " " << QColor(line).name().toStdString() << " on " << QColor(against).name().toStdString();
      if (c.lines_as_given) {
        const QRgb given = pal.color(what == std::string("title line") ? QPalette::Dark : QPalette::Mid).rgb();
        EXPECT_EQ(QColor(line).rgb(), given) << what;
      }
    }
    EXPECT_EQ(QColor(image.pixel(current.left() + 1, current.center().y())).rgb(),
              pal.color(QPalette::Highlight).rgb());
  }
}

}  // namespace
}  // namespace gridtest
