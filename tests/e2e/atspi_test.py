#!/usr/bin/env python3
"""The program as a screen reader finds it on the desktop's accessibility bus.

In a private D-Bus session with its own accessibility bus and its own Xvfb, the
real program opens a table file through its open dialog (driven with xdotool as a
person would); a reader talks to it through pyatspi with libatspi's cache on
(inside its main loop, with the event listeners a reader registers). Two checks:

table     A file of 100 records. The main window must be a frame holding a table
          named "Таблица контактов" whose column headers are the table's titles
          and whose rows are the 100 records in name order. A reader that has read
          every cell keeps what it read; after Down, PgDn, End and Home exactly one
          row must read as selected, the current record's, with its texts, and the
          focus must land on its cell in the column last clicked (Name).
progress  A file of 20,000 records in no order, read by the program a thousandth
          at a time through a library preloaded into it (pace_reads.c) until
          the reader has heard enough: the open reads the file, then the
          records, then sorts them. The reader, asking again as soon as it has
          an answer, must read the panel ("Ход работы"), its bar's name (the
          step) and value while the file is read; it must get the bar's value
          changes as events while the open runs and at most one after, and its
          name changes only when the step does, up to the ordering step.
dialogs   Under a window manager (openbox) while two busy loops hold the
          machine's cores: the open dialog confirmed with Return (the path typed,
          so that its completion list shows, and the open's work following at
          once), closed with Escape, and an error box closed, 20, 20 and 5 times.
          After each, the main frame must announce itself active and, asked at
          once, be active; the control that opened the dialog ("Открыть") must be
          announced focused after that, and really have the focus: Space on it
          opens the dialog again.

Usage: atspi_test.py PATH-TO-PROGRAM [table|dialogs]   (table by default)
       atspi_test.py PATH-TO-PROGRAM progress PATH-TO-pace_reads.so
Exit 0 on success, 1 on failure, 77 (skipped) when pyatspi, dbus-run-session,
the accessibility bus launcher, Xvfb, xdotool or (for dialogs) openbox is missing
(in CI, with CI=true, that is a failure: scripts/setup.sh installs them).
"""
import os
import shutil
import subprocess
import sys

# The reader's session and what the checks share; no byte code written beside them.
sys.dont_write_bytecode = True
from atspi_reader import *  # noqa: E402,F403 (the checks below use its names as their own)


