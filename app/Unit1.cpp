#include "app/Unit1.h"

#include <QFont>

#include "table/ContactTable.h"
#include "ui/BusyFeedback.h"

TForm1* Form1 = nullptr;

namespace {

// A button of the stored layout.
TButton* MakeButton(QWidget* parent, const char* name, int left, int width, const char* caption) {
  auto* b = new TButton(parent);
  b->setObjectName(QString::fromLatin1(name));
  b->SetBounds(left, 160, width, 25);
  b->SetCaption(caption);
  return b;
}

}  // namespace

TForm1::TForm1(QWidget* parent) : TForm(parent) {
  // The window. Under a window manager the frame is taken from the outer size;
  // without one (a bare X server) the client area gets the whole 626 x 230.
  setObjectName(QStringLiteral("Form1"));
  SetCaption("Работа с файловыми базами данных");
  SetBounds(210, 131, 626, 230);
  // Liberation Sans at 11 pixels stands for the layout's 8-point sans-serif font:
  // every control takes it, and every caption fits its button.
  QFont font(QStringLiteral("Liberation Sans"));
  font.setPixelSize(11);
  font.setStyleHint(QFont::SansSerif);
  setFont(font);

  QWidget* client = Client();
  Button1 = MakeButton(client, "Button1", 8, 75, "Сохранить");
  DBGrid1 = new TDBGrid(client);
  DBGrid1->setObjectName(QStringLiteral("DBGrid1"));
  // What a screen reader calls the grid, in the window's language.
  DBGrid1->setAccessibleName(QStringLiteral("Таблица контактов"));
  DBGrid1->setGeometry(0, 0, 617, 153);
  Button2 = MakeButton(client, "Button2", 88, 75, "Открыть");
  Button3 = MakeButton(client, "Button3", 168, 75, "Вставить");
  Button4 = MakeButton(client, "Button4", 248, 89, "Редактировать");
  Button5 = MakeButton(client, "Button5", 344, 75, "Удалить");
  Button6 = MakeButton(client, "Button6", 424, 75, "Поиск");

  ClientDataSet1 = std::make_unique<TClientDataSet>("ClientDataSet1");
  DefineContactTable(*ClientDataSet1);
  SaveDialog1 = std::make_unique<TSaveDialog>();
  DataSource1 = std::make_unique<TDataSource>();
  OpenDialog1 = std::make_unique<TOpenDialog>();

  // References between the components.
  DataSource1->SetDataSet(ClientDataSet1.get());
  DBGrid1->SetDataSource(DataSource1.get());

  SetTabOrder(Button1, 0);
  SetTabOrder(DBGrid1, 1);
  SetTabOrder(Button2, 2);
  SetTabOrder(Button3, 3);
  SetTabOrder(Button4, 4);
  SetTabOrder(Button5, 5);
  SetTabOrder(Button6, 6);
  SetLeaveCheck(DBGrid1, [this] { return DBGrid1->CanLeave(); });

  Button1->OnClick = [this](TObject* Sender) { WithBusyFeedback([&] { Button1Click(Sender); }); };
  Button2->OnClick = [this](TObject* Sender) { WithBusyFeedback([&] { Button2Click(Sender); }); };
  Button3->OnClick = [this](TObject* Sender) { WithBusyFeedback([&] { Button3Click(Sender); }); };
  Button4->OnClick = [this](TObject* Sender) { WithBusyFeedback([&] { Button4Click(Sender); }); };
  Button5->OnClick = [this](TObject* Sender) { WithBusyFeedback([&] { Button5Click(Sender); }); };
  Button6->OnClick = [this](TObject* Sender) { WithBusyFeedback([&] { Button6Click(Sender); }); };
}

TForm1::~TForm1() {
  // The grid goes before the data source it watches; the table closes without
  // writing anything when ClientDataSet1 goes.
  delete DBGrid1;
  DBGrid1 = nullptr;
}

void TForm1::WithBusyFeedback(const std::function<void()>& command) {
  TBusyFeedback busy(this);
  ClientDataSet1->SetOnProgress([&busy](uint64_t done, uint64_t total) { busy.Step(done, total); });
  ClientDataSet1->SetOnPhase([&busy](TProgressPhase phase) { busy.Phase(TBusyFeedback::PhaseText(phase)); });
  // Escape or "Отмена" stops a load: the table throws the silent EAbort.
  ClientDataSet1->SetOnCancelQuery([&busy] { return busy.Cancelled(); });
  // The table stops reporting before the feedback goes, also when the command throws.
  struct Unhook {
    TClientDataSet* table;
    ~Unhook() {
      table->SetOnProgress(nullptr);
      table->SetOnPhase(nullptr);
      table->SetOnCancelQuery(nullptr);
    }
  } unhook{ClientDataSet1.get()};
  command();
}

void TForm1::Button1Click(TObject* /*Sender*/) {
  if (SaveDialog1->Execute()) ClientDataSet1->SaveToFile(SaveDialog1->FileName(), 1);
}

void TForm1::Button2Click(TObject* /*Sender*/) {
  if (OpenDialog1->Execute()) ClientDataSet1->LoadFromFile(OpenDialog1->FileName());
  ClientDataSet1->SetActive(true);
}

void TForm1::Button3Click(TObject* /*Sender*/) {
  ClientDataSet1->Insert();
  ClientDataSet1->Fields()[1]->SetAsVariant(std::string("best"));
  ClientDataSet1->Fields()[2]->SetAsVariant(std::string("best"));
  ClientDataSet1->Post();
  ClientDataSet1->SaveToFile("test.xml", 1);
}

void TForm1::Button4Click(TObject* /*Sender*/) {
  ClientDataSet1->Edit();
  ClientDataSet1->Fields()[1]->SetAsVariant(std::string("test2"));
  ClientDataSet1->Fields()[2]->SetAsVariant(std::string("test2"));
  ClientDataSet1->Post();
  ClientDataSet1->SaveToFile("test.xml", 1);
}

void TForm1::Button5Click(TObject* /*Sender*/) {
  ClientDataSet1->Delete();
  ClientDataSet1->SaveToFile("test.xml", 1);
}

void TForm1::Button6Click(TObject* /*Sender*/) {
  ClientDataSet1->Locate("Phone", {Variant(std::string("test2"))}, loCaseInsensitive);
}
