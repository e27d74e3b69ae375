#!/usr/bin/python3
"""The deadlines of the desktop test machinery itself, scaled down.

A desktop test may fail but must never hang: the driver's reads, waits and
child processes give up at their deadlines and kill what they waited on,
and scripts/with-desktop gives up on an X server or session bus that does
not come up.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import nimbra_desktop as nd  # noqa: E402

WITH_DESKTOP = os.path.join(HERE, "..", "..", "scripts", "with-desktop")


def gone(pid, timeout=3):
    """True once pid no longer runs (absent, or a zombie nobody reaped yet)."""
    end = time.monotonic() + timeout
    while True:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except (OSError, IndexError):
            return True
        if time.monotonic() > end:
            return False
        time.sleep(0.02)


class DriverDeadlines(unittest.TestCase):
    def quick(self, started, limit=5):
        self.assertLess(time.monotonic() - started, limit, "a deadline did not end the wait")

    def test_reading_a_line_gives_up_on_silence_and_on_a_line_without_end(self):
        for script in ["exec sleep 30", "printf 'no newline'; exec sleep 30"]:
            with self.subTest(script=script):
                proc = subprocess.Popen(["sh", "-c", script], stdout=subprocess.PIPE)
                self.addCleanup(proc.stdout.close)
                self.addCleanup(nd.end_process, proc, "sh")
                started = time.monotonic()
                with self.assertRaisesRegex(nd.Failure, "timed out after 0.3 s waiting for a line from sh"):
                    nd.Lines(proc.stdout, "sh").read(0.3, "a line")
                self.quick(started)

    def test_a_bounded_run_kills_the_group_at_its_deadline(self):
        with tempfile.NamedTemporaryFile("r") as pidfile:
            started = time.monotonic()
            with self.assertRaisesRegex(nd.Failure, "timed out after 0.5 s waiting for the shell"):
                nd.run_bounded(["sh", "-c", "sleep 30 & echo $! >%s; wait" % pidfile.name], 0.5, "the shell")
            self.quick(started)
            self.assertTrue(gone(int(pidfile.read())), "the shell's own child outlived the deadline")

    def test_a_child_deaf_to_sigterm_is_killed(self):
        proc = subprocess.Popen(["sh", "-c", "trap '' TERM; exec sleep 30"])
        time.sleep(0.2)  # let the shell ignore TERM before it is sent
        started = time.monotonic()
        nd.end_process(proc, "a stubborn child", grace=0.3)
        self.quick(started)
        self.assertEqual(proc.returncode, -9)

    def test_the_watchdog_ends_a_stuck_test_with_its_stacks_and_kills_its_children(self):
        program = textwrap.dedent("""
            import sys, time
            sys.path.insert(0, %r)
            import nimbra_desktop as nd
            nd.arm_watchdog(0.5, "the stuck test")
            child = nd.spawn(["sleep", "30"])
            print(child.pid, flush=True)
            time.sleep(30)
        """ % HERE)
        started = time.monotonic()
        out = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=20)
        self.quick(started, 10)
        self.assertEqual(out.returncode, 1)
        self.assertIn("FAIL: the stuck test still running after 0.5 s", out.stderr)
        self.assertIn('File "<string>", line 8 in <module>', out.stderr, "no stack of the stuck main thread")
        self.assertTrue(gone(int(out.stdout.split()[0])), "the test's child outlived the watchdog")


class BrowserDeadlines(unittest.TestCase):
    """The DevTools driver gives up on a browser that never says where it
    listens, and on a DevTools end that accepts and never answers."""

    def quick(self, started, limit=5):
        self.assertLess(time.monotonic() - started, limit, "a deadline did not end the wait")

    def test_a_browser_that_only_chatters_is_given_up_and_killed(self):
        import browser
        with tempfile.TemporaryDirectory() as tmp:
            fake = os.path.join(tmp, "chromium")
            pidfile = os.path.join(tmp, "pid")
            with open(fake, "w") as f:
                f.write("#!/bin/sh\necho $$ >%s\nwhile :; do echo chatter >&2; sleep 0.05; done\n" % pidfile)
            os.chmod(fake, 0o755)
            saved = browser.CHROMIUM
            browser.CHROMIUM = fake
            self.addCleanup(setattr, browser, "CHROMIUM", saved)
            started = time.monotonic()
            with self.assertRaisesRegex(nd.Failure, "DevTools address"):
                browser.Browser("about:blank", timeout=0.5)
            self.quick(started)
            with open(pidfile) as f:
                self.assertTrue(gone(int(f.read())), "the browser outlived the deadline")

    def test_a_devtools_end_that_never_answers_is_given_up(self):
        import socket
        import threading
        import browser
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        self.addCleanup(server.close)
        held = []
        threading.Thread(target=lambda: held.append(server.accept()), daemon=True).start()
        started = time.monotonic()
        with self.assertRaisesRegex(nd.Failure, "DevTools did not answer in time"):
            browser.WebSocket("ws://127.0.0.1:%d/devtools/page/x" % server.getsockname()[1], timeout=0.5)
        self.quick(started)
        for conn, _ in held:
            conn.close()


class WithDesktopStart(unittest.TestCase):
    """scripts/with-desktop with a server that never comes up."""

    def setUp(self):
        self.fakes = tempfile.mkdtemp(prefix="nimbra-fake-servers-")
        self.addCleanup(shutil.rmtree, self.fakes, True)

    def fake(self, name, body):
        path = os.path.join(self.fakes, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\necho $$ >%s.pid\n%s\n" % (path, body))
        os.chmod(path, 0o755)
        return path

    def run_with(self, expected_error):
        env = dict(os.environ, PATH=self.fakes + ":" + os.environ["PATH"], NIMBRA_DESKTOP_START_S="1")
        started = time.monotonic()
        out = subprocess.run([WITH_DESKTOP, "sh", "-c", "echo ran"], env=env, capture_output=True, text=True,
                             timeout=30)
        self.assertLess(time.monotonic() - started, 10)
        self.assertNotEqual(out.returncode, 0)
        self.assertNotIn("ran", out.stdout, "the command ran without its desktop")
        self.assertRegex(out.stderr, expected_error)

    def fake_pid(self, name):
        with open(os.path.join(self.fakes, name + ".pid")) as f:
            return int(f.read())

    def test_gives_up_on_servers_that_hang_or_die(self):
        # An X server that comes up: it names its display on fd 3 and stays.
        xvfb_up = "echo 99 >&3; exec sleep 30"
        cases = [
            ("exec sleep 30", None, r"error: Xvfb was not ready after 1 s"),
            ("echo 'cannot open socket' >&2; exit 1", None, r"error: Xvfb exited before it was ready: cannot open socket"),
            (xvfb_up, "exec sleep 30", r"error: dbus-daemon was not ready after 1 s"),
            (xvfb_up, "echo 'bad config' >&2; exit 1", r"error: dbus-daemon exited before it was ready: bad config"),
        ]
        for xvfb, dbus, error in cases:
            with self.subTest(xvfb=xvfb, dbus=dbus):
                for old in os.listdir(self.fakes):
                    os.remove(os.path.join(self.fakes, old))
                self.fake("Xvfb", xvfb)
                if dbus:
                    self.fake("dbus-daemon", dbus)
                self.run_with(error)
                self.assertTrue(gone(self.fake_pid("Xvfb")), "the X server was left running")
                if dbus:
                    self.assertTrue(gone(self.fake_pid("dbus-daemon")), "the bus daemon was left running")


if __name__ == "__main__":
    unittest.main(verbosity=2)
