// The program's contact table as its window's stored layout sets it up.
#pragma once

#include "table/ClientDataSet.h"

// Sets up `table` (made as TClientDataSet("ClientDataSet1")) the way the program
// defines it: FieldDefs ID (ftAutoInc, faReadonly), Name (ftString, 20), Phone
// (ftString, 20); IndexDefs "iName" on "Name" with [ixPrimary]; IndexName "iName".
// The table stays closed: it gets fields and rows only from a loaded file.
void DefineContactTable(TClientDataSet& table);
