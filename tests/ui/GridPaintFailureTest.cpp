// The record grid over a table one of whose records cannot be read: painting
// draws every other row, and the failure reaches the error display once, after
// the paint.
#include <QAccessible>
#include <QImage>

#include "GridFixture.h"
#include "engine/Engine.h"
#include "support/ForwardingStore.h"
#include "ui/BusyFeedback.h"

namespace gridtest {
namespace {

constexpr const char* kUnreadable = "Record cannot be read";

// A store whose values at one position cannot be read; everything else is the
// real store's.
class UnreadableRowStore : public testsupport::ForwardingStore {
 public:
  UnreadableRowStore(std::unique_ptr<engine::Store> inner, size_t bad) : ForwardingStore(std::move(inner)), bad_(bad) {}

  engine::Value Get(size_t pos, int field) const override {
    if (pos == bad_) throw EDatabaseError(kUnreadable);
    return ForwardingStore::Get(pos, field);
  }

 private:
  size_t bad_;
};

// The contact layout over an UnreadableRowStore.
class UnreadableRowTable : public WrappedContactTable<UnreadableRowStore> {
 public:
  size_t bad_row = 0;

 protected:
  std::unique_ptr<UnreadableRowStore> Wrap(std::unique_ptr<engine::Store> inner) override {
    return std::make_unique<UnreadableRowStore>(std::move(inner), bad_row);
  }
};

class GridPaintFailure : public GridFixture {
 protected:
  void SetUp() override {
    GridFixture::SetUp();
    broken.packet = ContactPacket(Numbered(5));
    broken.bad_row = 2;
    source.SetDataSet(&broken);
    broken.Open();
    ASSERT_EQ(broken.ShownCount(), 5);
    other->setFocus(Qt::OtherFocusReason);  // no highlight: every row on the base colour
  }
  void TearDown() override {
    GridFixture::TearDown();
    broken.Close();
  }

  // Whether a data cell holds anything but the base colour (its text).
  bool HasText(const QImage& image, int col, int row) const {
    QRect r = grid->CellRect(col, row).adjusted(1, 1, -1, -1);
    QColor base = grid->palette().color(QPalette::Base);
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x)
        if (image.pixelColor(x, y) != base) return true;
    return false;
  }

  UnreadableRowTable broken;
};

TEST_F(GridPaintFailure, TheOtherRowsArePaintedAndTheFailureIsShownOnceAfterThePaint) {
  QImage image = grid->grab().toImage();
  // Nothing is shown in the middle of the paint.
  EXPECT_TRUE(modal->shown.empty());
  for (int col = 0; col < 3; ++col) {
    for (int row : {0, 1, 3, 4}) EXPECT_TRUE(HasText(image, col, row)) << "col " << col << " row " << row;
    EXPECT_FALSE(HasText(image, col, 2)) << "col " << col;
  }
  // The title row is painted too.
  QRect title = grid->CellRect(1, -1);
  EXPECT_NE(image.pixelColor(title.center()), grid->palette().color(QPalette::Base));

  QCoreApplication::processEvents();
  EXPECT_EQ(ErrorTexts(), std::vector<std::string>{std::string(kUnreadable) + "."});

  // Repaints fail the same way and show nothing more.
  for (int i = 0; i < 3; ++i) {
    grid->grab();
    grid->repaint();
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(ErrorTexts().size(), 1u);

  // Opened again, the table's failure is news again.
  broken.Close();
  broken.Open();
  grid->grab();
  QCoreApplication::processEvents();
  EXPECT_EQ(ErrorTexts().size(), 2u);
}

// A paint in the middle of a command's long work (the work's feedback repaints the
// window) fails: its box waits for the command's end instead of showing in the
// work's pumps, where it would hold the work until closed.
TEST_F(GridPaintFailure, AFailureInTheMiddleOfACommandIsShownAfterIt) {
  grid->grab();
  QCoreApplication::processEvents();
  ASSERT_EQ(ErrorTexts().size(), 1u);
  modal->shown.clear();
  broken.Close();
  broken.Open();  // the failure is news again
  Application->RunCommand([&] {
    TBusyFeedback busy(window.get());
    busy.Step(0, 5);  // repaints the window, then looks at the queue
    QCoreApplication::processEvents();
    EXPECT_TRUE(modal->shown.empty()) << "a box in the middle of the command";
  });
  QCoreApplication::processEvents();
  EXPECT_EQ(ErrorTexts(), std::vector<std::string>{std::string(kUnreadable) + "."});
}

TEST_F(GridPaintFailure, AssistiveTechnologyReadsTheUnreadableRowAsEmpty) {
  QAccessibleTableInterface* t = QAccessible::queryAccessibleInterface(grid)->tableInterface();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->cellAt(1, 1)->text(QAccessible::Name), "n01");
  EXPECT_EQ(t->cellAt(2, 1)->text(QAccessible::Name), "");
  EXPECT_EQ(t->cellAt(3, 2)->text(QAccessible::Name), "p03");
}

TEST_F(GridPaintFailure, AGridGoneBeforeTheReportShowsNothing) {
  grid->grab();
  delete grid;
  grid = nullptr;
  QCoreApplication::processEvents();
  EXPECT_TRUE(modal->shown.empty());
}

}  // namespace
}  // namespace gridtest
