"""Drives Nimbra on a desktop the way a user and a panel would.

Shared by the headless demo (scripts/run) and the desktop acceptance test.
It plays the panel's part over D-Bus (a StatusNotifierWatcher of its own,
the tray item's ToolTip, com.canonical.dbusmenu GetLayout/Event), or starts
a real one (xfce4-panel, clicked with xdotool), types into
the host's dialogs with xdotool, keeps a GTK text window in the foreground,
and starts nimbra-relay, nimbra-host and nimbra-send as child processes.
"""
import faulthandler
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

MIDDOT = " \u00b7 "
PAIR_ITEM = "Pair with a code\u2026"
DIALOG_TITLE = "Nimbra Host"
WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
 </interface>
</node>"""


# Every D-Bus call of the panel's side gives up after this.
CALL_TIMEOUT_MS = 5000


class Failure(Exception):
    """Something on the road did not happen; the message says what."""


def pump(until, timeout, what):
    """Runs the default main context until until() gives a true value.

    The watcher answers the host's registration from this context, so every
    wait must keep it turning."""
    ctx = GLib.MainContext.default()
    end = time.monotonic() + timeout
    while True:
        value = until()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        while ctx.iteration(False):
            pass
        time.sleep(0.02)


def settle(seconds):
    ctx = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while ctx.iteration(False):
            pass
        time.sleep(0.02)


def end_process(proc, what, grace=5):
    """Stops a child: SIGTERM, then SIGKILL after `grace` seconds; never waits unbounded."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
        return
    except subprocess.TimeoutExpired:
        pass
    proc.kill()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        raise Failure("%s (pid %d) did not end even after SIGKILL" % (what, proc.pid))


def run_bounded(args, timeout, what, **kwargs):
    """subprocess.run in a process group of its own: at the deadline the whole
    group is killed (a shell and the xdotool it started, say), and the
    failure names what was waited for."""
    proc = subprocess.Popen(args, start_new_session=True, **kwargs)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            proc.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        raise Failure("timed out after %g s waiting for %s" % (timeout, what))
    return subprocess.CompletedProcess(args, proc.returncode, out, err)


class Lines:
    """Lines from a child's output pipe, each read with a deadline.

    Reads the file descriptor itself: a buffered readline() could block on a
    line that never ends, and select() cannot see what a buffer holds."""

    def __init__(self, pipe, who):
        self.fd = pipe.fileno()
        self.who = who
        self.buf = b""

    def read(self, timeout, what):
        end = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            if left <= 0:
                raise Failure("timed out after %g s waiting for %s from %s (partial line %r)"
                              % (timeout, what, self.who, self.buf[:200]))
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                chunk = os.read(self.fd, 65536)
                if not chunk:
                    raise Failure("%s closed its output while we waited for %s" % (self.who, what))
                self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode("utf-8", errors="replace")


def write_within(fd, data, timeout, who):
    """Writes all of data to a non-blocking pipe, or fails at the deadline."""
    end = time.monotonic() + timeout
    while data:
        left = end - time.monotonic()
        if left <= 0:
            raise Failure("%s took no input for %g s" % (who, timeout))
        _, ready, _ = select.select([], [fd], [], left)
        if ready:
            try:
                data = data[os.write(fd, data):]
            except BlockingIOError:
                pass
            except BrokenPipeError:
                raise Failure("%s closed its input" % who)


