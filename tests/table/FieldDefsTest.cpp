// Field definitions and field objects built from a packet at every open: names,
// types, attributes, skipped descriptions, and the per-field parameters.
#include <typeinfo>

#include "TableFixture.h"
#include "engine/Engine.h"

namespace tt {
namespace {

class FieldDefsFromPacket : public TableTest {
 protected:
  std::vector<std::string> DefNames() {
    std::vector<std::string> out;
    for (int i = 0; i < table.FieldDefs().Count(); ++i) out.push_back(table.FieldDefs()[i].Name);
    return out;
  }
};

std::string Field(const std::string& name, const std::string& type, const std::string& extra = "") {
  return "<field name=\"" + Escape(name) + "\" type=\"" + type + "\"" + extra + "/>";
}

TEST_F(FieldDefsFromPacket, ATakenNameGetsTheFirstFreeNumber) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> defs;
  } cases[] = {
      {{"Name", "Phone", "PHONE"}, {"Name", "Phone", "PHONE_1"}},
      {{"Name", "x", "X", "x"}, {"Name", "x", "X_1", "x_2"}},
      // "a_1" is taken by the renamed "A" (letter case ignored): it becomes "a_1_1".
      {{"Name", "a", "A", "a_1"}, {"Name", "a", "A_1", "a_1_1"}},
      {{"Name", "b_1", "b", "B"}, {"Name", "b_1", "b", "B_2"}},
      {{"Name", "Имя", "ИМЯ"}, {"Name", "Имя", "ИМЯ_1"}},
      {{"Name", "NAME"}, {"Name", "NAME_1"}},
      // Numbers already taken are passed over, by the same name or another case of it.
      {{"Name", "x_2", "x", "X", "x"}, {"Name", "x_2", "x", "X_1", "x_3"}},
      {{"Name", "ёлка", "ЁЛКА", "Ёлка_1", "ёЛКА"}, {"Name", "ёлка", "ЁЛКА_1", "Ёлка_1_1", "ёЛКА_2"}},
      // Full case folding, as the name lookup compares: "ß" matches "SS".
      {{"Name", "Straße", "STRASSE", "strasse_1"}, {"Name", "Straße", "STRASSE_1", "strasse_1_1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defs.back());
    std::string fields;
    for (const std::string& n : c.names) fields += Field(n, "string", " size=\"10\"");
    Load(Packet(fields, ""));
    EXPECT_EQ(DefNames(), c.defs);
    ASSERT_EQ(table.Fields().Count(), static_cast<int>(c.defs.size()));
    for (int i = 0; i < table.Fields().Count(); ++i) EXPECT_EQ(table.Fields()[i]->FieldName(), c.defs[i]);
    // The renamed field is found by its new name, the original by its own.
    EXPECT_EQ(table.FieldByName(c.defs.back())->FieldNo(), static_cast<int>(c.defs.size()));
  }
}

TEST_F(FieldDefsFromPacket, AThousandRepeatsOfANameAreNumberedInOrder) {
  std::string fields;
  for (int i = 0; i < 1024; ++i) fields += Field(i % 2 ? "NAME" : "Name", "string", " size=\"10\"");
  Load(Packet(fields, ""));
  ASSERT_EQ(table.FieldDefs().Count(), 1024);
  EXPECT_EQ(table.FieldDefs()[0].Name, "Name");
  for (int i = 1; i < 1024; ++i)
    ASSERT_EQ(table.FieldDefs()[i].Name, std::string(i % 2 ? "NAME_" : "Name_") + std::to_string(i));
}

TEST_F(FieldDefsFromPacket, TypesAttributesAndFieldClasses) {
  struct Case {
    std::string xml;
    TFieldType type;
    int size;
    unsigned attrs;
    const std::type_info& cls;
    TAlignment align;
  } cases[] = {
      {Field("s", "string", R"( size="7")"), TFieldType::ftString, 7, 0, typeid(TStringField), TAlignment::taLeftJustify},
      {Field("f", "string", R"( size="3" attrs="fixed")"), TFieldType::ftString, 3, faFixed, typeid(TStringField),
       TAlignment::taLeftJustify},
      {Field("i8", "int8"), TFieldType::ftSmallint, 0, 0, typeid(TSmallintField), TAlignment::taRightJustify},
      {Field("i16", "int16", R"( attrs="required")"), TFieldType::ftSmallint, 0, faRequired, typeid(TSmallintField),
       TAlignment::taRightJustify},
      {Field("i32", "int32", R"( attrs="readonly")"), TFieldType::ftInteger, 0, faReadonly, typeid(TIntegerField),
       TAlignment::taRightJustify},
      {Field("ai", "int32", R"( attrs="autoinc readonly")"), TFieldType::ftAutoInc, 0, faReadonly,
       typeid(TAutoIncField), TAlignment::taRightJustify},
      {Field("i64", "int64"), TFieldType::ftLargeint, 0, 0, typeid(TLargeintField), TAlignment::taRightJustify},
      {Field("d", "float64"), TFieldType::ftFloat, 0, 0, typeid(TFloatField), TAlignment::taRightJustify},
      {Field("b", "boolean"), TFieldType::ftBoolean, 0, 0, typeid(TBooleanField), TAlignment::taLeftJustify},
      {Field("dt", "date"), TFieldType::ftDate, 0, 0, typeid(TDateField), TAlignment::taLeftJustify},
      {Field("tm", "time"), TFieldType::ftTime, 0, 0, typeid(TTimeField), TAlignment::taLeftJustify},
      {Field("ts", "datetime"), TFieldType::ftDateTime, 0, 0, typeid(TDateTimeField), TAlignment::taLeftJustify},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    Load(Packet(Field("Name", "string", R"( size="5")") + c.xml, ""));
    ASSERT_EQ(table.FieldDefs().Count(), 2);
    const TFieldDef& d = table.FieldDefs()[1];
    EXPECT_EQ(d.DataType, c.type);
    EXPECT_EQ(d.Size, c.size);
    EXPECT_EQ(d.Attributes, c.attrs);
    EXPECT_EQ(d.FieldNo, 2);
    TField* f = table.Fields()[1];
    EXPECT_EQ(typeid(*f), c.cls);
    EXPECT_EQ(f->DataType(), c.type);
    EXPECT_EQ(f->ReadOnly(), (c.attrs & faReadonly) != 0);
    EXPECT_EQ(f->Required(), (c.attrs & faRequired) != 0);
    EXPECT_EQ(f->Alignment(), c.align);
  }
}

TEST_F(FieldDefsFromPacket, LinkAndBytesGetNoDefinitionAndHiddenOnesNoFieldObject) {
  Load(Packet(Field("ID", "int32", R"( attrs="readonly autoinc")") + Field("Nested", "int32", R"( attrs="link")") +
                  Field("Blob", "bytes") + Field("Secret", "string", R"( size="5" attrs="hidden")") +
                  Field("Name", "string", R"( size="10")") + Field("Phone", "string", R"( size="10")"),
              R"(<row c0="1" c1="7" c2="00ff" c3="s1" c4="Zed" c5="1"/>)"
              R"(<row c0="2" c1="8" c2="" c3="s2" c4="Amy" c5="2"/>)"));
  EXPECT_EQ(DefNames(), (std::vector<std::string>{"ID", "Secret", "Name", "Phone"}));
  EXPECT_EQ(table.FieldDefs()[1].Attributes, static_cast<unsigned>(faHiddenCol));
  ASSERT_EQ(table.Fields().Count(), 3);
  EXPECT_EQ(table.Fields()[1]->FieldName(), "Name");
  EXPECT_EQ(table.Fields()[1]->FieldNo(), 5);
  EXPECT_EQ(table.FindField("Secret"), nullptr);
  // Values come from the right columns, and the index is built on the right one.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"2|Amy|2", "1|Zed|1"}));
  // A new record and its save keep the skipped columns' values of the others.
  table.Insert();
  table.Fields()[1]->SetAsVariant(std::string("Bea"));
  table.Post();
  table.SaveToFile(dir.File("out.xml"), 2);
  std::string out = ReadBytes(dir.File("out.xml"));
  EXPECT_NE(out.find(R"(c1="7" c2="00ff" c3="s1" c4="Zed")"), std::string::npos) << out;
}

TEST_F(FieldDefsFromPacket, FieldParametersApplyToTheirFieldObjects) {
  auto param = [](int field, const std::string& name, const std::string& type, const std::string& value) {
    return "<param name=\"" + name + "\" field=\"" + std::to_string(field) + "\" type=\"" + type + "\" value=\"" +
           Escape(value) + "\"/>";
  };
  std::string params =
      param(1, "FIELDPROPS", "string",
            R"(DisplayLabel = Full name\; first\\last ; DisplayWidth=30;Visible=false;Colour=red;Required=TRUE)") +
      param(2, "FIELDPROPS", "string", "DisplayWidth=-4;ReadOnly=true;Visible=maybe;DisplayLabel") +
      param(1, "ORIGIN", "string", "CONTACTS.NAME") + param(2, "PROVFLAGS", "integer", "3") +
      param(2, "ORIGIN", "integer", "5") +        // wrong type: ignored
      param(0, "PROVFLAGS", "string", "7") +      // wrong type: ignored
      R"(<param name="FIELDPROPS" type="string" value="DisplayWidth=99"/>)";  // a table parameter
  Load(Packet(kContactFields, ContactRows({{"a", "1"}}), params));
  TField* id = table.Fields()[0];
  TField* name = table.Fields()[1];
  TField* phone = table.Fields()[2];
  EXPECT_EQ(name->DisplayLabel(), "Full name; first\\last");
  EXPECT_EQ(name->DisplayName(), "Full name; first\\last");
  EXPECT_EQ(name->DisplayWidth(), 30);
  EXPECT_FALSE(name->Visible());
  EXPECT_TRUE(name->Required());
  EXPECT_EQ(name->Origin(), "CONTACTS.NAME");
  EXPECT_EQ(phone->DisplayLabel(), "");
  EXPECT_EQ(phone->DisplayWidth(), 20);  // the string field's own width
  EXPECT_TRUE(phone->Visible());
  EXPECT_TRUE(phone->ReadOnly());
  EXPECT_EQ(phone->ProviderFlags(), 3);
  EXPECT_EQ(phone->Origin(), "");
  EXPECT_EQ(id->ProviderFlags(), 0);
  EXPECT_EQ(id->DisplayWidth(), 10);
  // The read-only property now refuses an assignment, before any conversion.
  table.Edit();
  EXPECT_EQ(Caught([&] { phone->SetAsVariant(true); }), "EDatabaseError|Field 'Phone' cannot be modified");
  // A reopen applies them afresh: nothing set by hand survives.
  table.Cancel();
  phone->SetDisplayLabel("by hand");
  table.Close();
  table.Open();
  EXPECT_EQ(table.Fields()[2]->DisplayLabel(), "");
  EXPECT_EQ(table.Fields()[1]->DisplayLabel(), "Full name; first\\last");
}

TEST_F(FieldDefsFromPacket, AnotherLayoutKeepsItsOrderAndIsIndexedOnItsNameField) {
  Load(Packet(Field("tel", "string", R"( size="12")") + Field("NAME", "string", R"( size="8")") +
                  Field("born", "date") + Field("n", "int16"),
              R"(<row c0="3" c1="Olga" c2="1990-05-01" c3="-2"/><row c0="1" c1="Ivan"/><row c0="2" c1="ivan" c3="7"/>)"));
  EXPECT_EQ(DefNames(), (std::vector<std::string>{"tel", "NAME", "born", "n"}));
  EXPECT_EQ(table.Fields()[1]->FieldName(), "NAME");
  EXPECT_EQ(Rows(), (std::vector<std::string>{"2|ivan||7", "1|Ivan||", "3|Olga|1990-05-01|-2"}));
  // The record commands fill the second and third fields by position.
  table.Insert();
  EXPECT_EQ(Caught([&] { table.Fields()[2]->SetAsVariant(std::string("best")); }),
            "EDatabaseError|Invalid value for field 'born'");
}

TEST_F(FieldDefsFromPacket, PacketsOfTheProgramGiveItsOwnLayout) {
  LoadContacts({{"a", "1"}});
  ASSERT_EQ(table.FieldDefs().Count(), 3);
  const TFieldDef& id = table.FieldDefs()[0];
  EXPECT_EQ(id.Name, "ID");
  EXPECT_EQ(id.DataType, TFieldType::ftAutoInc);
  EXPECT_EQ(id.Attributes, static_cast<unsigned>(faReadonly));
  for (int i : {1, 2}) {
    EXPECT_EQ(table.FieldDefs()[i].DataType, TFieldType::ftString);
    EXPECT_EQ(table.FieldDefs()[i].Size, 20);
    EXPECT_EQ(table.FieldDefs()[i].Attributes, 0u);
  }
  EXPECT_EQ(DefNames(), (std::vector<std::string>{"ID", "Name", "Phone"}));
}

// A packet whose rows would not fit in memory is refused as a file too large for
// memory is, before its rows are made, and the earlier contents stay kept.
TEST_F(FieldDefsFromPacket, RowsThatWouldNotFitInMemoryAreRefusedAsNoMemory) {
  std::string rows;
  for (int i = 0; i < 100000; ++i) rows += "<row/>";
  const std::string xml = Packet(kContactFields, rows);
  std::unique_ptr<engine::Store> store;
  ASSERT_TRUE(engine::Store::Load(xml, &store).ok());
  std::string binary;
  ASSERT_TRUE(store->Write(engine::PacketForm::kBinary, &binary).ok());
  WriteBytes(dir.File("many.bin"), binary);
  WriteBytes(dir.File("many.xml"), xml);

  Load(Packet(kContactFields, R"(<row c0="1" c1="a" c2="1"/>)"));
  engine::StoreOptions limited;
  limited.row_memory_limit = 1 << 20;
  table.SetStoreOptions(limited);
  for (const char* file : {"many.bin", "many.xml"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(Caught([&] { table.LoadFromFile(dir.File(file)); }),
              "EVariantArrayCreateError|Error creating variant or safe array");
    EXPECT_FALSE(table.Active());
    table.Open();
    EXPECT_EQ(table.RecordCount(), 1);
  }
  table.SetStoreOptions(engine::StoreOptions());
  table.LoadFromFile(dir.File("many.bin"));
  EXPECT_EQ(table.RecordCount(), 100000);
}

// The engine may read an XML file's bytes in place; the packet a close keeps is
// left as it is, so an open that fails after the engine read it fails the same way
// the next time, and opens once the cause is gone.
TEST_F(FieldDefsFromPacket, AnOpenThatFailsAfterReadingTheKeptPacketKeepsIt) {
  LoadContacts({{"b", "2"}, {"a", "1"}});
  table.Close();
  table.SetIndexName("byPhone");
  const std::string first = Caught([&] { table.Open(); });
  EXPECT_NE(first.find("Index 'byPhone' not found"), std::string::npos) << first;
  EXPECT_EQ(Caught([&] { table.Open(); }), first);
  table.SetIndexName("iName");
  table.Open();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"2|a|1", "1|b|2"}));
}

}  // namespace
}  // namespace tt
