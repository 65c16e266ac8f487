/*
 * Replaces the table's field and index definitions, then selects the index by name.
 */
#include "table/ContactTable.h"

void DefineContactTable(TClientDataSet& table) {
  TFieldDefs& f = table.FieldDefs();
  // Emptied first, so a repeated call starts afresh.
  f.Clear();
  f.Add("ID", TFieldType::ftAutoInc, 0, faReadonly);
  f.Add("Name", TFieldType::ftString, 20);
  f.Add("Phone", TFieldType::ftString, 20);
  table.IndexDefs().Clear();
  table.IndexDefs().Add("iName", "Name", ixPrimary);
  table.SetIndexName("iName");
}
