// A window holding the record grid at the program's size and font, bound to the
// contact table, plus one other focusable control; table files come from a
// temporary folder. The modal UI is a fresh ScriptedModalUi for each test.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/Engine.h"
#include "support/Packets.h"
#include "support/ScriptedUiTest.h"
#include "table/ClientDataSet.h"
#include "table/ContactTable.h"
#include "table/DataSet.h"
#include "table/Exceptions.h"
#include "ui/Application.h"
#include "ui/DBGrid.h"

namespace gridtest {

using testpackets::Escape;

// A data packet of the program's own layout (XML form), IDs 1, 2, ... in packet order.
inline std::string ContactPacket(const std::vector<std::pair<std::string, std::string>>& rows,
                                 bool read_only = false) {
  return testpackets::ContactPacket(rows, "", read_only);
}

// Rows named "n00", "n01", ... (already in name order), phones "p00", ...
inline std::vector<std::pair<std::string, std::string>> Numbered(int n) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < n; ++i) {
    char name[16], phone[16];
    std::snprintf(name, sizeof name, "n%02d", i);
    std::snprintf(phone, sizeof phone, "p%02d", i);
    rows.emplace_back(name, phone);
  }
  return rows;
}

// The contact layout over a store that a test makes from the packet's own (`Wrap`:
// a testsupport::ForwardingStore that changes some reads), rows in packet order.
template <class WrappedStore>
class WrappedContactTable : public TDataSet {
 public:
  WrappedContactTable() : TDataSet("ClientDataSet1") {}
  ~WrappedContactTable() override { Close(); }

  std::string packet;
  WrappedStore* store = nullptr;  // while the table is open

 protected:
  virtual std::unique_ptr<WrappedStore> Wrap(std::unique_ptr<engine::Store> inner) = 0;

  void InternalOpen() override {
    std::unique_ptr<engine::Store> inner;
    engine::Status s = engine::Store::Load(packet, &inner);
    if (!s.ok()) throw EDBClient(s.message());
    store_ = Wrap(std::move(inner));
    store = store_.get();
    SetStore(store);
    FieldDefs().Clear();
    FieldDefs().Add("ID", TFieldType::ftAutoInc, 0, faReadonly);
    FieldDefs().Add("Name", TFieldType::ftString, 20);
    FieldDefs().Add("Phone", TFieldType::ftString, 20);
    CreateFields();
  }
  void InternalClose() override {
    SetStore(nullptr);
    store = nullptr;
    store_.reset();
  }
  bool HasStorage() const override { return store_ != nullptr; }

 private:
  std::unique_ptr<WrappedStore> store_;
};

class GridFixture : public ScriptedUiTest {
 protected:
  void SetUp() override {
    ScriptedUiTest::SetUp();

    DefineContactTable(table);
    source.SetDataSet(&table);

    window = std::make_unique<QWidget>();
    QFont font("Liberation Sans");
    font.setPixelSize(11);
    window->setFont(font);
    grid = new TDBGrid(window.get());
    grid->setGeometry(0, 0, 617, 153);
    grid->SetDataSource(&source);
    other = new QPushButton("other", window.get());
    other->setGeometry(8, 160, 75, 25);
    window->resize(626, 200);
    window->show();
    QApplication::setActiveWindow(window.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    grid->setFocus(Qt::OtherFocusReason);
  }

  void TearDown() override {
    window.reset();
    source.SetDataSet(nullptr);
    ScriptedUiTest::TearDown();
  }

  void Load(const std::vector<std::pair<std::string, std::string>>& rows, bool read_only = false) {
    std::string path = QDir(dir.path()).filePath("in.xml").toStdString();
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    std::string bytes = ContactPacket(rows, read_only);
    f.write(bytes.data(), static_cast<qint64>(bytes.size()));
    f.close();
    table.LoadFromFile(path);
    ASSERT_TRUE(table.Active());
  }

  std::string Current() { return table.FieldByName("Name")->AsString(); }
  // The Name shown at a row of the grid.
  std::string Shown(int row) { return table.DisplayTextAt(row, table.FieldByName("Name")); }

  void Key(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(grid, static_cast<Qt::Key>(key), mods);
  }
  void ClickAt(QPoint pt, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mouseClick(grid, button, Qt::NoModifier, pt);
  }
  // Centre of a cell: col -1 indicator, row -1 title.
  QPoint Cell(int col, int row) {
    QRect r = grid->CellRect(col, row);
    EXPECT_FALSE(r.isEmpty()) << "cell " << col << "," << row;
    return r.center();
  }

  QTemporaryDir dir;
  TClientDataSet table{"ClientDataSet1"};
  TDataSource source;
  std::unique_ptr<QWidget> window;
  TDBGrid* grid = nullptr;
  QPushButton* other = nullptr;
};

}  // namespace gridtest
