// What the record grid tells assistive technology (screen readers): through Qt's
// accessibility interfaces the grid is a table whose column headers are the
// titles it paints and whose cells hold the texts it paints, one row per shown
// record; the current record's row is the selection and holds the focused cell.
// The main window (TForm) is reported as a window, which the desktop's
// accessibility bus shows as a frame.
//
// Contract: the table layer reads values only of the records it keeps shown
// around the current one, so the rows exposed are the shown records, not the
// whole table: reading a cell never moves the current record. Nothing here
// changes the table; selecting rows or columns through the interfaces is
// refused. Everything here is cheap and sends nothing while no assistive
// technology listens (QAccessible::isActive, or QAccessible::setActive(true)).
#pragma once

class QAccessibleEvent;
class TDBGrid;

namespace dbgrid_accessible {

// Registers the interfaces' factory with Qt (once; later calls do nothing).
void Install();

// Called after every change the grid follows: reports a changed shape as a model
// reset, changed texts as changed data, and a move of the current record as a
// selection (and focus, while the grid has the focus) on its row.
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
