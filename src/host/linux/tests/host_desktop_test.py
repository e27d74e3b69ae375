#!/usr/bin/python3
"""nimbra-host end to end on a private X display and session bus.

Run through scripts/with-desktop. A StatusNotifierWatcher of the test's own
registers the host's tray item (one case uses xfce4-panel's tray instead,
and clicks its icon and menu); the test reads the menu and tooltip over
D-Bus as a panel would, clicks items through com.canonical.dbusmenu, drives
the pairing dialog with xdotool, and pairs and sends through a local
nimbra-relay with nimbra-send.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

ARGS = None

# The panel's side of the tray (watcher, menu, tooltip) is shared with the
# acceptance test and the demo.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests", "acceptance"))
import nimbra_desktop as nd  # noqa: E402
from nimbra_desktop import MIDDOT, Relay, Watcher, pump, require, settle  # noqa: E402
from nimbra_desktop import Tray as Item  # noqa: E402

# Past this a test is ended with its stacks printed; below the CTest limit.
TEST_LIMIT_S = 80


class HostCase(unittest.TestCase):
    def setUp(self):
        nd.arm_watchdog(TEST_LIMIT_S, self.id())
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.appdata = tempfile.mkdtemp(prefix="nimbra-host-test-")
        self.data = os.path.join(self.appdata, "Nimbra")
        self.host = None
        self.cleanups = []

    def tearDown(self):
        if self.host:
            nd.end_process(self.host, "nimbra-host", grace=0)
        for fn in reversed(self.cleanups):
            fn()
        if self.failed():
            log = self.read_log()
            sys.stderr.write("--- host.log ---\n%s--- host stderr ---\n%s\n" % (log, self.read_file("stderr")))
        shutil.rmtree(self.appdata, ignore_errors=True)
        nd.disarm_watchdog()

    def failed(self):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result is None:
            return False
        return any(t is self for t, _ in result.failures + result.errors)

    def read_file(self, name):
        try:
            with open(os.path.join(self.appdata, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def read_log(self):
        try:
            with open(os.path.join(self.data, "host.log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log_messages(self):
        return [line.split(" ", 1)[1] if " " in line else "" for line in self.read_log().splitlines()]

    def config(self):
        with open(os.path.join(self.data, "host.json")) as f:
            return json.load(f)

    def start_host(self, env_extra):
        env = dict(os.environ)
        # A developer's own Wayland session would make every host copy-only.
        for name in ("NIMBRA_RELAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"):
            env.pop(name, None)
        env["APPDATA"] = self.appdata
        env.update(env_extra)
        with open(os.path.join(self.appdata, "stderr"), "w") as err:
            self.host = nd.spawn([ARGS.host], env=env, stdout=err, stderr=err)

    def write_config(self, code, paste_mode=False):
        os.makedirs(self.data, exist_ok=True)
        with open(os.path.join(self.data, "host.json"), "w") as f:
            json.dump({"code": code, "did": "q3Jm0dXz8bY1fW2eK4sT7g", "label": "test host", "paste_mode": paste_mode,
                       "method": ""}, f, indent=2)


class PairedHost(HostCase):
    CODE = "K7Q2M9XD"
    TEXT = "hello from the test"

    def test_tray_pairing_sending_dialog_unpair_and_quit(self):
        relay_bin = require(os.path.join(ARGS.bin_dir, "nimbra-relay"), "nimbra-relay")
        send_bin = require(os.path.join(ARGS.bin_dir, "nimbra-send"), "nimbra-send")
        require(shutil.which("xdotool"), "xdotool")
        watcher = Watcher(self.bus)
        self.cleanups.append(watcher.close)
        relay = Relay(relay_bin)
        self.cleanups.append(relay.stop)

        self.write_config(self.CODE)
        self.start_host({"NIMBRA_RELAY": relay.url})
        pump(lambda: watcher.items or self.host.poll() is not None, 15, "the tray item to register")
        self.assertIsNone(self.host.poll(), "host exited early")
        item = Item(self.bus, watcher.items[0])
        self.assertTrue(item.prop("ItemIsMenu"))

        # The menu as built at start-up, with the stored code shown.
        layout = item.layout()
        labels = [(i["depth"], i["label"] if i["type"] != "separator" else "---") for i in layout]
        self.assertEqual(labels[1:], [(1, "Code " + self.CODE), (1, "---"), (1, "Pair with a code\u2026"),
                                      (1, "Unpair"), (1, "Paste at cursor"), (1, "Paste method"),
                                      (2, "Ctrl+V"), (2, "Type characters"), (1, "---"), (1, "Quit")])
        self.assertFalse(layout[0]["enabled"])
        self.assertFalse(layout[1]["enabled"])
        self.assertTrue(item.find("Unpair")["enabled"])
        self.assertEqual(item.find("Paste at cursor")["toggle-type"], "checkmark")
        self.assertEqual(item.find("Paste at cursor")["toggle-state"], 0)
        self.assertEqual(item.find("Ctrl+V")["toggle-state"], 1)
        self.assertEqual(item.find("Type characters")["toggle-state"], 0)
        status = item.layout()[0]["label"]
        self.assertTrue(status.endswith(MIDDOT + "paste off"), status)
        pump(lambda: item.tooltip() == "Nimbra" + MIDDOT + item.layout()[0]["label"], 5,
             "the tooltip to repeat the status line")

        # A peer pairs through the relay and sends one text; with pasting
        # off it is queued and copied.
        env = dict(os.environ, NIMBRA_RELAY=relay.url)
        sent = nd.run_bounded([send_bin, "--code", self.CODE, self.TEXT], 60, "nimbra-send to pair and send",
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(sent.returncode, 0, sent.stderr.decode(errors="replace"))
        pump(lambda: "channel up" in self.log_messages(), 15, '"channel up" in host.log')
        pump(lambda: "text open ok chars %d" % len(self.TEXT) in self.log_messages(), 15,
             '"text open ok chars %d" in host.log' % len(self.TEXT))
        pump(lambda: item.layout()[0]["label"].endswith(MIDDOT + "1 queued" + MIDDOT + "paste off"), 10,
             "the status line to count the queued text")
        pump(lambda: item.tooltip() == "Nimbra" + MIDDOT + item.layout()[0]["label"], 5, "tooltip")

        # While the pairing dialog is open, a click waits: its check mark
        # flips at once but the handler only sees it after the dialog.
        item.click("Pair with a code\u2026")
        nd.wait_window(["--onlyvisible", "--name", "^Nimbra Host$"], 15, "the pairing dialog to show")
        item.click("Paste at cursor")
        settle(0.8)
        self.assertEqual(item.find("Paste at cursor")["toggle-state"], 1)
        self.assertFalse(self.config()["paste_mode"], "a click was handled while the dialog was open")
        self.assertTrue(item.layout()[0]["label"].endswith("paste off"))
        typed = nd.run_bounded("xdotool search --onlyvisible --name '^Nimbra Host$' windowfocus --sync sleep 0.3 && "
                               "xdotool type --delay 20 'zz-9 8yx' && xdotool key Return", 20,
                               "xdotool to type the new code into the pairing dialog", shell=True)
        self.assertEqual(typed.returncode, 0, "xdotool could not type into the pairing dialog")
        pump(lambda: self.config()["code"] == "ZZ98YX", 10, "the new code in host.json")
        pump(lambda: self.config()["paste_mode"] is True, 10, "the queued click to switch pasting on")
        self.assertIn("pair entered len 6", self.log_messages())
        pump(lambda: item.layout()[1]["label"] == "Code ZZ98YX", 5, "the new code line")
        pump(lambda: item.layout()[0]["label"].endswith(MIDDOT + "paste on"), 5, "paste on in the status line")

        # Unpairing forgets the code everywhere.
        item.click("Unpair")
        pump(lambda: self.config()["code"] is None, 10, "host.json to lose its code")
        pump(lambda: item.layout()[1]["label"] == "not paired", 5, "the code line to say not paired")
        self.assertFalse(item.find("Unpair")["enabled"])
        pump(lambda: item.tooltip() == "Nimbra \u2014 not paired", 5, "the unpaired tooltip")
        self.assertTrue(item.layout()[0]["label"].startswith("not paired" + MIDDOT), item.layout()[0]["label"])

        item.click("Quit")
        self.assertEqual(self.host.wait(timeout=10), 0)
        # The process exits without waiting for a session that was told to
        # leave, so its "session leave" may land on either side of "quit".
        messages = self.log_messages()
        self.assertIn("quit", messages)
        after_quit = messages[len(messages) - messages[::-1].index("quit"):]
        self.assertTrue(all(m == "session leave" for m in after_quit), after_quit)


class WaylandSession(HostCase):
    """On a Wayland session keys would reach only XWayland windows, so every
    text is only copied; the X display still carries the clipboard. The
    Wayland socket named here does not exist, so GTK falls back to X11 as a
    host under XWayland would use it."""

    CASES = [
        # name, extra environment, outcome, whether the copy-only line is logged
        ("wayland_display", {"WAYLAND_DISPLAY": "nimbra-test-wayland-0"}, "copied", True),
        ("session_type", {"XDG_SESSION_TYPE": "wayland"}, "copied", True),
        ("x11_session", {"XDG_SESSION_TYPE": "x11"}, "pasted", False),
    ]

    def test_texts_are_copied_not_pasted(self):
        relay_bin = require(os.path.join(ARGS.bin_dir, "nimbra-relay"), "nimbra-relay")
        send_bin = require(os.path.join(ARGS.bin_dir, "nimbra-send"), "nimbra-send")
        xclip = require(shutil.which("xclip"), "xclip")
        watcher = Watcher(self.bus)
        self.cleanups.append(watcher.close)
        relay = Relay(relay_bin)
        self.cleanups.append(relay.stop)
        for index, (name, env_extra, outcome, logged) in enumerate(self.CASES):
            with self.subTest(name):
                code = "W%dQ2M9XD" % (index + 2)
                text = "wayland test %s \u00e9" % name
                env = dict(env_extra, NIMBRA_RELAY=relay.url)
                if self.host:  # left running by a failed case
                    nd.end_process(self.host, "nimbra-host", grace=0)
                    self.host = None
                shutil.rmtree(self.data, ignore_errors=True)
                watcher.items.clear()
                self.write_config(code, paste_mode=True)
                self.start_host(env)
                # The previous host's registration may still arrive late.
                mine = "org.kde.StatusNotifierItem-%d-" % self.host.pid
                pump(lambda: any(n.startswith(mine) for n in watcher.items) or self.host.poll() is not None, 15,
                     "the tray item to register")
                self.assertIsNone(self.host.poll(), "host exited early")
                item = Item(self.bus, next(n for n in watcher.items if n.startswith(mine)))
                if logged:
                    pump(lambda: MIDDOT + "wayland session: copy only" + MIDDOT in item.layout()[0]["label"], 5,
                         "the status line to say copy only")

                sent = nd.run_bounded([send_bin, "--code", code, text], 60, "nimbra-send to pair and send",
                                      env=dict(os.environ, NIMBRA_RELAY=relay.url),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual(sent.returncode, 0, sent.stderr.decode(errors="replace"))
                pump(lambda: item.layout()[0]["label"].endswith(MIDDOT + outcome + MIDDOT + "paste on"), 15,
                     "the status line to report %s" % outcome)
                messages = self.log_messages()
                self.assertEqual(messages.count("wayland session: copy only"), 1 if logged else 0, messages)
                if logged:
                    self.assertEqual(messages[0], "wayland session: copy only")
                    clip = nd.run_bounded([xclip, "-o", "-selection", "clipboard"], 10, "xclip to read the clipboard",
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    self.assertEqual(clip.stdout.decode(), text)
                nd.end_process(self.host, "nimbra-host", grace=0)
                self.host = None


class RealPanel(HostCase):
    """xfce4-panel's tray is the only StatusNotifierWatcher: the icon shows
    in the panel, and the menu is opened and driven by clicks there."""

    CODE = "R7Q2M9XD"

    def test_icon_in_the_panel_and_menu_driven_by_clicks(self):
        panel = nd.Panel(self.bus)
        self.cleanups.append(panel.stop)
        self.write_config(self.CODE)
        self.start_host({"NIMBRA_RELAY": "ws://127.0.0.1:9/ws"})
        mine = "org.kde.StatusNotifierItem-%d-" % self.host.pid
        pump(lambda: any(n.startswith(mine) for n in panel.items) or self.host.poll() is not None, 15,
             "the panel to hold the host's item")
        self.assertIsNone(self.host.poll(), "host exited early")
        item = Item(self.bus, next(n for n in panel.items if n.startswith(mine)))

        # The panel draws the icon: the orange of its dot and rings at the
        # panel's left end, where its only plugin, the tray, starts. It
        # fetches the picture after the item registers.
        pump(lambda: panel.icon_pixels() > 20, 10, "the icon to show in the panel")

        def rows_as_drawn():
            panel.open_menu()
            panel.wait_menu(5)
            rows, _ = panel.menu_rows()
            panel.close_menu()
            nd.settle(0.3)
            return rows

        def drawn_enabled():
            return [r[2] for r in rows_as_drawn() if r[0] == "item"]

        def items_enabled():
            return [i["enabled"] for i in item.layout() if i["depth"] == 1 and i["type"] != "separator"]

        # Status and code lines are greyed, every command is not. On a busy
        # machine the panel has drawn the first opening of a menu before
        # the rows' states reached it (all rows dark, the item's menu
        # right), so the drawing may take a few openings to catch up.
        # A right click that lands while the last menu is still going away
        # opens nothing; that opening is tried again too.
        self.assertEqual(items_enabled(), [False, False, True, True, True, True, True])

        last_drawn = ["no menu drawn"]

        def drawn_as_the_item_has_them():
            try:
                last_drawn[0] = drawn_enabled()
            except nd.Failure as e:
                last_drawn[0] = str(e)
                panel.close_menu()
                return False
            return last_drawn[0] == items_enabled()

        try:
            pump(drawn_as_the_item_has_them, 45, "the panel to draw the greyed rows as the item has them")
        except nd.Failure as e:
            self.fail("%s; last drawn: %s" % (e, last_drawn[0]))

        panel.click_item(item, "Paste at cursor")
        pump(lambda: self.config()["paste_mode"] is True, 10, "the click in the panel to switch pasting on")
        pump(lambda: item.layout()[0]["label"].endswith(MIDDOT + "paste on"), 5, "paste on in the status line")

        panel.click_item(item, "Unpair")
        pump(lambda: self.config()["code"] is None, 10, "the click in the panel to unpair")
        # The panel follows the menu's change: "Unpair" is drawn greyed now.
        pump(lambda: drawn_enabled() == [False, False, True, False, True, True, True], 10,
             "the panel to grey out Unpair")

        panel.click_item(item, "Quit")
        self.assertEqual(self.host.wait(timeout=10), 0)
        self.assertIn("quit", self.log_messages())
        self.host = None


class NoWatcher(HostCase):
    def test_falls_back_to_the_xembed_icon(self):
        self.start_host({})
        config = os.path.join(self.data, "host.json")
        pump(lambda: os.path.exists(config) or self.host.poll() is not None, 15, "host.json")
        settle(1.5)
        self.assertIsNone(self.host.poll(), "host exited without a watcher: " + self.read_file("stderr"))
        names = self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "ListNames", None, GLib.VariantType("(as)"), Gio.DBusCallFlags.NONE,
                                   nd.CALL_TIMEOUT_MS, None).unpack()[0]
        self.assertFalse([n for n in names if n.startswith("org.kde.StatusNotifierItem-")], names)
        # GtkStatusIcon keeps an (unmapped, undocked) XEmbed window titled
        # after the icon.
        self.assertTrue(nd.find_windows(["--name", "^Nimbra$"]), "no XEmbed icon window")
        self.assertEqual(self.config()["code"], None)
        self.host.terminate()
        self.host.wait(timeout=10)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--bin-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    require(ARGS.host, "nimbra-host")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
