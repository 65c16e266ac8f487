// What the record grid tells assistive technology (screen readers): through Qt's
// accessibility interfaces the grid is a table named by its accessible name (the
// window sets it), whose column headers are the titles it paints and whose rows
// are every record of the table: row k is the (k+1)-th record in the order the
// grid shows them (a pending new record at its place), not only the rows painted.
// The current record's row is the selection; its cell in the grid's current
// column holds the focus.
// The main window (TForm) is reported as a window, which the desktop's
// accessibility bus shows as a frame.
//
// Contract: cells are made when asked for and read their texts through the table
// layer (TDataSet::DisplayTextOrdered) at that moment, so a table of 10^6 records
// costs nothing until a cell is asked for, and reading a cell never moves the
// current record. Nothing here changes the table; selecting rows or columns
// through the interfaces is refused. The events are those of Qt's item views, so
// a reader that caches what it read stays true to what is painted: selection
// removed from the row left and added to the row reached, focus on the current
// cell, a changed name for every cell already read whose text changed, table
// model changes, and visible data changed when the painted rows scroll. Nothing
// is sent while no assistive technology listens (QAccessible::isActive, or
// QAccessible::setActive(true)).
#pragma once

class QAccessibleEvent;
class TDBGrid;

namespace dbgrid_accessible {

// Registers the interfaces' factory with Qt (once; later calls do nothing).
void Install();

// Called after every change the grid follows: reports changed columns as a model
// reset, records added or gone as rows inserted or removed, texts that changed as
// changed names and data, scrolling as visible data changed, and a move of the
// current record or column as the selection moving (and the focus, while the grid
// has the focus).
void Follow(TDBGrid* grid) noexcept;

// Called when the grid gets the focus: reports the focus on the current row.
void FocusIn(TDBGrid* grid) noexcept;

// Where the grid's events go: QAccessible::updateAccessibility, unless a sink is
// set (a platform without an accessibility bridge, such as the offscreen one,
// drops every event, so tests record them here). While a sink is set the events
// are sent whether or not accessibility is active. Returns the previous sink;
// nullptr restores Qt's.
using EventSink = void (*)(QAccessibleEvent* event);
EventSink SetEventSink(EventSink sink);

}  // namespace dbgrid_accessible
