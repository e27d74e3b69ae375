#!/usr/bin/python3
"""The page nimbra-relay serves, in a real browser, as the other device.

Run through scripts/with-desktop. Headless Chromium loads the page from a
real relay and reads the code off it; a real nimbra-host is paired with that
code through its tray dialog and receives a text typed into the page (with
accents, an emoji and a line break) into a focused text window. The page
also meets nimbra-send --listen, pairs again by itself after the relay
restarts, and is checked on a phone-sized screen. Screenshots go to
--screenshot-dir for the README.
"""
import argparse
import os
import re
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nimbra_desktop as nd  # noqa: E402
from browser import Browser  # noqa: E402

ARGS = None
SEP = nd.MIDDOT
TEST_LIMIT_S = 120
CODE_FORM = re.compile(r"^[23456789ABCDEFGHJKMNPQRSTUVWXYZ]{4}-[23456789ABCDEFGHJKMNPQRSTUVWXYZ]{4}$")


class Listener:
    """nimbra-send --listen in the page's room; what it prints, line by line."""

    def __init__(self, send_bin, relay_url, code):
        self.proc = nd.spawn([send_bin, "--listen", "--code", code, "--relay", relay_url, "--timeout", "60",
                              "--label", "listener"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = nd.Lines(self.proc.stdout, "nimbra-send --listen")

    def read(self, timeout, what):
        return self.lines.read(timeout, what).rstrip("\n")

    def stop(self):
        nd.end_process(self.proc, "nimbra-send --listen")


class RelayAt:
    """nimbra-relay on a given loopback port, so it can come back where it was."""

    def __init__(self, path, port):
        self.address = "127.0.0.1:%d" % port
        self.url = "ws://%s/ws" % self.address
        self.proc = nd.spawn([path, "--listen", "127.0.0.1:%d" % port], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        line = nd.Lines(self.proc.stderr, "nimbra-relay").read(10, "its first line")
        if "listening on" not in line:
            self.stop()
            raise nd.Failure("nimbra-relay did not start again (first line %r)" % line)
        fd = self.proc.stderr.fileno()
        threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(fd, 65536), b"")],
                         daemon=True).start()

    def stop(self):
        nd.end_process(self.proc, "nimbra-relay")


