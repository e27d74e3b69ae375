#!/usr/bin/python3
"""The road of received texts through nimbra-host, as a user sees it.

Run through scripts/with-desktop, with xfce4-panel and xfwm4 on the display:
the icon sits in a real panel, and every menu item is chosen by clicking it
in the menu the panel draws. One host, paired through that menu and its
dialog with a fresh code, receives texts from nimbra-send through a loopback
relay into a focused GTK text window: by Ctrl+V, by typed characters, and
with pasting off (queued and copied, then pasted as a batch when pasting is
switched back on). Every step checks the window's content, the first menu
line, the tooltip and host.log, so a text lost or pasted twice shows up.
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nimbra_desktop as nd  # noqa: E402

ARGS = None
SEP = nd.MIDDOT
# Past this a test is ended with its stacks printed; the three tests stay
# below the CTest limit together.
TEST_LIMIT_S = 75


def chars(text):
    """Unicode scalar values, as host.log counts them."""
    return len(text)


def signal_group(pgid, sig):
    try:
        os.killpg(pgid, sig)
    except ProcessLookupError:
        pass  # nobody left


class Road(nd.RoadTest):
    def setUp(self):
        nd.arm_watchdog(TEST_LIMIT_S, self.id())
        self.addCleanup(nd.disarm_watchdog)
        self.bin = lambda name: nd.require(os.path.join(ARGS.bin_dir, name), name)
        self.send_bin = self.bin("nimbra-send")
        self.cleanups = []
        self.bus = nd.session_bus()
        # A real panel is the only StatusNotifierWatcher: the icon must show
        # in it, and every menu click goes through it.
        panel = nd.Panel(self.bus)
        self.cleanups.append(panel.stop)
        relay = nd.Relay(self.bin("nimbra-relay"))
        self.cleanups.append(relay.stop)
        self.relay_url = relay.url
        self.host = nd.Host(self.bin("nimbra-host"), relay.url)
        self.cleanups.append(self.host.remove_data)
        self.cleanups.append(self.host.stop)
        self.tray = nd.wait_tray(self.bus, panel, self.host)
        self.window = nd.TextWindow(self.bin("paste_gtk_fixture"))
        self.cleanups.append(self.window.stop)

    def click_and_wait(self, label, predicate, what):
        self.tray.click(label)
        return self.tray.wait_line(predicate, 10, what)

    def test_pasting_by_both_methods_and_queued_while_off(self):
        tray, host, window = self.tray, self.host, self.window

        # Fresh start: nothing stored, nothing received.
        self.assertEqual(tray.status_line(), "not paired" + SEP + "paste off")
        self.assertEqual(tray.code_line(), "not paired")
        self.assertEqual(tray.tooltip(), "Nimbra \u2014 not paired")

        # Pair as a user would, with the code in its displayed form.
        self.code = nd.new_code(self.send_bin)
        canonical = self.code.replace("-", "")
        mark = nd.pair_through_menu(tray, host, self.code)
        nd.pump(lambda: tray.code_line() == "Code " + canonical, 10, "the code line")
        self.assertEqual(host.config()["code"], canonical)
        host.wait_log("joined", 20, after=mark)
        self.assertTrue(tray.find("Unpair")["enabled"])

        line = self.click_and_wait("Paste at cursor", lambda l: l.endswith(SEP + "paste on"), "paste on")
        self.assertTrue(tray.checked("Paste at cursor"))
        self.assertTrue(host.config()["paste_mode"])
        self.assertNotIn("pasted", line)
        window.focus()

        # Ctrl+V, the default method; a line break must survive the clipboard.
        expected = ""
        text_v = "Ctrl+V road \u2713\nsecond line"
        self.assertTrue(tray.checked("Ctrl+V"))
        self.send(text_v)
        expected += text_v
        window.wait_content(expected, 15, "the Ctrl+V paste")
        tray.wait_line(lambda l: l.endswith(SEP + "pasted" + SEP + "paste on"), 10, "pasted")

        # Typed characters: non-Latin letters and a line break typed as Enter.
        tray.click("Type characters")
        nd.pump(lambda: host.config()["method"] == "unicode", 10, '"unicode" in host.json')
        self.assertTrue(tray.checked("Type characters"))
        self.assertFalse(tray.checked("Ctrl+V"))
        text_u = " typed na\u00efve caf\u00e9 \u65e5\u672c \u2014 ok\nend"
        self.send(text_u)
        expected += text_u
        window.wait_content(expected, 20, "the typed text")
        tray.wait_line(lambda l: l.endswith(SEP + "pasted" + SEP + "paste on"), 10, "pasted after typing")

        # Back to Ctrl+V for the batch, then pasting off: texts are queued and
        # copied, the window stays untouched.
        tray.click("Ctrl+V")
        nd.pump(lambda: host.config()["method"] == "ctrlv", 10, '"ctrlv" in host.json')
        self.click_and_wait("Paste at cursor", lambda l: l.endswith(SEP + "paste off"), "paste off")
        self.assertFalse(host.config()["paste_mode"])
        queued = [" first queued \u2713", " second queued"]
        for n, text in enumerate(queued, 1):
            self.send(text)
            tray.wait_line(lambda l, n=n: l.endswith(SEP + "%d queued" % n + SEP + "paste off"), 10,
                           "%d queued" % n)
            nd.pump(lambda text=text: nd.clipboard_text() == text, 10, "the queued text on the clipboard")
        nd.settle(0.5)
        self.assertEqual(window.content(), expected, "a text was pasted while pasting was off")

        # Switching pasting on pastes the queue as one batch, oldest first.
        window.focus()
        self.tray.click("Paste at cursor")
        expected += "".join(queued)
        window.wait_content(expected, 20, "the batch")
        tray.wait_line(lambda l: l.endswith(SEP + "queued pasted" + SEP + "paste on"), 10, "queued pasted")
        self.assertEqual(tray.code_line(), "Code " + canonical)

        # Nothing lost, nothing twice: one arrival per text, nothing refused,
        # and the window still holds exactly the four texts after a pause.
        nd.settle(1.0)
        self.assertEqual(window.content(), expected)
        texts = [text_v, text_u] + queued
        messages = host.messages()
        opened = [m for m in messages if m.startswith("text open ok chars ")]
        self.assertEqual(opened, ["text open ok chars %d" % chars(t) for t in texts])
        for bad in ("text failed to open", "text for unknown channel", "handshake failed"):
            self.assertNotIn(bad, messages)
        self.assertEqual(messages.count("session start"), 1, messages)

        # The session task may still note its leave after "quit"; the process
        # ends without waiting for it.
        before = len(host.messages())
        tray.click("Quit")
        self.assertEqual(host.proc.wait(timeout=10), 0)
        self.assertIn("quit", host.messages()[before:])


class MainJob(unittest.TestCase):
    """scripts/run's job without a display, as a user starts it."""

    DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo.py")

    def setUp(self):
        nd.arm_watchdog(TEST_LIMIT_S, self.id())
        self.addCleanup(nd.disarm_watchdog)

    def run_demo(self, env_extra, timeout=60):
        env = {k: v for k, v in os.environ.items() if k != "NIMBRA_RELAY"}
        env.update(env_extra)
        # A group of its own: at the deadline the demo is asked to clean up
        # (SIGTERM), then it and whatever it left running are killed.
        proc = nd.spawn([sys.executable, self.DEMO, "--headless", "--bin-dir", ARGS.bin_dir], env=env,
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            signal_group(proc.pid, signal.SIGTERM)
            try:
                out, err = proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                out, err = "", ""
            signal_group(proc.pid, signal.SIGKILL)
            proc.communicate(timeout=5)
            self.fail("the demo had not finished after %d s; it printed:\n%s%s" % (timeout, out, err))
        return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)

    def test_the_text_arrives(self):
        out = self.run_demo({})
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("text window: Hello from the other device \u2713\n", out.stdout)
        self.assertIn("tooltip:     Nimbra" + SEP, out.stdout)
        self.assertTrue(out.stdout.endswith("the text arrived\n"), out.stdout)

    def test_an_unreachable_relay_is_one_clear_line(self):
        # A port that was just free: nothing answers there.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            url = "ws://127.0.0.1:%d/ws" % s.getsockname()[1]
        out = self.run_demo({"NIMBRA_RELAY": url})
        self.assertEqual(out.returncode, 1)
        errors = [l for l in out.stderr.splitlines() if l.startswith("error: ")]
        self.assertEqual(len(errors), 1, out.stderr)
        self.assertIn("the relay %s is not answering" % url, errors[0])
        self.assertNotIn("the text arrived", out.stdout)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
