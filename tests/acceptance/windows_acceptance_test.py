#!/usr/bin/python3
"""The road of received texts through nimbra-host.exe under Wine.

Run through scripts/with-desktop. The Windows host, in a Wine prefix made
afresh for the run, is paired through its own tray menu and code dialog with
a code from the Linux nimbra-send, and receives texts through a real relay
into an EDIT window of another Windows process: by Ctrl+V, by typed
characters, and with pasting off (queued and on the clipboard, read on the
X side with xclip, then pasted as a batch when pasting is switched on
through the menu). Over ws the whole road; over wss, trusted only through
a test CA in the prefix's store, pairing and one text. Every step checks the
window's content, host.json and host.log; "Quit" must end the host with 0.
Last, scripts/run windows's job: the same road and its picture.
"""
import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nimbra_desktop as nd  # noqa: E402
import nimbra_wine as nw  # noqa: E402

ARGS = None
SEP = nd.MIDDOT
# Past this a test is ended with its stacks printed and the Wine server
# stopped; every test and the prefix stay below the CTest limit together.
TEST_LIMIT_S = 150


def typed(text):
    """What an EDIT control holds after `text` was typed: each line break is
    an Enter, which an EDIT keeps as CR LF. Pasted by Ctrl+V, a text lands
    as it is, LF and all: the clipboard carries the text as it was sent."""
    return text.replace("\n", "\r\n")


class WindowsRoad(nd.RoadTest):
    @classmethod
    def setUpClass(cls):
        cls.prefix = nw.WinePrefix(ARGS.prefix)
        nd.arm_watchdog(TEST_LIMIT_S, "making the Wine prefix").also(cls.prefix.stop)
        try:
            cls.prefix.reset()
        finally:
            nd.disarm_watchdog()

    @classmethod
    def tearDownClass(cls):
        cls.prefix.stop()

    def setUp(self):
        dog = nd.arm_watchdog(TEST_LIMIT_S, self.id())
        dog.also(self.prefix.stop)
        self.addCleanup(nd.disarm_watchdog)
        self.linux = lambda name: nd.require(os.path.join(ARGS.bin_dir, name), name)
        self.windows = lambda name: nd.require(os.path.join(ARGS.windows_bin_dir, name), name)
        self.send_bin = self.linux("nimbra-send")
        self.cleanups = []
        self.host = None
        self.ca = None
        # Every Windows program of a test (host, window, driver) shares the
        # server started here, on this display.
        self.prefix.start()
        self.cleanups.append(self.prefix.stop)
        self.driver = nw.Driver(self.prefix, self.windows("host_driver.exe"))

    def start(self, tls=None):
        relay = nd.Relay(self.linux("nimbra-relay"), tls=tls)
        self.cleanups.append(relay.stop)
        self.relay_url = relay.url
        self.host = nw.WindowsHost(self.prefix, self.windows("nimbra-host.exe"), relay.url)
        self.cleanups.append(self.host.remove_data)
        self.cleanups.append(self.host.stop)
        self.driver.wait_tray()
        self.window = nw.EditWindow(self.prefix, self.windows("paste_edit_fixture.exe"))
        self.cleanups.append(self.window.stop)

    def pair(self):
        host = self.host
        self.code = nd.new_code(self.send_bin)
        canonical = self.code.replace("-", "")
        mark = nw.pair(self.driver, host, self.code)
        nd.pump(lambda: host.config().get("code") == canonical, 10, "the code in host.json")
        host.wait_log("joined", 20, after=mark)

    def set_in_config(self, choose, key, value):
        choose()
        nd.pump(lambda: self.host.config().get(key) == value, 10, "%r %r in host.json" % (key, value))

    def quit(self):
        before = len(self.host.messages())
        self.driver.choose(nw.QUIT_ITEM)
        self.assertEqual(self.host.proc.wait(timeout=15), 0)
        self.assertIn("quit", self.host.messages()[before:])

    def test_pasting_by_both_methods_and_queued_while_off_over_ws(self):
        self.start()
        host, window, driver = self.host, self.window, self.driver
        self.assertEqual(host.messages(), [], "a fresh host logged before it was paired")
        self.assertEqual(driver.tooltip(), "Nimbra \u2014 not paired")
        self.pair()

        self.set_in_config(lambda: driver.choose(nw.PASTE_ITEM), "paste_mode", True)
        # Never chosen yet: empty in a fresh file, which means Ctrl+V.
        self.assertEqual(host.config().get("method"), "")

        # Ctrl+V, the default method: accents, an emoji and a line break
        # through the clipboard.
        expected = ""
        text_v = "Ctrl+V caf\u00e9 na\u00efve \U0001F389\nsecond line"
        window.focus()
        self.send(text_v)
        expected += text_v
        window.wait_content(expected, 15, "the Ctrl+V paste")
        driver.wait_tooltip(lambda t: t.endswith(SEP + "pasted" + SEP + "paste on"), 15, "pasted")

        # Typed characters: the emoji as a surrogate pair, the line break as Enter.
        self.set_in_config(lambda: driver.choose(nw.METHOD_SUBMENU, "right", "down", "return"), "method", "unicode")
        text_u = " typed \u00e9t\u00e9 \u65e5\u672c \U0001F600\nend"
        window.focus()
        self.send(text_u)
        expected += typed(text_u)
        window.wait_content(expected, 20, "the typed text")
        driver.wait_tooltip(lambda t: t.endswith(SEP + "pasted" + SEP + "paste on"), 15, "pasted after typing")

        # Back to Ctrl+V for the batch, then pasting off: texts are queued
        # and copied, the window stays untouched.
        self.set_in_config(lambda: driver.choose(nw.METHOD_SUBMENU, "right", "return"), "method", "ctrlv")
        self.set_in_config(lambda: driver.choose(nw.PASTE_ITEM), "paste_mode", False)
        queued = [" first queued \u2713\nline", " second queued \U0001F389"]
        window.focus()
        for n, text in enumerate(queued, 1):
            self.send(text)
            driver.wait_tooltip(lambda t, n=n: t.endswith(SEP + "%d queued" % n + SEP + "paste off"), 15,
                                "%d queued" % n)
            # The X side of Wine's clipboard bridge has LF where Windows has CR LF.
            nd.pump(lambda text=text: nd.clipboard_text() == text, 10, "the queued text on the clipboard")
        nd.settle(0.5)
        self.assertEqual(window.content(), expected, "a text was pasted while pasting was off")

        # Switching pasting on through the menu pastes the queue as one
        # batch, oldest first, where the user was.
        window.focus()
        self.set_in_config(lambda: driver.choose(nw.PASTE_ITEM), "paste_mode", True)
        expected += "".join(queued)
        window.wait_content(expected, 20, "the batch")
        driver.wait_tooltip(lambda t: t.endswith(SEP + "queued pasted" + SEP + "paste on"), 15, "queued pasted")

        # Nothing lost, nothing twice.
        nd.settle(1.0)
        self.assertEqual(window.content(), expected)
        texts = [text_v, text_u] + queued
        messages = host.messages()
        opened = [m for m in messages if m.startswith("text open ok chars ")]
        self.assertEqual(opened, ["text open ok chars %d" % len(t) for t in texts])
        for bad in ("text failed to open", "text for unknown channel", "handshake failed"):
            self.assertNotIn(bad, messages)
        self.assertEqual(messages.count("session start"), 1, messages)
        self.assertEqual(messages[:4], ["pair entered len %d" % len(self.code.replace("-", "")), "session start",
                                        "socket open", "joined"])
        self.quit()

    def test_pairs_and_pastes_over_wss_with_the_test_ca(self):
        folder = tempfile.mkdtemp(prefix="nimbra-winca-")
        self.cleanups.append(lambda: shutil.rmtree(folder, ignore_errors=True))
        ca, cert, key = nw.make_test_ca(folder)
        # Trusted in this prefix's CurrentUser\ROOT only; the Linux peer is told.
        trusted = self.prefix.run(self.windows("trust-test-ca.exe"), [ca], 60, "trusting the test CA")
        self.assertEqual(trusted.returncode, 0, trusted.stderr)
        self.ca = ca
        self.start(tls=(cert, key))
        self.assertTrue(self.relay_url.startswith("wss://localhost:"), self.relay_url)
        self.pair()
        self.set_in_config(lambda: self.driver.choose(nw.PASTE_ITEM), "paste_mode", True)
        text = "over wss: \u00e0 bient\u00f4t \U0001F389\nbye"
        self.window.focus()
        self.send(text)
        self.window.wait_content(text, 15, "the text over wss")
        self.assertNotIn("connect failed kind other", self.host.messages())
        self.quit()