def check_table(program):
    import pyatspi

    with Session() as session:
        table_file = os.path.join(session.data, "contacts.xml")
        rows = "".join(f'<row c0="{i + 1}" c1="{n}" c2="555-{i + 1:04d}"/>' for i, n in enumerate(NAMES))
        with open(table_file, "w", encoding="utf-8") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>'
                    '<tablepacket version="1" readonly="false"><fields>'
                    '<field name="ID" type="int32" attrs="readonly autoinc"/>'
                    '<field name="Name" type="string" size="20"/>'
                    '<field name="Phone" type="string" size="20"/></fields>'
                    f'<rows>{rows}</rows></tablepacket>')

        # Listen as a reader does, so the program sends these events at all; libatspi
        # keeps its cache by them.
        focused = []

        def on_event(event):
            if event.type.startswith("object:state-changed:focused") and event.detail1 == 1:
                focused.append(event.source)

        pyatspi.Registry.registerEventListener(
            on_event, "object:state-changed", "object:property-change", "object:children-changed",
            "object:visible-data-changed", "focus:")

        session.start_program(program)
        session.open_through_dialog(table_file)

        # What a screen reader finds.
        frame = program_frame(program)

        def filled_table():
            t = find_role(frame, pyatspi.ROLE_TABLE)
            return t if t is not None and t.queryTable().nRows == RECORDS else None

        table = wait_until(filled_table)
        check(table is not None, "no table with one row per record: rows "
              + str([t.queryTable().nRows for t in [find_role(frame, pyatspi.ROLE_TABLE)] if t is not None]))
        check(table.name == GRID_NAME, f"the table is named {table.name!r}")
        t = table.queryTable()
        check(t.nColumns == 3, f"{t.nColumns} columns")
        titles = [t.getColumnDescription(c) for c in range(t.nColumns)]
        check(titles == ["ID", "Name", "Phone"], f"column titles {titles}")
        header = t.getColumnHeader(1)
        check(header is not None and header.name == "Name", "no column header named Name")

        # Read every cell once, as a reader walking the table does: libatspi keeps
        # each cell's name and states from now on, and only the program's events
        # change them.
        cells = [[t.getAccessibleAt(r, c) for c in range(3)] for r in range(RECORDS)]
        check(all(c.getRole() == pyatspi.ROLE_TABLE_CELL for row in cells for c in row), "cells without the cell role")
        read = [tuple(c.name for c in row) for row in cells]
        check(read == ORDERED, "the rows are not the records in name order: "
              + str([i for i in range(RECORDS) if read[i] != ORDERED[i]][:5]))
        for row in cells:
            for c in row:
                c.getState()

        def selected_rows():
            """The rows a reader finds selected: from the states it keeps."""
            return [r for r in range(RECORDS)
                    if any(c.getState().contains(pyatspi.STATE_SELECTED) for c in cells[r])]

        check(selected_rows() == [0] and list(t.getSelectedRows()) == [0], "the first record is not the selected row")

        def focus_place():
            """Row and column of the cell the last focus event named."""
            if not focused:
                return None
            index = focused[-1].getIndexInParent()
            return t.getRowAtIndex(index), t.getColumnAtIndex(index)

        # A click on the first record's Name makes Name the current column.
        box = cells[0][1].queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        check(box.width > 0 and box.height > 0, "the first record's Name cell has no place on the screen")
        xdotool("mousemove", "--sync", str(box.x + box.width // 2), str(box.y + box.height // 2))
        xdotool("click", "1")
        check(wait_until(lambda: focus_place() == (0, 1), timeout=5.0),
              f"the focus is not on the first record's Name after a click: {focus_place()} "
              f"{[(f.name, f.getIndexInParent()) for f in focused[-3:]]}")

        for key, row in (("Down", 1), ("Next", 8), ("End", RECORDS - 1), ("Home", 0)):
            xdotool("key", key)
            check(wait_until(lambda: list(t.getSelectedRows()) == [row], timeout=5.0),
                  f"after {key} the table reports rows {list(t.getSelectedRows())} selected, not [{row}]")
            # The states a reader keeps follow by the program's events.
            wait_until(lambda: selected_rows() == [row], timeout=5.0)
            got = selected_rows()
            check(got == [row], f"after {key} a reader finds rows {got} selected, not [{row}]")
            texts = tuple(c.name for c in cells[row])
            check(texts == ORDERED[row], f"after {key} row {row} reads {texts}, not {ORDERED[row]}")
            check(cells[0][1].name == ORDERED[0][1], f"after {key} row 0 reads {cells[0][1].name!r}")
            check(wait_until(lambda: focus_place() == (row, 1), timeout=2.0),
                  f"after {key} the focus is on row, column {focus_place()}, not ({row}, 1)")
            check(focused[-1].name == ORDERED[row][1], f"after {key} the focused cell reads {focused[-1].name!r}")
        print("table found:", table.name, t.nRows, "rows", titles, "; moves read as painted")
        return 0


def check_progress(program, pace_lib):
    import pyatspi

    with Session() as session:
        table_file = os.path.join(session.data, "big.xml")
        write_big_table(table_file, PROGRESS_ROWS)
        # The file is read a thousandth at a time while `hold` exists: the reading
        # step lasts until the reader has heard what it listens for, whatever the
        # machine's speed; then the open runs on at full speed to its end.
        hold = os.path.join(session.root, "hold-reads")
        open(hold, "w").close()

        # A reader listens for value and name changes (the program sends them only
        # then). What it heard, in the order it heard it: (time, type, source's path,
        # detail1, the new name of a name change).
        timeline, changed = [], []

        def on_event(event):
            name = None
            if event.type == "object:property-change:accessible-name":
                try:
                    name = event.source.name
                except Exception:  # gone before it could be asked
                    pass
            timeline.append((time.monotonic(), event.type, event.source.path, event.detail1, name))
            if event.type == "object:property-change:accessible-value":
                changed.append(event.source)

        def heard(kind, path=None):
            return [e for e in timeline if e[1] == kind and (path is None or e[2] == path)]

        pyatspi.Registry.registerEventListener(
            on_event, "object:property-change:accessible-value", "object:property-change:accessible-name",
            "object:state-changed:showing")
        session.start_program(program, paced_reads(pace_lib, table_file, hold,
                                                    max(1, os.path.getsize(table_file) // 1000)))
        frame = program_frame(program)
        grid = wait_until(lambda: find_role(frame, pyatspi.ROLE_TABLE))
        check(grid is not None, "no table in the window")
        session.open_through_dialog(table_file)

        # The panel shows 1 s into the open; its bar is the progress bar whose value
        # changes.
        roles = {}

        def changed_bar():
            for c in changed:
                if c.path not in roles:
                    try:
                        roles[c.path] = c.getRole()
                    except Exception:  # it went before the program answered
                        roles[c.path] = None
                if roles[c.path] == pyatspi.ROLE_PROGRESS_BAR:
                    return c
            return None

        bar = wait_until(changed_bar, timeout=30.0, step=0.02)
        check(bar is not None, f"no progress bar among the {len(roles)} things whose value changed "
              f"(asked what they were, {list(roles.values()).count(None)} had gone before the answer)")
        panel_path = bar.parent.path

        def read():
            """One look as a reader takes it, from the program itself (the cache
            cleared): the panel's name, the bar's name (the step) and its value."""
            bar.clear_cache()
            panel = bar.parent
            panel.clear_cache()
            value = bar.queryValue()
            return panel.name, bar.name, value.currentValue, value.maximumValue

        # Asked again as soon as an answer comes, until the panel has gone with the
        # end of the open: a look at an object that has gone fails, or, while it
        # goes, reads nothing. The reading is let go once the reader has had three
        # answers and heard the bar's value change twice while it was held.
        answers, held_answers, held_values, times = [], 0, 0, []
        give_up = time.monotonic() + 60.0
        while time.monotonic() < give_up:
            pump()
            try:
                answer = read()
            except Exception:
                break
            if not answer[0]:
                break
            answers.append(answer)
            times.append(time.monotonic())
            if os.path.exists(hold) and len(answers) >= 3 and len(heard(
                    "object:property-change:accessible-value", bar.path)) >= 2:
                held_answers = len(answers)
                held_values = len(heard("object:property-change:accessible-value", bar.path))
                os.remove(hold)
        # What the program sent before the look that found the panel gone has
        # reached the reader ahead of that answer: taken in now, it still counts as
        # heard while the open ran; anything after it came once the panel had gone.
        pump()
        gone = len(timeline)
        # The last look may have met the panel as it went, half taken apart.
        answers = answers[:-1]

        def all_rows_shown():
            try:
                grid.clear_cache()
                return grid.queryTable().nRows == PROGRESS_ROWS
            except Exception:  # not answered yet: the program is still at work
                return False

        check(held_answers, f"the reader did not get three answers and two value changes while the reading was "
              f"held: {len(answers)} answers, {len(heard('object:property-change:accessible-value', bar.path))} "
              "value changes")
        check(wait_until(all_rows_shown, timeout=60.0), f"the open did not end with {PROGRESS_ROWS} rows shown")
        panels = {a[0] for a in answers}
        check(panels == {PANEL_NAME}, f"the panel read as {panels}")
        steps = [a[1] for a in answers]
        check(set(steps[:held_answers]) == {FILE_STEP}, f"the steps read while the file was read: {set(steps)}")
        check(set(steps) <= {FILE_STEP, READ_STEP, ORDER_STEP}, f"the steps read while the open ran: {set(steps)}")
        check(all(0 <= a[2] <= a[3] for a in answers), "a value outside the bar's range")
        # Its name is the step's, said again only when the step changes (a reader
        # speaks a name change): once as the panel shows, in the file's reading
        # (the reader asks the name as it hears the change), and once for each of
        # the two later steps.
        names = [e[4] for e in heard("object:property-change:accessible-name", bar.path)]
        check(len(names) == 3 and names[0] == FILE_STEP,
              f"the bar's name was told {len(names)} times, first as {names[:1]}, not 3 times, first as {FILE_STEP!r}")
        # Heard as the work goes, not after it: the panel's appearance and its bar's
        # value changes reach the reader while the open runs, and they are few (one
        # each time the percentage moves by 5, or every 0.5 s, in each of the three
        # steps), so a reader keeps up. Once the panel has gone, no burst follows
        # (the value told last, as it went, may still come).
        pump(2.0)
        shown = [e for e in heard("object:state-changed:showing", panel_path) if e[3] == 1]
        check(shown and timeline.index(shown[0]) < gone, "the panel's appearance was not heard while the open ran")
        values = [timeline.index(e) for e in heard("object:property-change:accessible-value", bar.path)]
        after = [i for i in values if i >= gone]
        span = times[-1] - shown[0][0] if times else 0.0
        most = 3 * (100 // 5 + 1) + int(span / 0.5) + 2
        check(len(values) <= most, f"{len(values)} value changes of the bar in {span:.1f} s, more than {most}")
        check(len(after) <= 1, f"{len(after)} value changes of the bar came after the panel had gone")
        late = [e[1] for e in timeline[gone:] if e[2] in (panel_path, bar.path)]
        check(len(late) <= 2, f"after the panel had gone, {len(late)} of its events came: {late[:5]}")
        print(f"progress read {len(answers)} times while the open ran, {held_answers} of them while the file's "
              f"reading was held ({held_values} value changes heard then); steps read {sorted(set(steps))}, "
              f"the bar's name told {len(names)} times; {len(values)} value changes heard, {len(after)} after the panel had "
              f"gone; the longest wait for an answer "
              f"{max((b - a for a, b in zip(times, times[1:len(answers)])), default=0):.2f} s")
        return 0


DIALOG_ROWS = 20000  # an open that holds the event loop for a while, on a busy machine


def check_dialogs(program):
    import pyatspi

    if not shutil.which("openbox"):
        raise Skip("openbox is not installed")
    with Session() as session:
        session.start_window_manager()
        # Two tables of different sizes, opened in turn: the grid's row count tells
        # when an open has ended.
        tables = []
        for rows in (DIALOG_ROWS, DIALOG_ROWS + 1):
            path = os.path.join(session.data, f"t{rows}.xml")
            write_big_table(path, rows)
            tables.append((path, rows))
        missing = os.path.join(session.data, "missing.xml")

        # What a reader hears, in order. On the frame's activation it asks the frame
        # at once, as a reader does, whether it is active (from the program itself,
        # not libatspi's cache, which hears the "active" state only after the
        # activation event).
        heard = []

        def on_event(event):
            try:
                role, name = event.source.getRole(), event.source.name
            except Exception:  # gone before it could be asked
                return
            if event.type == "window:activate":
                if role == pyatspi.ROLE_FRAME and name == CAPTION:
                    event.source.clear_cache()
                    try:
                        active = event.source.getState().contains(pyatspi.STATE_ACTIVE)
                    except Exception:
                        active = None
                    heard.append(("frame active", active))
                else:
                    heard.append(("modal", role))
            elif event.type.startswith("object:state-changed:focused") and event.detail1 == 1:
                heard.append(("focus", name, event.source))

        pyatspi.Registry.registerEventListener(on_event, "window:activate", "object:state-changed:focused", "focus:")
        session.start_program(program)
        frame = program_frame(program)
        grid = wait_until(lambda: find_role(frame, pyatspi.ROLE_TABLE))
        opener = wait_until(lambda: find_named(frame, pyatspi.ROLE_PUSH_BUTTON, "Открыть"))
        check(grid is not None and opener is not None, "no grid or no \"Открыть\" button on the bus")
        box = opener.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        session.keep_cores_busy()

        def name_box():
            """The open dialog's name box, once it has the keyboard: a text focused
            since the dialog was asked for, in a window that announced itself active
            (the two may be heard in either order)."""
            if not any(h[0] == "modal" for h in heard):
                return None
            focused = [h[2] for h in heard if h[0] == "focus"]
            return next((f for f in focused if f.getRole() == pyatspi.ROLE_TEXT), None)

        def shown_rows():
            try:
                grid.clear_cache()
                return grid.queryTable().nRows
            except Exception:  # not answered yet: the program is still at work
                return None

        def window_manager_done():
            """Whether the window manager has made the main window the active one and
            given it the keyboard, as a user sees before pressing a key."""
            main = xdotool("search", "--onlyvisible", "--name", CAPTION).stdout.split()
            return (xdotool("getactivewindow").stdout.strip() in main
                    and xdotool("getwindowfocus").stdout.strip() in main)

        def open_dialog(first, what="the last"):
            heard.clear()
            if first:  # a click gives "Открыть" the focus
                xdotool("mousemove", "--sync", str(box.x + box.width // 2), str(box.y + box.height // 2))
                xdotool("click", "1")
            else:  # Space clicks the focused button: "Открыть" must have the focus
                check(wait_until(window_manager_done, timeout=30.0, step=0.02),
                      f"before {what}: the window manager did not give the main window the keyboard")
                xdotool("key", "space")
            check(wait_until(name_box, timeout=30.0, step=0.02),
                  f"before {what}: the open dialog did not open (the focus was not really on \"Открыть\"): "
                  f"{len(shown_windows())} windows shown, heard {[h[:2] for h in heard]}")

        def confirm(path):
            """Types the path (its completion list shows) and presses Return until the
            dialog has taken it: the first Return may only close the list."""
            box = name_box()
            xdotool("key", "ctrl+a")
            xdotool("type", "--delay", "5", path)

            def typed():
                box.clear_cache()
                return box.queryText().getText(0, -1) == path

            check(wait_until(typed, timeout=30.0, step=0.02), "the path did not arrive in the name box")
            heard.clear()
            def taken():  # the dialog went: the frame or an error box took over
                return (any(h[0] == "frame active" or h[:2] == ("modal", pyatspi.ROLE_ALERT) for h in heard)
                        or len(shown_windows()) <= 1)

            for _ in range(3):
                xdotool("key", "Return")
                if wait_until(taken, timeout=3.0, step=0.02):
                    return
            raise AssertionError("the open dialog did not take the typed path")

        def frame_told(what, key):
            """After a modal window closed: the frame activated, active when asked,
            then "Открыть" focused; nothing of the window focused before."""
            check(wait_until(lambda: any(h[0] == "frame active" for h in heard), timeout=30.0, step=0.02),
                  f"{what}: the frame never announced itself active after {key}: heard {[h[:2] for h in heard]}")
            at = next(i for i, h in enumerate(heard) if h[0] == "frame active")
            check(heard[at][1] is True,
                  f"{what}: the frame announced itself active, but asked at once it was not: heard {[h[:2] for h in heard]}")
            check(wait_until(lambda: any(h[0] == "focus" for h in heard[at:]), timeout=30.0, step=0.02),
                  f"{what}: no control announced focused after the activation: heard {[h[:2] for h in heard]}")
            first = next(h for h in heard[at:] if h[0] == "focus")
            check(first[1] == "Открыть", f"{what}: the first control focused was {first[1]!r}, not \"Открыть\"")
            early = [h[1] for h in heard[:at] if h[0] == "focus" and h[1] in BUTTONS + (GRID_NAME,)]
            check(not early, f"{what}: {early} announced focused before the window was active")
            opener.clear_cache()
            check(opener.getState().contains(pyatspi.STATE_FOCUSED), f"{what}: \"Открыть\" does not say it is focused")

        counts = {}
        first = True
        for what, key, rounds in (("open", "Return", 20), ("cancel", "Escape", 20), ("error box", "Return", 5)):
            for r in range(rounds):
                open_dialog(first, f"{what} {r + 1}")
                first = False
                if what == "open":
                    path, rows = tables[r % 2]
                    confirm(path)
                elif what == "cancel":
                    heard.clear()
                    xdotool("key", "Escape")
                else:
                    confirm(missing)  # the open fails: an error box
                    check(wait_until(lambda: any(h[:2] == ("modal", pyatspi.ROLE_ALERT) for h in heard), timeout=30.0,
                                     step=0.02), "no error box after opening a missing file")
                    # Its button has the keyboard: Return presses it.
                    at = next(i for i, h in enumerate(heard) if h[:2] == ("modal", pyatspi.ROLE_ALERT))
                    check(wait_until(lambda: any(h[0] == "focus" for h in heard[at:]), timeout=30.0, step=0.02),
                          "nothing in the error box has the keyboard")
                    heard.clear()
                    xdotool("key", "Return")
                frame_told(f"{what} {r + 1}", key)
                if what == "open":
                    check(wait_until(lambda: shown_rows() == rows, timeout=60.0), f"the open of {rows} rows did not end")
                counts[what] = counts.get(what, 0) + 1
        open_dialog(False)  # the focus after the last one is real too
        xdotool("key", "Escape")
        print("the frame was active when it said so, then \"Открыть\" focused, after",
              ", ".join(f"{n} of {n} {w}" for w, n in counts.items()), "(two busy loops, openbox)")
        return 0


CHECKS = {"table": check_table, "progress": check_progress, "dialogs": check_dialogs}
# Seconds each may take in all (its ctest TIMEOUT is a little longer).
TIMEOUTS = {"dialogs": 500}


def main():
    which = sys.argv[2] if len(sys.argv) > 2 else "table"
    if which not in CHECKS or len(sys.argv) not in ((4,) if which == "progress" else (2, 3)):
        print(__doc__)
        return 2
    program = os.path.abspath(sys.argv[1])
    extra = [os.path.abspath(a) for a in sys.argv[3:]]
    if os.environ.get("CONTACTS_ATSPI_SESSION") == "1":
        try:
            return in_reader_loop(CHECKS[which], program, *extra)
        except AssertionError as e:
            print("FAILED:", e)
            return 1
        except Skip as e:
            return skip(str(e))
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        # The distribution's binding is installed for the system's interpreter.
        system = "/usr/bin/python3"
        if os.path.realpath(sys.executable) != os.path.realpath(system) and os.access(system, os.X_OK):
            os.execv(system, [system, os.path.abspath(__file__), program, which, *extra])
        return skip("pyatspi is not installed")
    for tool in ("dbus-run-session", "Xvfb", "xdotool"):
        if not shutil.which(tool):
            return skip(f"{tool} is not installed")
    if not os.access(BUS_LAUNCHER, os.X_OK):
        return skip(f"{BUS_LAUNCHER} is not installed")
    env = dict(os.environ, CONTACTS_ATSPI_SESSION="1")
    try:
        return subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), program, which,
                               *extra],
                              env=env, timeout=TIMEOUTS.get(which, 100)).returncode
    except subprocess.TimeoutExpired:
        print("FAILED: timed out")
        return 1


if __name__ == "__main__":
    sys.exit(main())
