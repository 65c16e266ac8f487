#!/usr/bin/env python3
"""The program as a screen reader finds it on the desktop's accessibility bus.

In a private D-Bus session with its own accessibility bus and its own Xvfb, the
real program opens a table file through its open dialog (driven with xdotool as
a person would); then, through pyatspi, the main window must be a frame holding
a table whose column headers are the table's titles and whose cells hold the
opened file's names in name order.

Usage: atspi_test.py PATH-TO-PROGRAM
Exit 0 on success, 1 on failure, 77 (skipped) when pyatspi, dbus-run-session,
the accessibility bus launcher, Xvfb or xdotool is missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
CAPTION = "Работа с файловыми базами данных"
# The window's place and the centre of the "Открыть" button in its client area.
LEFT, TOP = 210, 131
OPEN_BUTTON = (88 + 37, 172)
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
NAMES = ["Carl", "Ann", "Bob"]  # packet order; shown in name order


def wait_until(done, timeout=15.0, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = done()
        if value:
            return value
        time.sleep(step)
    return None


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=10)


def shown_windows():
    out = xdotool("search", "--onlyvisible", "--name", ".+").stdout.split()
    return out


def find_role(node, role, depth=0):
    """The first node of `role` under node (itself included), depth first."""
    if node is None or depth > 12:
        return None
    try:
        if node.getRole() == role:
            return node
        for i in range(node.childCount):
            found = find_role(node.getChildAtIndex(i), role, depth + 1)
            if found is not None:
                return found
    except Exception:  # a node that went away while it was looked at
        return None
    return None


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def inner(program):
    import pyatspi

    procs = []
    root = tempfile.mkdtemp(prefix="atspi-")
    try:
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(xvfb)
        os.close(write_fd)
        number = b""
        while not number.endswith(b"\n"):
            c = os.read(read_fd, 1)
            if not c:
                break
            number += c
        os.close(read_fd)
        check(number.strip(), "Xvfb did not start")
        os.environ["DISPLAY"] = ":" + number.decode().strip()

        # The accessibility bus and its registry, on this private session bus.
        procs.append(subprocess.Popen([BUS_LAUNCHER, "--launch-immediately"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1.0)

        data = os.path.join(root, "data")
        start = os.path.join(root, "start")
        os.makedirs(data)
        os.makedirs(start)
        table_file = os.path.join(data, "contacts.xml")
        rows = "".join(f'<row c0="{i + 1}" c1="{n}" c2="{i + 1}{i + 1}{i + 1}"/>' for i, n in enumerate(NAMES))
        with open(table_file, "w", encoding="utf-8") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>'
                    '<tablepacket version="1" readonly="false"><fields>'
                    '<field name="ID" type="int32" attrs="readonly autoinc"/>'
                    '<field name="Name" type="string" size="20"/>'
                    '<field name="Phone" type="string" size="20"/></fields>'
                    f'<rows>{rows}</rows></tablepacket>')

        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
        env.pop("QT_QPA_PLATFORM", None)
        app = subprocess.Popen([program], cwd=start, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(app)
        check(wait_until(lambda: xdotool("search", "--onlyvisible", "--name", CAPTION).stdout.strip()),
              "the main window did not appear")

        # Open the table file through the open dialog.
        xdotool("mousemove", "--sync", str(LEFT + OPEN_BUTTON[0]), str(TOP + OPEN_BUTTON[1]))
        xdotool("click", "1")
        check(wait_until(lambda: len(shown_windows()) > 1), "no open dialog")
        time.sleep(0.5)
        xdotool("type", "--delay", "5", table_file)
        for _ in range(3):
            if len(shown_windows()) <= 1:
                break
            xdotool("key", "Return")
            wait_until(lambda: len(shown_windows()) <= 1, timeout=2.0)
        check(len(shown_windows()) <= 1, "the open dialog did not take the typed path")

        # What a screen reader finds.
        desktop = pyatspi.Registry.getDesktop(0)

        def program_node():
            for i in range(desktop.childCount):
                a = desktop.getChildAtIndex(i)
                if a is not None and a.name == os.path.basename(program):
                    return a
            return None

        node = wait_until(program_node)
        check(node is not None, "the program is not on the accessibility bus")
        frame = wait_until(lambda: find_role(node, pyatspi.ROLE_FRAME))
        check(frame is not None, "no frame; the program's top node has role "
              + (node.getChildAtIndex(0).getRoleName() if node.childCount else "none"))
        check(frame.name == CAPTION, f"the frame is named {frame.name!r}")

        def filled_table():
            t = find_role(frame, pyatspi.ROLE_TABLE)
            return t if t is not None and t.queryTable().nRows == len(NAMES) else None

        table = wait_until(filled_table)
        check(table is not None, "no table with one row per record")
        t = table.queryTable()
        check(t.nColumns == 3, f"{t.nColumns} columns")
        titles = [t.getColumnDescription(c) for c in range(t.nColumns)]
        check(titles == ["ID", "Name", "Phone"], f"column titles {titles}")
        header = t.getColumnHeader(1)
        check(header is not None and header.name == "Name", "no column header named Name")
        cells = [t.getAccessibleAt(r, 1) for r in range(t.nRows)]
        check(all(c.getRole() == pyatspi.ROLE_TABLE_CELL for c in cells), "cells without the cell role")
        names = [c.name for c in cells]
        check(names == sorted(NAMES), f"names {names}")
        check(t.getAccessibleAt(0, 0).name == "2", "the first row's ID")
        check(t.isRowSelected(0) and not t.isRowSelected(1), "the first record is not the selected row")
        print("frame and table found:", titles, names)
        return 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(root, ignore_errors=True)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    program = os.path.abspath(sys.argv[1])
    if os.environ.get("CONTACTS_ATSPI_SESSION") == "1":
        try:
            return inner(program)
        except AssertionError as e:
            print("FAILED:", e)
            return 1
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        # The distribution's binding is installed for the system's interpreter.
        system = "/usr/bin/python3"
        if os.path.realpath(sys.executable) != os.path.realpath(system) and os.access(system, os.X_OK):
            os.execv(system, [system, os.path.abspath(__file__), program])
        print("SKIP: pyatspi is not installed")
        return SKIP
    for tool in ("dbus-run-session", "Xvfb", "xdotool"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed")
            return SKIP
    if not os.access(BUS_LAUNCHER, os.X_OK):
        print(f"SKIP: {BUS_LAUNCHER} is not installed")
        return SKIP
    env = dict(os.environ, CONTACTS_ATSPI_SESSION="1")
    try:
        return subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), program],
                              env=env, timeout=100).returncode
    except subprocess.TimeoutExpired:
        print("FAILED: timed out")
        return 1


if __name__ == "__main__":
    sys.exit(main())