class PageTest(unittest.TestCase):
    def setUp(self):
        nd.arm_watchdog(TEST_LIMIT_S, self.id())
        self.addCleanup(nd.disarm_watchdog)
        self.bin = lambda name: nd.require(os.path.join(ARGS.bin_dir, name), name)
        self.cleanups = []
        self.relay = nd.Relay(self.bin("nimbra-relay"))
        self.cleanups.append(lambda: self.relay.stop())
        self.page_url = "http://%s/" % self.relay.address
        self.browser = Browser(self.page_url)
        self.cleanups.append(self.browser.stop)
        self.page = self.browser.page

    def tearDown(self):
        for fn in reversed(self.cleanups):
            try:
                fn()
            except nd.Failure as err:
                sys.stderr.write("cleanup: %s\n" % err)

    def status(self):
        return self.page.text_of("#status")

    def wait_status(self, predicate, what, timeout=20):
        return self.page.wait_text("#status", predicate, timeout, what)

    def code(self):
        code = self.page.wait_text("#code", lambda t: t != "", 10, "the code on the page")
        self.assertRegex(code, CODE_FORM)
        return code

    def send_from_page(self, lines):
        """Types the lines with Shift+Enter between them and sends with Enter."""
        self.page.focus("#text")
        for i, line in enumerate(lines):
            if i:
                self.page.press_enter(shift=True)
            self.page.type_text(line)
        self.assertEqual(self.page.evaluate("document.getElementById('text').value"), "\n".join(lines))
        self.page.press_enter()
        return "\n".join(lines)

    def screenshot(self, name):
        if ARGS.screenshot_dir:
            os.makedirs(ARGS.screenshot_dir, exist_ok=True)
            self.page.screenshot(os.path.join(ARGS.screenshot_dir, name))

    def test_a_host_paired_with_the_page_code_receives_what_is_typed(self):
        page = self.page
        self.wait_status(lambda s: s == "waiting for your computer", "the page to join its room")
        code = self.code()
        self.assertTrue(page.evaluate("document.getElementById('send').disabled"))
        self.assertIn("no computer linked", page.text_of("#hint"))

        bus = nd.session_bus()
        watcher = nd.Watcher(bus)
        self.cleanups.append(watcher.close)
        host = nd.Host(self.bin("nimbra-host"), self.relay.url)
        self.cleanups.append(host.remove_data)
        self.cleanups.append(host.stop)
        self.cleanups.append(lambda: self.failed() and sys.stderr.write(
            "--- host.log ---\n%s\n" % "\n".join(host.log_lines())))
        tray = nd.wait_tray(bus, watcher, host)
        window = nd.TextWindow(self.bin("paste_gtk_fixture"))
        self.cleanups.append(window.stop)

        mark = nd.pair_through_menu(tray, host, code)
        canonical = code.replace("-", "")
        # The dialog's answer is logged before host.json is rewritten.
        nd.pump(lambda: tray.code_line() == "Code " + canonical, 10, "the code line")
        self.assertEqual(host.config()["code"], canonical)
        up = host.wait_log("channel up", 30, after=mark)
        status = self.wait_status(lambda s: s.startswith("paired with "), "the page to pair with the host")
        self.assertNotIn("device", status)
        nd.pump(lambda: not page.evaluate("document.getElementById('send').disabled"), 10, "Send to be enabled")

        tray.click("Paste at cursor")
        tray.wait_line(lambda l: l.endswith(SEP + "paste on"), 10, "paste on")
        window.focus()

        text = self.send_from_page(["Grüße, café à la crème 🎉", "second line"])
        host.wait_log("text open ok chars %d" % len(text), 20, after=up)
        window.wait_content(text, 20, "the page's text in the window")
        self.assertEqual(page.evaluate("document.getElementById('text').value"), "")
        sent = page.text_of("#sent li")
        self.assertTrue(sent.startswith(text), sent)
        self.assertIn("sent to ", sent)
        self.screenshot("web-page-desktop.png")

        # The next visit, on a phone-sized screen: the code is kept, so the
        # page pairs again at once and nothing is wider than the screen.
        page.viewport(390, 844, mobile=True)
        page.navigate(self.page_url)
        self.assertEqual(self.code(), code)
        self.wait_status(lambda s: s.startswith("paired with "), "the page to pair again after a reload")
        self.assertLessEqual(page.evaluate("document.documentElement.scrollWidth"),
                             page.evaluate("window.innerWidth"))
        second = self.send_from_page(["from the phone ✓"])
        host.wait_log("text open ok chars %d" % len(second), 20, after=up)
        window.wait_content(text + second, 20, "the second text in the window")
        self.screenshot("web-page-phone.png")

    def test_the_page_meets_nimbra_send_listen_and_survives_a_relay_restart(self):
        page = self.page
        self.wait_status(lambda s: s == "waiting for your computer", "the page to join its room")
        # Nothing linked: Enter sends nothing and the page says so.
        page.focus("#text")
        page.type_text("into the void")
        page.press_enter()
        self.wait_status(lambda s: "no computer linked" in s, "the page to refuse sending")
        self.assertEqual(page.evaluate("document.querySelectorAll('#sent li').length"), 0)
        page.evaluate("document.getElementById('text').value = ''")

        listener = Listener(self.bin("nimbra-send"), self.relay.url, self.code())
        self.cleanups.append(listener.stop)
        self.wait_status(lambda s: s == "paired with listener", "the page to pair with nimbra-send")
        self.send_from_page(["héllo 🎉", "wörld"])
        self.assertEqual(listener.read(15, "the first line"), "héllo 🎉")
        self.assertEqual(listener.read(5, "the second line"), "wörld")

        # A text too long for one relay frame is refused on the page, and the
        # connection it would have cost stays up.
        page.evaluate("document.getElementById('text').value = 'x'.repeat(800000)")
        page.focus("#text")
        page.press_enter()
        self.wait_status(lambda s: s == "the text is too long to send in one piece", "the page to refuse a long text")
        self.assertEqual(page.evaluate("document.querySelectorAll('#sent li').length"), 1)
        page.evaluate("document.getElementById('text').value = ''")
        self.send_from_page(["short again"])
        self.assertEqual(listener.read(15, "the text after the long one"), "short again")

        # The relay goes away and comes back on the same port: the page
        # says so, retries, and pairs again with no help. nimbra-send ends
        # with its connection, so a new one listens after the restart.
        port = int(self.relay.address.rsplit(":", 1)[1])
        self.relay.stop()
        self.wait_status(lambda s: s == "relay unreachable \u2014 retrying", "the page to notice the relay is gone")
        listener.stop()
        self.relay = RelayAt(self.bin("nimbra-relay"), port)
        self.wait_status(lambda s: s == "waiting for your computer", "the page to join again after the restart", 40)
        listener = Listener(self.bin("nimbra-send"), self.relay.url, self.code())
        self.cleanups.append(listener.stop)
        self.wait_status(lambda s: s == "paired with listener", "the page to pair again after the restart")
        self.send_from_page(["after the restart"])
        self.assertEqual(listener.read(15, "the text after the restart"), "after the restart")

    def test_shared_text_is_sent_once_and_forget_makes_a_new_code(self):
        page = self.page
        self.wait_status(lambda s: s == "waiting for your computer", "the page to join its room")
        code = self.code()
        listener = Listener(self.bin("nimbra-send"), self.relay.url, code)
        self.cleanups.append(listener.stop)
        self.wait_status(lambda s: s == "paired with listener", "the page to pair with nimbra-send")

        # "Share → Nimbra" opens the share target; the page sends what it
        # brought as soon as it is paired, and puts its address back to /.
        page.navigate("http://%s/share?title=A%%20title&text=shared%%20%%E2%%9C%%93" % self.relay.address)
        self.assertEqual(listener.read(20, "the shared title"), "A title")
        self.assertEqual(listener.read(5, "the shared text"), "shared \u2713")
        self.assertEqual(page.evaluate("location.pathname + location.search"), "/")
        nd.pump(lambda: page.evaluate("document.getElementById('text').value") == "", 5, "the text box to empty")
        page.navigate(self.page_url)
        self.wait_status(lambda s: s == "paired with listener", "the page to pair after a reload")
        self.send_from_page(["only this"])
        self.assertEqual(listener.read(15, "the next text"), "only this",
                         "a reload must not send the shared text again")

        # Forgetting makes a new code and a new room: the listener is left
        # behind and nothing can be sent until a computer pairs anew.
        page.evaluate("document.getElementById('forget').click()")
        self.assertEqual(len(page.dialogs), 1)
        new_code = self.code()
        self.assertNotEqual(new_code, code)
        self.assertEqual(page.evaluate("localStorage.getItem('nimbra.code')"), new_code)
        self.wait_status(lambda s: s == "waiting for your computer", "the page to wait in its new room")
        self.assertTrue(page.evaluate("document.getElementById('send').disabled"))

    def failed(self):
        result = getattr(getattr(self, "_outcome", None), "result", None)
        return result is not None and any(t is self for t, _ in result.failures + result.errors)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--screenshot-dir")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
