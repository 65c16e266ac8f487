// The application title, the error display's text rule, and the error display.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QPushButton>

#include "ShellFixture.h"
#include "table/Exceptions.h"
#include "ui/Application.h"

namespace {

struct TitleCase {
  const char* exe;
  const char* title;
};

TEST(ApplicationTitle, FromExecutableName) {
  const TitleCase cases[] = {
      {"MY.TOOL.EXE", "My"},
      {"C:/Programs/ContactList.exe", "Contactlist"},
      {"/usr/local/bin/contacts", "contacts"},
      {"./build/app/Contacts", "Contacts"},
      {"/opt/ПРОГРАММА.exe", "Программа"},
      {"/opt/my.dir/TOOL", "Tool"},  // only the file name is cut, not the folder
      {"ABC", "Abc"},
      {".hidden", ""},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TApplication::TitleFromExeName(c.exe), c.title) << c.exe;
}

TEST(ApplicationTitle, TakenFromArgv0) {
  // The test program itself is named ui_tests.
  EXPECT_EQ(Application->Title(), "ui_tests");
}

// Qt's own texts as a dialog shows them: the Cancel button of a button box and the
// standard "Cancel" text of the platform theme.
QString ButtonBoxCancelText() {
  QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  return box.button(QDialogButtonBox::Cancel)->text();
}

TEST(QtTranslationsTest, QtTextsFollowTheLocaleWhileInstalled) {
  const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  struct Case {
    const char* locale;
    const char* qm;  // the file that must be there for the case to mean anything
    const char* cancel;
  };
  const Case cases[] = {
      {"ru_RU", "qtbase_ru.qm", "Отмена"},
      {"ru_UA", "qtbase_ru.qm", "Отмена"},  // the language's file serves any territory
      {"de_DE", "qtbase_de.qm", "Abbrechen"},
      {"uk_UA", "qtbase_uk.qm", "Скасувати"},
  };
  ASSERT_EQ(ButtonBoxCancelText(), "Cancel");
  int ran = 0;
  for (const auto& c : cases) {
    if (!QFile::exists(dir + "/" + c.qm)) continue;
    ++ran;
    {
      QtTranslations translations{QLocale(QString::fromLatin1(c.locale))};
      EXPECT_TRUE(translations.Loaded()) << c.locale;
      EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QString::fromUtf8(c.cancel))
          << c.locale;
      EXPECT_EQ(ButtonBoxCancelText(), QString::fromUtf8(c.cancel)) << c.locale;
    }
    // Gone with the object: Qt's texts are English again.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Cancel") << c.locale;
  }
  if (ran == 0)
    GTEST_SKIP() << "Qt's translations (qtbase_ru.qm and others) are not installed in "
                 << dir.toStdString();
}

TEST(QtTranslationsTest, LocaleWithoutATranslationKeepsQtsEnglishTexts) {
  // Esperanto and the C locale have no qtbase file: nothing is installed, nothing fails.
  for (const char* name : {"eo", "C"}) {
    QtTranslations translations{QLocale(QString::fromLatin1(name))};
    EXPECT_FALSE(translations.Loaded()) << name;
    EXPECT_EQ(ButtonBoxCancelText(), "Cancel") << name;
  }
}

TEST(ErrorDisplayText, FullStopAfterCharactersAboveFullStop) {
  const std::pair<const char*, const char*> cases[] = {
      {"Field not found", "Field not found."},
      {"Ошибка", "Ошибка."},
      {"List index out of bounds (3", "List index out of bounds (3."},
      {"Value 7", "Value 7."},
      {"colon:", "colon:."},
      {"semicolon;", "semicolon;."},
      {"slash/", "slash/."},
      {"why?", "why?."},
      {"done.", "done."},
      {"stop!", "stop!"},
      {"comma,", "comma,"},
      {"dash-", "dash-"},
      {"(bounds)", "(bounds)"},
      {"Cannot open file \"x\"", "Cannot open file \"x\""},
      {"it'", "it'"},
      {"blank ", "blank "},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TApplication::DisplayText(in), out) << in;
}

// A modal UI whose error box takes the focus away, as a real box does.
class FocusTakingUi : public ScriptedModalUi {
 public:
  QWidget* steal_to = nullptr;
  void ShowError(QWidget* parent, const std::string& caption, const std::string& text) override {
    if (steal_to) steal_to->setFocus();
    ScriptedModalUi::ShowError(parent, caption, text);
  }
};

class ErrorDisplay : public ShellFixture {};

TEST_F(ErrorDisplay, ShowsCaptionAndTextAndGivesTheFocusBack) {
  auto ui = std::make_unique<FocusTakingUi>();
  FocusTakingUi* shown = ui.get();
  Application->SetModal(std::move(ui));
  shown->steal_to = B(6);

  int runs = 0;
  B(3)->OnClick = [&](TObject*) {
    ++runs;
    throw EDatabaseError("ClientDataSet1: Cannot perform this operation on a closed dataset");
  };
  ASSERT_TRUE(form->FocusControl(B(3)));
  QTest::keyClick(B(3), Qt::Key_Return);

  ASSERT_EQ(shown->Errors().size(), 1u);
  EXPECT_EQ(shown->Errors()[0].caption, Application->Title());
  EXPECT_EQ(shown->Errors()[0].text,
            "ClientDataSet1: Cannot perform this operation on a closed dataset.");
  EXPECT_EQ(Focused(), B(3));

  // The window goes on taking input.
  QTest::keyClick(B(3), Qt::Key_Tab);
  EXPECT_EQ(Focused(), B(4));
  QTest::keyClick(B(4), Qt::Key_Return);
  EXPECT_EQ(Clicks(4), 1);
  EXPECT_EQ(runs, 1);
}

TEST_F(ErrorDisplay, AbortShowsNothing) {
  class EMyAbort : public EAbort {
    using EAbort::EAbort;
  };
  B(1)->OnClick = [](TObject*) { throw EAbort("Operation aborted"); };
  B(2)->OnClick = [](TObject*) { throw EMyAbort("derived"); };
  B(1)->Click();
  B(2)->Click();
  EXPECT_TRUE(modal->shown.empty());
}

TEST_F(ErrorDisplay, OtherExceptionsShowTheirText) {
  B(1)->OnClick = [](TObject*) { throw EFCreateError("Cannot create file \"/x/test.xml\". Permission denied"); };
  B(2)->OnClick = [](TObject*) { throw std::runtime_error("plain"); };
  B(3)->OnClick = [](TObject*) { throw 42; };
  B(1)->Click();
  B(2)->Click();
  B(3)->Click();
  ASSERT_EQ(modal->Errors().size(), 3u);
  EXPECT_EQ(modal->Errors()[0].text, "Cannot create file \"/x/test.xml\". Permission denied.");
  EXPECT_EQ(modal->Errors()[1].text, "plain.");
  EXPECT_FALSE(modal->Errors()[2].text.empty());
}

TEST_F(ErrorDisplay, EndsAMousePressInProgress) {
  // The press on Button2 is under way when another control's handling fails: the
  // release that follows must not click Button2.
  QTest::mousePress(B(2), Qt::LeftButton);
  EXPECT_EQ(Focused(), B(2));
  Application->Guard([] { throw EDatabaseError("boom"); });
  QTest::mouseRelease(B(2), Qt::LeftButton);
  EXPECT_EQ(Clicks(2), 0);
  EXPECT_EQ(modal->Errors().size(), 1u);
}

}  // namespace