class Watchdog:
    """The last line of defence for a test: if it is still running after
    `seconds`, prints every thread's stack, kills the child processes it was
    given, and ends the program. Each wait has a deadline of its own; this
    one catches the wait nobody thought of."""

    def __init__(self, seconds, what):
        self.what = what
        self.seconds = seconds
        self.children = []
        self.last_words = []
        self.timer = threading.Timer(seconds, self._fire)
        self.timer.daemon = True
        self.timer.start()

    def watch(self, proc):
        self.children.append(proc)
        return proc

    def also(self, fn):
        """Runs fn when it fires, after the children are killed: for what
        lives outside them (a daemon such as the Wine server)."""
        self.last_words.append(fn)

    def cancel(self):
        self.timer.cancel()

    def _fire(self):
        sys.stderr.write("\nFAIL: %s still running after %g s; stacks:\n" % (self.what, self.seconds))
        faulthandler.dump_traceback(file=sys.stderr, all_threads=True)
        for proc in self.children:
            try:
                if _leads_group(proc):
                    os.killpg(proc.pid, signal.SIGKILL)
                else:
                    proc.kill()
            except OSError:
                pass
        for fn in self.last_words:
            try:
                fn()
            except Exception as err:  # noqa: BLE001 - nothing may stop the exit
                sys.stderr.write("watchdog clean-up failed: %s\n" % err)
        sys.stderr.flush()
        os._exit(1)


def _leads_group(proc):
    try:
        return os.getpgid(proc.pid) == proc.pid
    except OSError:
        return False


_watchdog = None


def arm_watchdog(seconds, what):
    """Starts the per-test watchdog; children started here from now on are
    killed with the program if it fires."""
    global _watchdog
    disarm_watchdog()
    _watchdog = Watchdog(seconds, what)
    return _watchdog


def disarm_watchdog():
    global _watchdog
    if _watchdog:
        _watchdog.cancel()
        _watchdog = None


class RoadTest(unittest.TestCase):
    """What the road tests share: clean-ups in reverse order, the host's log
    on failure, and one peer run per text. A test sets self.cleanups,
    self.host, self.send_bin, self.relay_url and self.code (self.ca for wss)."""

    ca = None
    host = None

    def tearDown(self):
        if self.failed() and self.host:
            sys.stderr.write("--- host.log ---\n%s\n--- host stderr ---\n%s\n"
                             % ("\n".join(self.host.log_lines()), self.host.stderr()))
        for fn in reversed(self.cleanups):
            fn()

    def failed(self):
        result = getattr(getattr(self, "_outcome", None), "result", None)
        return result is not None and any(t is self for t, _ in result.failures + result.errors)

    def send(self, text):
        """One peer run: pairs anew and sends one text; gives the log index of its arrival."""
        start = len(self.host.messages())
        sender = Sender(self.send_bin, self.relay_url, self.code, text, ca=self.ca)
        self.cleanups.append(sender.stop)
        up = self.host.wait_log("channel up", 30, after=start)
        # Unicode scalar values, as host.log counts them: an emoji is one,
        # though it is two UTF-16 units on Windows.
        arrived = self.host.wait_log("text open ok chars %d" % len(text), 20, after=up)
        sender.finish()
        return arrived


def spawn(args, **kwargs):
    """Popen that the armed watchdog knows about."""
    proc = subprocess.Popen(args, **kwargs)
    if _watchdog:
        _watchdog.watch(proc)
    return proc


def require(path, what):
    if not path or not os.access(path, os.X_OK):
        raise Failure("%s is missing (looked for %s); build it first" % (what, path))
    return path


def session_bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


