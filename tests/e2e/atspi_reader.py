"""What the screen-reader checks of atspi_test.py share: the reader's session on
the accessibility bus with the program in its own Xvfb, waits, xdotool, the
table files they open, and running a check inside libatspi's main loop."""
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
RECORDS = 100
# Packet order: a permutation of the names, so the grid's name order differs from
# it. Record i of the packet: ID i + 1, its name, phone 555-<ID>.
NAMES = [f"Name {(i * 37) % RECORDS:03d}" for i in range(RECORDS)]
# The records as the grid orders them (by name): ID, Name, Phone.
ORDERED = sorted(((str(i + 1), n, f"555-{i + 1:04d}") for i, n in enumerate(NAMES)), key=lambda r: r[1])
GRID_NAME = "Таблица контактов"
BUTTONS = ("Сохранить", "Открыть", "Вставить", "Редактировать", "Удалить", "Поиск")
# The progress check's file: 20,000 records in a scrambled order (write_big_table),
# its reading held by the harness for as long as the check needs.
PROGRESS_ROWS = 20000
PANEL_NAME = "Ход работы"
FILE_STEP, READ_STEP, ORDER_STEP = "Чтение файла", "Чтение записей", "Упорядочение записей"


def pump(seconds=0.0):
    """Lets libatspi take the events that arrived (and update its cache), as a
    reader's main loop does, for at least `seconds`."""
    from gi.repository import GLib
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while True:
        while context.pending():
            context.iteration(False)
        if time.monotonic() >= end:
            return
        time.sleep(0.02)


def wait_until(done, timeout=15.0, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = done()
        if value:
            return value
        pump(step)
    return None


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=10)


def shown_windows():
    out = xdotool("search", "--onlyvisible", "--name", ".+").stdout.split()
    return out


def focused_title():
    """The title of the window that has the keyboard (empty for none)."""
    return xdotool("getwindowfocus", "getwindowname").stdout.strip()


