// The program's window, shown and active, with a fresh scripted modal UI and a
// temporary folder as the current directory. Table files are written here as XML
// packets; files the program wrote are read back with a table of their own.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "app/Unit1.h"
#include "support/Packets.h"
#include "support/ScriptedUiTest.h"
#include "table/ContactTable.h"
#include "ui/Application.h"

namespace apptest {

namespace fs = std::filesystem;

// A row of the contact layout as the tests write and compare it.
using Row = std::tuple<std::string, std::string>;  // Name, Phone

using testpackets::kContactFields;

// A packet of the contact layout with IDs 1, 2, ... in the given order.
inline std::string ContactPacket(const std::vector<Row>& rows) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [name, phone] : rows) pairs.emplace_back(name, phone);
  return testpackets::ContactPacket(pairs);
}

class AppFixture : public ScriptedUiTest {
 protected:
  void SetUp() override {
    ScriptedUiTest::SetUp();
    MakeRoot("app", {"start", "data"});
    fs::current_path(root / "start");

    form = std::make_unique<TForm1>();
    Form1 = form.get();
    form->show();
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  }

  void TearDown() override {
    Form1 = nullptr;
    form.reset();
    ScriptedUiTest::TearDown();
  }

  fs::path Write(const std::string& name, const std::string& text) {
    fs::path p = root / "data" / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  void Click(TButton* b) { QTest::mouseClick(b, Qt::LeftButton); }

  // Opens `file` through "Открыть" and its dialog.
  void OpenThroughDialog(const fs::path& file) {
    modal->file_answers.push_back(file.string());
    Click(form->Button2);
  }

  // Rows of the form's table in its order (the current record is left at the end).
  std::vector<Row> TableRows() {
    std::vector<Row> rows;
    TClientDataSet& t = *form->ClientDataSet1;
    for (t.First(); !t.Eof(); t.Next())
      rows.emplace_back(t.FieldByName("Name")->AsString(), t.FieldByName("Phone")->AsString());
    return rows;
  }

  // Rows of a table file in the file's order, read with a table of its own.
  static std::vector<Row> FileRows(const fs::path& file) {
    TClientDataSet t("Check");
    t.LoadFromFile(file.string());
    std::vector<Row> rows;
    for (t.First(); !t.Eof(); t.Next())
      rows.emplace_back(t.FieldByName("Name")->AsString(), t.FieldByName("Phone")->AsString());
    return rows;
  }

  std::string CurrentName() { return form->ClientDataSet1->FieldByName("Name")->AsString(); }

  std::unique_ptr<TForm1> form;
};

}  // namespace apptest
