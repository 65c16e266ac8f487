// The program's window: the contact table in a grid and the six buttons that act
// on it.
#pragma once

#include <functional>
#include <memory>

#include "table/ClientDataSet.h"
#include "table/DataSet.h"
#include "ui/Button.h"
#include "ui/DBGrid.h"
#include "ui/Dialogs.h"
#include "ui/Form.h"

class TForm1 : public TForm {
  Q_OBJECT
 public:
  // Builds the window from its stored layout: the window's settings, then Button1,
  // DBGrid1, Button2..Button6, ClientDataSet1, SaveDialog1, DataSource1, OpenDialog1.
  // The table stays closed.
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Components, in their declaration order. The window owns them all: the controls
  // as its Qt children, the others here.
  std::unique_ptr<TClientDataSet> ClientDataSet1;
  TButton* Button1 = nullptr;
  std::unique_ptr<TSaveDialog> SaveDialog1;
  TDBGrid* DBGrid1 = nullptr;
  TButton* Button2 = nullptr;
  std::unique_ptr<TDataSource> DataSource1;
  std::unique_ptr<TOpenDialog> OpenDialog1;
  TButton* Button3 = nullptr;
  TButton* Button4 = nullptr;
  TButton* Button5 = nullptr;
  TButton* Button6 = nullptr;

  // "Сохранить": the table to a file chosen in the save dialog, as XML.
  void Button1Click(TObject* Sender);
  // "Открыть": the table from a file chosen in the open dialog; then the table is
  // opened whatever the dialog returned.
  void Button2Click(TObject* Sender);
  // "Вставить": a new record with "best" in the second and third fields, posted,
  // and the table written to "test.xml".
  void Button3Click(TObject* Sender);
  // "Редактировать": "test2" into the current record's second and third fields,
  // posted, and the table written to "test.xml".
  void Button4Click(TObject* Sender);
  // "Удалить": the current record deleted, and the table written to "test.xml".
  void Button5Click(TObject* Sender);
  // "Поиск": the first record in name order whose Phone is "test2" (letter case
  // ignored) becomes current.
  void Button6Click(TObject* Sender);

 private:
  // Runs a command with feedback on the table's long work (TBusyFeedback): the
  // table reports its progress to it while the command runs.
  void WithBusyFeedback(const std::function<void()>& command);
};

// The one window, from start to end.
extern TForm1* Form1;