class MainJob(unittest.TestCase):
    """scripts/run windows's job, as a user starts it: the road in a fresh
    prefix of its own and the picture of it."""

    DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo.py")

    def setUp(self):
        nd.arm_watchdog(TEST_LIMIT_S + 30, self.id())
        self.addCleanup(nd.disarm_watchdog)
        self.folder = tempfile.mkdtemp(prefix="nimbra-windemo-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_the_text_arrives_and_the_picture_is_saved(self):
        shot = os.path.join(self.folder, "demo-windows.png")
        env = {k: v for k, v in os.environ.items() if k != "NIMBRA_RELAY"}
        # A group of its own: at the deadline the demo is asked to clean up
        # (SIGTERM: it stops its Wine server), then it and its children are killed.
        proc = nd.spawn([sys.executable, self.DEMO, "--headless", "--bin-dir", ARGS.bin_dir, "--windows-bin-dir",
                         ARGS.windows_bin_dir, "--prefix", ARGS.prefix, "--screenshot", shot], env=env,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=TEST_LIMIT_S)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                out, err = proc.communicate(timeout=70)
            except subprocess.TimeoutExpired:
                out, err = "", ""
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.communicate(timeout=5)
            self.fail("the demo had not finished after %d s; it printed:\n%s%s" % (TEST_LIMIT_S, out, err))
        self.assertEqual(proc.returncode, 0, out + err)
        self.assertIn("text window: Hello from the other device \u2713\n", out)
        self.assertTrue(out.endswith("the text arrived\n"), out)
        with open(shot, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n", "not a PNG")
        self.assertEqual(struct.unpack(">II", head[16:24]), (760, 360))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True, help="the Linux build's programs (relay, nimbra-send)")
    parser.add_argument("--windows-bin-dir", required=True, help="nimbra-host.exe and the Windows test tools")
    parser.add_argument("--prefix", required=True, help="a Wine prefix folder, made afresh for the run")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