class Watcher:
    """The part of a panel that tray items register with."""

    def __init__(self, bus):
        self.bus = bus
        self.items = []
        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.reg = bus.register_object("/StatusNotifierWatcher", node.interfaces[0], self._method,
                                       self._property, None)
        reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "RequestName", GLib.Variant("(su)", (WATCHER, 4)), GLib.VariantType("(u)"),
                              Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
        if reply.unpack()[0] != 1:
            raise Failure("another StatusNotifierWatcher owns the name on this session bus")

    def close(self):
        self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ReleaseName", GLib.Variant("(s)", (WATCHER,)), None, Gio.DBusCallFlags.NONE,
                           CALL_TIMEOUT_MS, None)
        self.bus.unregister_object(self.reg)

    def _method(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            name = params.unpack()[0]
            # An item may register by object path; the sender is its bus name then.
            self.items.append(sender if name.startswith("/") else name)
        invocation.return_value(None)

    def _property(self, conn, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", self.items)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        return GLib.Variant("b", True)


PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="%d"/>
      <property name="icon-size" type="uint" value="24"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""
PANEL_SIZE = 32


def find_windows(criteria, timeout=10, what="xdotool to list windows"):
    """The ids of the windows `xdotool search` finds for criteria, as a set;
    empty when none matches. xdotool dies on the X error when a window it is
    looking at is destroyed mid-search, with part of the list printed; such a
    run is repeated, never trusted."""
    def attempt():
        done = run_bounded(["xdotool", "search"] + criteria, timeout, what, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True)
        if done.returncode == 0:
            return [set(done.stdout.split())]
        if done.returncode == 1 and not done.stderr.strip():
            return [set()]  # nothing matched
        if "X Error" not in done.stderr:
            raise Failure("xdotool search %s failed (%s) while waiting for %s" % (criteria, done.stderr.strip(), what))
        return None
    return pump(attempt, timeout, what)[0]


def wait_window(criteria, timeout, what):
    """The first window `xdotool search` finds for criteria, once one shows."""
    return min(pump(lambda: find_windows(criteria, timeout, what) or settle(0.1), timeout, what), key=int)


def window_geometry(xid):
    """(x, y, width, height) of a window, or None once it is gone."""
    geo = run_bounded(["xdotool", "getwindowgeometry", "--shell", xid], 10, "a window's geometry",
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    values = dict(line.split("=", 1) for line in geo.stdout.decode().split() if "=" in line)
    if geo.returncode != 0 or not all(k in values for k in ("X", "Y", "WIDTH", "HEIGHT")):
        return None
    return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))


class Panel:
    """A real panel on the private display: the xfwm4 window manager and
    xfce4-panel holding only its system tray plugin, which then owns the
    StatusNotifierWatcher name and shows the host's item as a user sees it."""

    def __init__(self, bus):
        self.bus = bus
        self.procs = []
        self.config = tempfile.mkdtemp(prefix="nimbra-panel-")
        channel = os.path.join(self.config, "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(channel)
        with open(os.path.join(channel, "xfce4-panel.xml"), "w") as f:
            f.write(PANEL_XML % PANEL_SIZE)
        # The panel's settings come from our own xfconfd: one the bus started
        # on demand would read the bus's environment, not this folder, and the
        # panel would stop at its first-start dialog.
        env = dict(os.environ, XDG_CONFIG_HOME=self.config)
        xfconfd = next((p for p in ["/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd",
                                    "/usr/lib/aarch64-linux-gnu/xfce4/xfconf/xfconfd"] if os.access(p, os.X_OK)), None)
        try:
            require(xfconfd, "xfconfd (xfconf)")
            require(shutil.which("xfwm4"), "xfwm4")
            require(shutil.which("xfce4-panel"), "xfce4-panel")
            self._start([xfconfd], env)
            pump(lambda: self._owned("org.xfce.Xfconf"), 10, "xfconfd on the session bus")
            self._start(["xfwm4", "--compositor=off"], env)
            self._start(["xfce4-panel"], env)
            pump(lambda: self._owned(WATCHER), 15, "xfce4-panel's tray to own the StatusNotifierWatcher name")
            # The panel is locked in place, so where it shows now it stays.
            self.bar = pump(lambda: self._panel_window(), 10, "xfce4-panel to show its window")
        except Failure:
            self.stop()
            raise

    def _start(self, args, env):
        self.procs.append(spawn(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        dead = [p.args[0] for p in self.procs if p.poll() is not None]
        if dead:
            raise Failure("%s exited at start" % dead[0])

    def _owned(self, name):
        return self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", GLib.Variant("(s)", (name,)), GLib.VariantType("(b)"),
                                  Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None).unpack()[0]

    @property
    def items(self):
        """The bus names of the items the panel's tray holds."""
        reply = self.bus.call_sync(WATCHER, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")),
                                   GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
        # Entries are "BUS_NAME/OBJECT_PATH".
        return [entry.split("/", 1)[0] for entry in reply.unpack()[0]]

    def icon_spot(self):
        """Where the first tray icon sits: the tray is the panel's only
        plugin, so its first icon starts at the panel's left end."""
        x, y, _, h = self.bar
        return x + PANEL_SIZE // 2 - 2, y + h // 2

    def icon_pixels(self):
        """How many pixels around the first icon's spot have the orange of
        Nimbra's dot and rings: many once the panel has drawn the icon."""
        x, y = self.icon_spot()
        pixels = subprocess.run(["import", "-window", "root", "-crop", "24x24+%d+%d" % (x - 12, y - 12), "-depth", "8",
                                 "rgb:-"], capture_output=True, timeout=30, check=True).stdout
        return sum(1 for i in range(0, len(pixels), 3)
                   if pixels[i] > 180 and 50 < pixels[i + 1] < 140 and pixels[i + 2] < 90)

    def _panel_window(self):
        """(x, y, width, height) of the panel's bar, or None before it shows."""
        shapes = [window_geometry(xid) for xid in self._windows()]
        shapes = [g for g in shapes if g and g[3] >= PANEL_SIZE // 2 and g[2] > g[3]]
        return max(shapes, key=lambda g: g[2] * g[3]) if shapes else None

    def _windows(self, panel_only=True):
        # The menu's popup window carries no class of the panel's.
        which = ["--class", "xfce4-panel"] if panel_only else ["--name", ""]
        return find_windows(["--onlyvisible"] + which)

    def open_menu(self):
        """Right-clicks the icon in the panel; the panel shows the menu."""
        x, y = self.icon_spot()
        self._before_menu = self._windows(panel_only=False)
        # Not --sync: it waits for a motion, and none comes when the pointer
        # is already there.
        xdotool(["mousemove", str(x), str(y), "click", "3"], 10, "the click on the tray icon")

    def _settled_window(self, before):
        """The new menu window once it has stopped moving: GTK may map a
        submenu where it last was and only then move it beside its row."""
        seen = [None]

        def still():
            now = self.menu_window(before)
            moved, seen[0] = now != seen[0], now
            return not moved and now

        shape = pump(lambda: settle(0.25) or still(), 5, "the submenu to stay in place")
        settle(0.25)
        return shape

    def wait_menu(self, timeout):
        """Waits for the panel to map the menu's window, then for it to be drawn."""
        pump(lambda: self._windows(panel_only=False) - self._before_menu, timeout, "the panel to show the tray menu")
        self._settled_window(self._before_menu)

    def close_menu(self):
        xdotool(["key", "Escape"], 10, "Escape to close the menu")

    def menu_window(self, before=None):
        """(x, y, width, height) of the largest window that appeared since
        `before` (a set of windows; by default those before open_menu)."""
        before = self._before_menu if before is None else before
        shapes = [g for g in (window_geometry(xid) for xid in self._windows(panel_only=False) - before) if g]
        if not shapes:
            raise Failure("no menu window is open")
        return max(shapes, key=lambda g: g[2] * g[3])

    def menu_rows(self, window=None):
        """A menu as the panel drew it, top to bottom: ("separator", y) for a
        separator line, ("item", y, enabled) for a row of text, y being the
        row's middle on the screen; a disabled row's text is grey. Also gives
        the x of the menu's middle. `window` defaults to the open menu."""
        x, y, w, h = window or self.menu_window()
        raw = subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y), "-depth", "8",
                              "gray:-"], capture_output=True, timeout=30, check=True).stdout
        if len(raw) != w * h:
            raise Failure("the menu's picture has %d bytes, expected %d" % (len(raw), w * h))
        # Each pixel row is a separator ("g": an even grey line, no white in
        # it), text ("d": dark pixels; white text on the highlight under the
        # pointer counts too) or blank.
        kinds = []
        for r in range(2, h - 2):
            inner = raw[r * w + 3:(r + 1) * w - 3]
            if max(inner) < 245:
                kinds.append(("g", r, 0))
            elif min(inner) < 200:
                highlighted = sorted(inner)[len(inner) // 2] < 200
                kinds.append(("d", r, 0 if highlighted else min(inner)))
        rows, run = [], []

        def close_run():
            first, last = run[0][1], run[-1][1]
            if run[0][0] == "g":
                rows.append(("separator", y + first))
            else:
                rows.append(("item", y + (first + last) // 2, min(k[2] for k in run) < 100))

        for kind in kinds:
            if run and (kind[0] != run[-1][0] or kind[1] - run[-1][1] > (1 if kind[0] == "g" else 4)):
                close_run()
                run = []
            run.append(kind)
        if run:
            close_run()
        return rows, x + w // 2

    def _row_of(self, rows, entries, label):
        kinds = ["separator" if i["type"] == "separator" else "item" for i in entries]
        if [r[0] for r in rows] != kinds:
            self.close_menu()
            raise Failure("the panel's menu rows %s do not match the item's menu %s" % (rows, kinds))
        index = next((n for n, i in enumerate(entries) if i["label"] == label), None)
        if index is None:
            self.close_menu()
            raise Failure("no menu item %r" % label)
        return rows[index]

    def click_item(self, tray, label):
        """Opens the menu and clicks the row of the item `label`, through
        its submenu if it is in one. The rows the panel drew are matched
        with the item's own menu, one to one, or the click is refused."""
        layout = tray.layout()
        at = next((n for n, i in enumerate(layout) if i["label"] == label), None)
        if at is None:
            raise Failure("no menu item %r" % label)
        top = [i for i in layout if i["depth"] == 1]
        self.open_menu()
        self.wait_menu(5)
        rows, centre_x = self.menu_rows()
        if layout[at]["depth"] == 1:
            row = self._row_of(rows, top, label)
        else:
            parent = next(n for n in range(at, -1, -1) if layout[n]["depth"] == 1)
            children = []
            for i in layout[parent + 1:]:
                if i["depth"] == 1:
                    break
                children.append(i)
            before = self._windows(panel_only=False)
            row = self._row_of(rows, top, layout[parent]["label"])
            xdotool(["mousemove", str(centre_x), str(row[1]), "click", "1"], 10,
                    "the click on %r in the panel's menu" % layout[parent]["label"])
            pump(lambda: self._windows(panel_only=False) - before, 5, "the panel to open the submenu")
            rows, centre_x = self.menu_rows(self._settled_window(before))
            row = self._row_of(rows, children, label)
        xdotool(["mousemove", str(centre_x), str(row[1]), "click", "1"], 10,
                "the click on %r in the panel's menu" % label)

    def stop(self):
        for proc in reversed(self.procs):
            end_process(proc, proc.args[0], grace=2)
        self.procs = []
        shutil.rmtree(self.config, ignore_errors=True)


class Tray:
    """The host's tray item: menu, tooltip and clicks, as a panel sees them."""

    def __init__(self, bus, name):
        self.bus = bus
        self.name = name
        self.menu_path = self.prop("Menu")

    def call(self, path, iface, method, args, reply=None):
        return self.bus.call_sync(self.name, path, iface, method, args,
                                  GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE,
                                  CALL_TIMEOUT_MS, None)

    def prop(self, name):
        return self.call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), "(v)").unpack()[0]

    def tooltip(self):
        # ToolTip is (icon name, icon pixmaps, title, description).
        return self.prop("ToolTip")[2]

    def layout(self):
        """The menu as a flat list of dicts: id, depth, label, type, enabled, toggle-type, toggle-state."""
        _, root = self.call(self.menu_path, "com.canonical.dbusmenu", "GetLayout",
                            GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))").unpack()
        out = []

        def walk(node, depth):
            ident, props, children = node
            if depth:
                out.append({"id": ident, "depth": depth, "label": props.get("label", ""),
                            "type": props.get("type", "standard"), "enabled": props.get("enabled", True),
                            "toggle-type": props.get("toggle-type", ""),
                            "toggle-state": props.get("toggle-state", 0)})
            for child in children:
                walk(child, depth + 1)

        walk(root, 0)
        return out

    def status_line(self):
        return self.layout()[0]["label"]

    def code_line(self):
        return self.layout()[1]["label"]

    def find(self, label):
        items = self.layout()
        for item in items:
            if item["label"] == label:
                return item
        raise Failure("no menu item %r in %r" % (label, [i["label"] for i in items]))

    def checked(self, label):
        return self.find(label)["toggle-state"] == 1

    def click(self, label):
        item = self.find(label)
        self.call(self.menu_path, "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (item["id"], "clicked", GLib.Variant("i", 0), 0)))

    def wait_line(self, predicate, timeout, what):
        """Waits until the first menu line satisfies predicate and the tooltip repeats it."""
        def ok():
            line = self.status_line()
            return predicate(line) and self.tooltip() == "Nimbra" + MIDDOT + line and line
        return pump(ok, timeout, what + " (line now %r)" % self.status_line())


class PanelTray(Tray):
    """The host's item as it sits in a real panel: clicks go through the
    panel's menu with the mouse; the lines are read from the item."""

    def __init__(self, bus, name, panel):
        super().__init__(bus, name)
        self.panel = panel

    def click(self, label):
        self.panel.click_item(self, label)


class Relay:
    """nimbra-relay on a free loopback port; with a certificate and key it
    serves wss, under the name localhost that the certificate must carry."""

    def __init__(self, path, tls=None, args=()):
        extra = ["--tls-cert", tls[0], "--tls-key", tls[1]] if tls else []
        self.proc = spawn([path, "--listen", "127.0.0.1:0"] + extra + list(args), stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
        self.lines = []
        try:
            reader = Lines(self.proc.stderr, "nimbra-relay")
            line = reader.read(10, "its first line").strip()
        except Failure:
            self.stop()
            raise
        prefix = "listening on "
        if prefix not in line:
            self.stop()
            raise Failure("nimbra-relay did not start (first line %r)" % line)
        self.address = line.split(prefix, 1)[1].strip()
        if tls:
            self.url = "wss://localhost:%s/ws" % self.address.rsplit(":", 1)[1]
        else:
            self.url = "ws://%s/ws" % self.address
        # Keep reading so the relay never blocks on a full pipe, and keep its
        # log for tests that ask where a member joined; the thread ends with
        # the relay's output.
        threading.Thread(target=self._collect, args=(reader.buf,), daemon=True).start()

    def _collect(self, pending):
        fd = self.proc.stderr.fileno()
        while True:
            *done, pending = pending.split(b"\n")
            self.lines.extend(l.decode(errors="replace") for l in done)
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            pending += chunk

    def joins(self):
        """The relay's "join" log lines so far."""
        return [l for l in list(self.lines) if l.startswith("join ")]

    def stop(self):
        end_process(self.proc, "nimbra-relay")


def relay_unreachable(url, timeout=3.0):
    """None when something accepts TCP connections at the relay URL's host and
    port, else a short reason."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme not in ("ws", "wss") or not parts.hostname:
        return "not a ws:// or wss:// URL"
    try:
        port = parts.port or (443 if parts.scheme == "wss" else 80)
    except ValueError:
        return "bad port"
    try:
        with socket.create_connection((parts.hostname, port), timeout=timeout):
            return None
    except OSError as err:
        return err.strerror or str(err)


def user_data_dir():
    """Where nimbra-host keeps host.json and host.log for this environment."""
    if "APPDATA" in os.environ:
        return os.path.join(os.environ["APPDATA"], "Nimbra")
    xdg = os.environ.get("XDG_CONFIG_HOME", "")
    if xdg.startswith("/"):
        return os.path.join(xdg, "Nimbra")
    return os.path.join(os.path.expanduser("~"), ".config", "Nimbra")


class Host:
    """nimbra-host with its data folder in a temporary APPDATA."""

    def __init__(self, path, relay_url, users_own_data=False, config=None):
        """users_own_data: keep the user's data folder instead of a temporary one.
        config: a host.json to start with (in the temporary folder)."""
        self.appdata = tempfile.mkdtemp(prefix="nimbra-appdata-")
        env = dict(os.environ, NIMBRA_RELAY=relay_url)
        if users_own_data:
            self.data = user_data_dir()
        else:
            env["APPDATA"] = self.appdata
            self.data = os.path.join(self.appdata, "Nimbra")
            if config is not None:
                os.makedirs(self.data)
                with open(os.path.join(self.data, "host.json"), "w") as f:
                    json.dump(config, f, indent=2)
        self.log_path = os.path.join(self.data, "host.log")
        self.stderr_path = os.path.join(self.appdata, "host.stderr")
        with open(self.stderr_path, "w") as err:
            self.proc = spawn([path], env=env, stdout=err, stderr=err)

    def alive(self):
        return self.proc.poll() is None

    def log_lines(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def messages(self):
        """host.log without the timestamps."""
        return [line.split(" ", 1)[1] if " " in line else "" for line in self.log_lines()]

    def wait_log(self, message, timeout, after=0):
        """Waits for a log message at or past index `after`; gives its index."""
        def seen():
            if not self.alive():
                raise Failure("nimbra-host exited with %s while waiting for %r in host.log: %s"
                              % (self.proc.returncode, message, self.stderr()))
            msgs = self.messages()
            for i in range(after, len(msgs)):
                if msgs[i] == message:
                    return i + 1
            return None
        return pump(seen, timeout, "%r in host.log" % message) - 1

    def config(self):
        with open(os.path.join(self.data, "host.json")) as f:
            return json.load(f)

    def stderr(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read().strip()
        except OSError:
            return ""

    def stop(self):
        end_process(self.proc, "nimbra-host")

    def remove_data(self):
        """Removes the temporary folder (and with it a temporary data folder)."""
        shutil.rmtree(self.appdata, ignore_errors=True)


def wait_tray(bus, watcher, host, timeout=15):
    pump(lambda: watcher.items or not host.alive(), timeout, "the host's tray item to register")
    if not host.alive():
        raise Failure("nimbra-host exited with %s: %s" % (host.proc.returncode, host.stderr()))
    if isinstance(watcher, Panel):
        # The panel fetches and draws the picture after the item registers.
        pump(lambda: watcher.icon_pixels() > 20, 10, "the icon to show in the panel")
        return PanelTray(bus, watcher.items[0], watcher)
    return Tray(bus, watcher.items[0])


class TextWindow:
    """A GTK text view in a process of its own, holding the keyboard focus.

    command: another program speaking the same lines ("window ID", "dump")."""

    def __init__(self, path, command=None, env=None):
        self.proc = spawn(command or [path, "text"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0,
                          env=env)
        os.set_blocking(self.proc.stdin.fileno(), False)
        self.lines = Lines(self.proc.stdout, "the text window")
        try:
            line = self.lines.read(15, "its \"window\" line").split()
        except Failure:
            self.stop()
            raise
        if len(line) < 2 or line[0] != "window":
            self.stop()
            raise Failure("the text window did not show (said %r)" % line)
        self.xid = line[1]

    def ask(self, command, timeout=10):
        write_within(self.proc.stdin.fileno(), (command + "\n").encode(), timeout, "the text window")
        return self.lines.read(timeout, "its answer to %r" % command).strip()

    def content(self):
        reply = self.ask("dump")
        if not reply.startswith("text"):
            raise Failure("the text window answered %r" % reply)
        return bytes.fromhex(reply[5:]).decode("utf-8")

    def focus(self):
        # No window manager hands out the focus on a bare X server; we do.
        xdotool(["windowfocus", "--sync", self.xid], 10, "the text window to take the focus")
        pump(lambda: self.ask("state") == "active 1", 5, "the text window to take the focus")

    def wait_content(self, expected, timeout, what):
        def done():
            text = self.content()
            if len(text) > len(expected) or not expected.startswith(text):
                raise Failure("%s: the text window holds %r, expected %r" % (what, text, expected))
            return text == expected
        pump(done, timeout, "%s (window holds %r)" % (what, self.content()))

    def stop(self):
        if self.proc.poll() is None:
            try:
                write_within(self.proc.stdin.fileno(), b"quit\n", 3, "the text window")
                self.proc.wait(3)
            except (OSError, Failure, subprocess.TimeoutExpired):
                end_process(self.proc, "the text window", grace=2)


def type_into_dialog(title, text, timeout=15):
    """Types text and Return into the visible window with exactly this title."""
    pattern = "^%s$" % title
    window = wait_window(["--onlyvisible", "--name", pattern], timeout, "a dialog titled %r to appear" % title)
    # Under a window manager the dialog may still be being framed and mapped
    # when it is found; keys typed before it holds the focus are lost.
    def focused():
        xdotool(["windowfocus", "--sync", window], 10, "the dialog %r to take the focus" % title)
        return focused_window() == window
    pump(lambda: focused() or settle(0.2), 10, "the dialog %r to hold the focus" % title)
    settle(0.2)
    # The keys go wherever the focus is, as a user's do. Given --window,
    # xdotool sends synthetic key events instead whenever the X focus is not
    # that very window (GTK may keep it on a child window of its own), and
    # under load such keys were seen reaching the dialog and being ignored.
    xdotool(["type", "--delay", "20", text], 30, "typing into the dialog %r" % title)
    if focused_window() != window:
        raise Failure("the dialog %r lost the focus while being typed into" % title)
    xdotool(["key", "Return"], 10, "Return in the dialog %r" % title)


def focused_window():
    """The top-level window holding the keyboard focus."""
    return xdotool(["getwindowfocus"], 10, "the focused window").strip()


def xdotool(args, timeout, what):
    """One xdotool command that must succeed within `timeout` seconds."""
    done = run_bounded(["xdotool"] + args, timeout, what, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True)
    if done.returncode != 0:
        raise Failure("xdotool %s failed (%s) while waiting for %s" % (args[0], done.stderr.strip(), what))
    return done.stdout


def pair_through_menu(tray, host, code, timeout=15):
    """Pairs the host as a user would; gives the index of the "pair entered" line."""
    start = len(host.messages())
    tray.click(PAIR_ITEM)
    type_into_dialog(DIALOG_TITLE, code)
    canonical = "".join(c for c in code.upper() if c.isascii() and c.isalnum())
    return host.wait_log("pair entered len %d" % len(canonical), timeout, after=start)


def clipboard_text():
    out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=10)
    return out.stdout.decode("utf-8", errors="replace") if out.returncode == 0 else None


def new_code(send_bin):
    out = subprocess.run([send_bin, "code"], capture_output=True, text=True, timeout=10)
    code = out.stdout.strip()
    if out.returncode != 0 or not code:
        raise Failure("nimbra-send code failed: %s" % out.stderr.strip())
    return code


class Sender:
    """One nimbra-send run in the background: pairs with the host, sends one text."""

    def __init__(self, send_bin, relay_url, code, text, timeout=30, ca=None):
        extra = ["--ca", ca] if ca else []
        self.proc = spawn([send_bin, "--code", code, "--relay", relay_url, "--timeout", str(timeout)] + extra + [text],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def finish(self, timeout=40):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise Failure("nimbra-send had not finished after %.0f s; killed" % timeout)
        if self.proc.returncode != 0:
            raise Failure("nimbra-send exited with %s: %s" % (self.proc.returncode, (err or out).strip()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                raise Failure("nimbra-send (pid %d) did not end after SIGKILL" % self.proc.pid)


def screenshot(path, crop=None):
    """The whole screen, or the part crop=(width, height) from its top left."""
    cut = ["-crop", "%dx%d+0+0" % crop, "+repage"] if crop else []
    subprocess.run(["import", "-window", "root"] + cut + [path], check=True, timeout=30, capture_output=True)