def accessibility_bus_ready():
    """Whether the accessibility bus is up: its launcher holds its name on the
    session bus (asked without starting one), and the bus it gives answers (its
    registry starts on the first request for it)."""
    def send(*args):
        return subprocess.run(["dbus-send", "--print-reply=literal", *args], capture_output=True, text=True,
                              timeout=10)

    owned = send("--session", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus")
    if owned.returncode != 0 or "true" not in owned.stdout:
        return False
    address = send("--session", "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress")
    if address.returncode != 0 or not address.stdout.strip():
        return False
    names = send(f"--bus={address.stdout.strip()}", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                 "org.freedesktop.DBus.ListActivatableNames")
    return names.returncode == 0 and "org.a11y.atspi.Registry" in names.stdout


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


class Session:
    """Xvfb and the accessibility bus in this D-Bus session, and the program started
    there; everything started goes when the session closes."""

    def __init__(self):
        self.procs = []
        self.root = tempfile.mkdtemp(prefix="atspi-")
        self.data = os.path.join(self.root, "data")
        self.start = os.path.join(self.root, "start")
        os.makedirs(self.data)
        os.makedirs(self.start)

    def __enter__(self):
        try:
            read_fd, write_fd = os.pipe()
            xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.procs.append(xvfb)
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
            self.procs.append(subprocess.Popen([BUS_LAUNCHER, "--launch-immediately"],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            check(wait_until(accessibility_bus_ready, timeout=30.0), "the accessibility bus did not start")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.root, ignore_errors=True)
        return False

    def start_window_manager(self):
        """Starts openbox, which hands the keyboard to windows as a desktop does, and
        waits until it manages the screen."""
        self.procs.append(subprocess.Popen(["openbox", "--sm-disable"],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        check(wait_until(lambda: "window id" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True).stdout),
              "openbox did not start")

    def keep_cores_busy(self, count=2):
        """Busy loops, one per core of a 2-core machine, as a build would; they end
        with the session."""
        for _ in range(count):
            self.procs.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))

    def start_program(self, program, changes=None):
        """Starts the program in the folder "start", with `changes` to its
        environment, and waits for its window. The reader's event listeners are
        registered before: the program sends only the events someone listens
        for."""
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1", **(changes or {}))
        env.pop("QT_QPA_PLATFORM", None)
        app = subprocess.Popen([program], cwd=self.start, env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(app)
        check(wait_until(lambda: xdotool("search", "--onlyvisible", "--name", CAPTION).stdout.strip()),
              "the main window did not appear")
        return app

    def open_through_dialog(self, table_file):
        """Clicks "Открыть", types the file's path and confirms; returns when the
        dialog has gone."""
        xdotool("mousemove", "--sync", str(LEFT + OPEN_BUTTON[0]), str(TOP + OPEN_BUTTON[1]))
        xdotool("click", "1")
        check(wait_until(lambda: len(shown_windows()) > 1), "no open dialog")
        # Typed once the dialog has the keyboard.
        check(wait_until(lambda: focused_title() not in ("", CAPTION)), "the open dialog did not take the keyboard")
        xdotool("type", "--delay", "5", table_file)
        # Return until the dialog has gone. A completion list shown while typing may
        # take a Return of its own: another goes only when the dialog stays for a
        # while after such a list has closed.
        for _ in range(3):
            listed = len(shown_windows()) > 2
            xdotool("key", "Return")
            if listed:
                wait_until(lambda: len(shown_windows()) <= 2, timeout=30.0)
            if wait_until(lambda: len(shown_windows()) <= 1, timeout=3.0 if listed else 30.0):
                return
        raise AssertionError("the open dialog did not take the typed path")


def program_frame(program):
    """The program's main window as a reader finds it on the desktop."""
    import pyatspi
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
    return frame


def write_big_table(path, rows):
    """A table file of `rows` contacts named "Contact Contact XXXX", XXXX four
    base-36 digits, in a scrambled order (record i is named by i * 7919 modulo
    36^4): names alike in their first sixteen characters and 1.68 million of them
    distinct, so the sort orders that many texts by comparing them beyond their
    keys, for seconds, on one thread."""
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"

    def suffix(k):
        return "".join(digits[k // 36 ** p % 36] for p in (3, 2, 1, 0))

    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>'
                '<tablepacket version="1" readonly="false"><fields>'
                '<field name="ID" type="int32" attrs="readonly autoinc"/>'
                '<field name="Name" type="string" size="20"/>'
                '<field name="Phone" type="string" size="20"/></fields><rows>')
        for first in range(1, rows + 1, 10000):
            f.write("".join(f'<row c0="{i}" c1="Contact Contact {suffix(i * 7919 % 36 ** 4)}" c2="{5550000 + i}"/>\n'
                            for i in range(first, min(first + 10000, rows + 1))))
        f.write("</rows></tablepacket>")


def paced_reads(pace_lib, table_file, hold, hold_bytes):
    """The environment that makes the program read `table_file` slowly (pace_reads.c,
    a library preloaded into it): while `hold` exists, every 10 ms at most
    `hold_bytes`; once it is gone, the rest within moments. After any library
    already preloaded (a sanitizer's runtime comes first)."""
    preload = ":".join(p for p in (os.environ.get("LD_PRELOAD"), pace_lib) if p)
    asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0") if o)
    return {"LD_PRELOAD": preload, "ASAN_OPTIONS": asan, "PACE_READS_FILE": table_file, "PACE_READS_HOLD": hold,
            "PACE_READS_HOLD_BYTES": str(hold_bytes), "PACE_READS_MS": "10"}


def find_named(node, role, name, depth=0):
    """The first node of `role` named `name` under node, depth first."""
    if node is None or depth > 12:
        return None
    try:
        if node.getRole() == role and node.name == name:
            return node
        for i in range(node.childCount):
            found = find_named(node.getChildAtIndex(i), role, name, depth + 1)
            if found is not None:
                return found
    except Exception:  # a node that went away while it was looked at
        return None
    return None


class Skip(Exception):
    """What the check needs is missing on this machine."""


def in_reader_loop(function, *args):
    """Runs function inside libatspi's main loop, where its cache is on, as a
    reader's own code runs; returns what it returns."""
    import pyatspi
    from gi.repository import GLib
    outcome = {}

    def run():
        try:
            outcome["value"] = function(*args)
        except BaseException as e:  # noqa: B902 (handed back to the caller below)
            outcome["error"] = e
        finally:
            pyatspi.Registry.stop()
        return False

    GLib.idle_add(run)
    pyatspi.Registry.start(gil=False)
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value", 1)


def skip(reason):
    """Skipped where a developer's machine lacks what the check needs; in CI
    (CI=true), where scripts/setup.sh installs all of it, that is a failure."""
    if os.environ.get("CI") == "true":
        print(f"FAILED: cannot run in CI, where it must: {reason}")
        return 1
    print(f"SKIP: {reason}")
    return SKIP
