#!/usr/bin/python3
"""The installed packages at work: their files where a desktop and systemd
look for them, the relay started the way its unit starts it, and the
installed host receiving one text from nimbra-send.

Run by package_test.sh after apt installed both packages, inside
scripts/with-desktop (an X display and a session bus for the host).
"""
import argparse
import json
import os
import resource
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "acceptance"))
import nimbra_desktop as nd  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from icons_test import ICON_SIZES, check_icon  # noqa: E402
from nimbra_desktop import MIDDOT, Watcher, pump, require  # noqa: E402

ARGS = None
UNIT = "/lib/systemd/system/nimbra-relay.service"
TEST_LIMIT_S = 90


def dpkg_field(package, field):
    out = nd.run_bounded(["dpkg-query", "-W", "-f=${%s}" % field, package], 10, "dpkg-query",
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return out.stdout.decode()


def unit_settings():
    settings = {}
    with open(UNIT) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("#", "[")) and "=" in line:
                key, value = line.split("=", 1)
                settings.setdefault(key, []).append(value)
    return settings


def environment_file(path):
    """KEY=VALUE lines as systemd reads them: comments skipped, quotes removed."""
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("#", ";")) and "=" in line:
                key, value = line.split("=", 1)
                env[key.strip()] = " ".join(shlex.split(value))
    return env


class InstalledFiles(unittest.TestCase):
    def test_host_package(self):
        for path in ["/usr/bin/nimbra-host", "/usr/share/applications/nimbra-host.desktop",
                     "/etc/xdg/autostart/nimbra-host.desktop", "/usr/share/doc/nimbra-host/copyright"]:
            self.assertTrue(os.path.exists(path), path)
        self.assertTrue(os.access("/usr/bin/nimbra-host", os.X_OK))
        for entry in ["/usr/share/applications/nimbra-host.desktop", "/etc/xdg/autostart/nimbra-host.desktop"]:
            with open(entry) as f:
                lines = f.read().splitlines()
            self.assertIn("Exec=nimbra-host", lines, entry)
            self.assertIn("Icon=nimbra-host", lines, entry)
        self.assertIn("/etc/xdg/autostart/nimbra-host.desktop", dpkg_field("nimbra-host", "Conffiles"))
        depends = dpkg_field("nimbra-host", "Depends")
        for library in ["libgtk-3-0", "libsodium23", "libx11-6", "libxtst6"]:
            self.assertIn(library, depends)
        for side in ICON_SIZES:
            with self.subTest(side=side):
                check_icon(self, "/usr/share/icons/hicolor/%dx%d/apps/nimbra-host.png" % (side, side), side)

    def test_relay_package(self):
        self.assertTrue(os.access("/usr/bin/nimbra-relay", os.X_OK))
        settings = unit_settings()
        for key, value in [("DynamicUser", "yes"), ("NoNewPrivileges", "yes"), ("ProtectSystem", "strict")]:
            self.assertEqual(settings.get(key), [value], key)
        self.assertGreaterEqual(int(settings["LimitNOFILE"][0]), 4096)
        self.assertEqual(settings["EnvironmentFile"], ["/etc/default/nimbra-relay"])
        self.assertIn("/etc/default/nimbra-relay", dpkg_field("nimbra-relay", "Conffiles"))
        self.assertIn("--listen", environment_file("/etc/default/nimbra-relay").get("NIMBRA_RELAY_FLAGS", ""))
        self.assertIn("libssl3", dpkg_field("nimbra-relay", "Depends"))


class InstalledRelay:
    """/usr/bin/nimbra-relay as its unit starts it: the ExecStart line with
    the environment file's flags, as an unprivileged user that cannot gain
    privileges, with the unit's descriptor limit. systemd itself is not
    running here. The port is moved to a free one, after the unit's flags."""

    def __init__(self):
        settings = unit_settings()
        env = {}
        for path in settings["EnvironmentFile"]:
            env.update(environment_file(path.lstrip("-")))
        words = []
        for word in shlex.split(settings["ExecStart"][0]):
            if word.startswith("$") and not word.startswith("${"):
                words += env.get(word[1:], "").split()
            else:
                words.append(word)
        self.argv = words + ["--listen", "127.0.0.1:0"]
        # systemd may raise the limit; a process here can only lower it, so
        # a container's lower hard limit caps the unit's.
        nofile = min(int(settings["LimitNOFILE"][0]), resource.getrlimit(resource.RLIMIT_NOFILE)[1])
        command = ["prlimit", "--nofile=%s:%s" % (nofile, nofile), "--",
                   "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--no-new-privs", "--"] + self.argv
        self.proc = nd.spawn(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            line = nd.Lines(self.proc.stderr, "nimbra-relay").read(10, "its first line").strip()
        except nd.Failure:
            self.stop()
            raise
        if "listening on " not in line:
            self.stop()
            raise nd.Failure("the installed nimbra-relay did not start (first line %r)" % line)
        self.url = "ws://%s/ws" % line.split("listening on ", 1)[1].strip()
        fd = self.proc.stderr.fileno()
        threading.Thread(target=lambda: [None for _ in iter(lambda: os.read(fd, 65536), b"")], daemon=True).start()

    def stop(self):
        nd.end_process(self.proc, "nimbra-relay")


class InstalledHostAndRelay(unittest.TestCase):
    CODE = "P4K7Q2XD"
    TEXT = "from the installed packages \u2713"

    def setUp(self):
        nd.arm_watchdog(TEST_LIMIT_S, self.id())
        self.appdata = tempfile.mkdtemp(prefix="nimbra-package-test-")
        self.cleanups = [lambda: shutil.rmtree(self.appdata, ignore_errors=True)]

    def tearDown(self):
        for fn in reversed(self.cleanups):
            fn()
        nd.disarm_watchdog()

    def test_one_text_through_the_installed_relay_and_host(self):
        send = require(ARGS.send, "nimbra-send")
        xclip = require(shutil.which("xclip"), "xclip")
        bus = nd.session_bus()
        watcher = Watcher(bus)
        self.cleanups.append(watcher.close)
        relay = InstalledRelay()
        self.cleanups.append(relay.stop)
        self.assertEqual(relay.argv[0], "/usr/bin/nimbra-relay")

        data = os.path.join(self.appdata, "Nimbra")
        os.makedirs(data)
        with open(os.path.join(data, "host.json"), "w") as f:
            json.dump({"code": self.CODE, "did": "", "label": "", "paste_mode": False, "method": ""}, f)
        env = dict(os.environ, APPDATA=self.appdata, NIMBRA_RELAY=relay.url)
        for name in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE"):
            env.pop(name, None)
        with open(os.path.join(self.appdata, "stderr"), "w") as err:
            host = nd.spawn(["/usr/bin/nimbra-host"], env=env, stdout=err, stderr=err)
        self.cleanups.append(lambda: nd.end_process(host, "nimbra-host", grace=0))
        pump(lambda: watcher.items or host.poll() is not None, 15, "the installed host's tray item")
        self.assertIsNone(host.poll(), "nimbra-host exited")
        tray = nd.Tray(bus, watcher.items[0])

        sent = nd.run_bounded([send, "--code", self.CODE, self.TEXT], 60, "nimbra-send to pair and send",
                              env=dict(os.environ, NIMBRA_RELAY=relay.url),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(sent.returncode, 0, sent.stderr.decode(errors="replace"))
        # Pasting is off: the text waits in the queue and is on the clipboard.
        pump(lambda: tray.layout()[0]["label"].endswith(MIDDOT + "1 queued" + MIDDOT + "paste off"), 15,
             "the installed host to count the text")
        clip = nd.run_bounded([xclip, "-o", "-selection", "clipboard"], 10, "xclip to read the clipboard",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(clip.stdout.decode(), self.TEXT)
        with open(os.path.join(data, "host.log"), errors="replace") as f:
            messages = [line.split(" ", 1)[-1] for line in f.read().splitlines()]
        self.assertIn("text open ok chars %d" % len(self.TEXT), messages)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--send", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
