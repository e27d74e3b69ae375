"""Drives the Windows nimbra-host under Wine the way a user would.

Shared by the Windows acceptance test and `scripts/run windows`. A Wine
prefix of the caller's own, whose server starts inside the current X
display (Wine's clipboard bridge and windows belong to the display its
first programs saw); nimbra-host.exe with its data in the prefix's
%APPDATA%\\Nimbra; an EDIT window in a process of its own
(paste_edit_fixture.exe); and host_driver.exe, which opens the tray menu
and fills the code dialog from another process of the same prefix.
"""
import glob
import os
import shutil
import subprocess
import tempfile
import time

import nimbra_desktop as nd

# Places in the tray menu, counted in presses of Down from a closed menu
# (the first press selects the top line; separators are skipped).
PASTE_ITEM = 5
METHOD_SUBMENU = 6
QUIT_ITEM = 7
# A paste is reported after its keys and a pause of a quarter second, a
# batch 350 ms after its last text: time for either to reach the tray.
TIP_SETTLE_S = 1.0


class WinePrefix:
    """A prefix made afresh, and its Wine server; stop() however things end."""

    def __init__(self, path):
        self.path = os.path.abspath(path)  # Wine takes absolute paths only
        env = {k: v for k, v in os.environ.items() if k not in ("APPDATA", "WINEPREFIX")}
        env.update(WINEPREFIX=self.path, WINEDEBUG="-all",
                   # No prompts to install Mono or Gecko: nothing here needs them.
                   WINEDLLOVERRIDES="mscoree,mshtml=",
                   # Wine turns the Unix command line into UTF-16 by the locale's charset.
                   LC_ALL="C.UTF-8")
        self.env = env
        self.started = False

    def _quiet(self, args, timeout, what):
        # Wine's services keep the stdio of whatever starts the server:
        # nothing of ours may be attached, or a reader would wait for them.
        return nd.run_bounded(args, timeout, what, env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def reset(self):
        """A fresh prefix: ~10 s. Nothing of an earlier run stays."""
        self.stop()
        shutil.rmtree(self.path, ignore_errors=True)
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        if self._quiet(["wineboot", "--init"], 120, "wineboot --init").returncode != 0:
            raise nd.Failure("wineboot --init failed for %s" % self.path)
        self._quiet(["wineserver", "-w"], 60, "the Wine server to finish setting up the prefix")

    def start(self):
        """Starts the server and its services detached, inside this display."""
        self.started = True
        if self._quiet(["wineserver", "-p"], 30, "wineserver -p").returncode == 0:
            if self._quiet(["wine", "cmd", "/c", "exit"], 120, "Wine to start").returncode != 0:
                raise nd.Failure("Wine could not start in %s" % self.path)

    def stop(self):
        """Ends every Windows program of the prefix and its server."""
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        self.started = False

    def run(self, exe, args, timeout, what):
        """A Windows program run to its end; its output as text."""
        return nd.run_bounded(["wine", exe] + list(args), timeout, what, env=self.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def appdata(self):
        """The Unix path of %APPDATA% as Wine sets it from the prefix."""
        found = [p for p in glob.glob(os.path.join(self.path, "drive_c", "users", "*", "AppData", "Roaming"))
                 if os.sep + "Public" + os.sep not in p]
        if len(found) != 1:
            raise nd.Failure("no single user's AppData\\Roaming in %s: %r" % (self.path, found))
        return found[0]


class WindowsHost(nd.Host):
    """nimbra-host.exe under Wine; host.json and host.log in the prefix's
    %APPDATA%\\Nimbra, its stderr in a temporary folder."""

    def __init__(self, prefix, exe, relay_url):  # noqa: super().__init__ would start the Linux host
        self.prefix = prefix
        self.appdata = tempfile.mkdtemp(prefix="nimbra-winhost-")
        self.data = os.path.join(prefix.appdata(), "Nimbra")
        shutil.rmtree(self.data, ignore_errors=True)
        self.log_path = os.path.join(self.data, "host.log")
        self.stderr_path = os.path.join(self.appdata, "host.stderr")
        env = dict(prefix.env, NIMBRA_RELAY=relay_url)
        with open(self.stderr_path, "w") as err:
            self.proc = nd.spawn(["wine", exe], env=env, stdin=subprocess.DEVNULL, stdout=err, stderr=err)

    def remove_data(self):
        shutil.rmtree(self.appdata, ignore_errors=True)
        shutil.rmtree(self.data, ignore_errors=True)


class EditWindow(nd.TextWindow):
    """A multi-line EDIT control in a Windows process of its own. Its line
    breaks are CR LF, as every EDIT keeps them."""

    def __init__(self, prefix, exe):
        super().__init__(None, command=["wine", exe, "multi"], env=prefix.env)

    def focus(self):
        # No window manager hands out the focus; the window takes it itself.
        nd.pump(lambda: self.ask("focus") == "active 1", 10, "the edit window to take the focus")

    def wait_content(self, expected, timeout, what):
        last = []

        def done():
            text = self.content()
            last[:] = [text]
            # Read between the two halves of a typed surrogate pair, the
            # first half alone shows as U+FFFD: still on its way, not wrong.
            arrived = text[:-1] if text.endswith("\ufffd") else text
            if len(text) > len(expected) or not expected.startswith(arrived):
                raise nd.Failure("%s: the edit window holds %r, expected %r" % (what, text, expected))
            return text == expected
        try:
            nd.pump(done, timeout, what)
        except nd.Failure as err:
            if "timed out" not in str(err):
                raise
            raise nd.Failure("%s; the edit window holds %r, expected %r" % (err, last[0] if last else None,
                                                                           expected))


class Driver:
    """host_driver.exe: the user's hands on the host's tray menu and dialog."""

    def __init__(self, prefix, exe):
        self.prefix = prefix
        self.exe = exe

    def _do(self, args, what, timeout=30):
        done = self.prefix.run(self.exe, args, timeout, what)
        if done.returncode != 0:
            raise nd.Failure("host_driver %s: %s (exit %s)" % (" ".join(args), done.stderr.strip(), done.returncode))
        return done.stdout.strip()

    def wait_tray(self):
        return self._do(["tray"], "the host's tray window")

    def choose(self, downs, *keys):
        self._do(["choose", str(downs)] + list(keys), "choosing item %d of the tray menu" % downs)

    def pair(self, code):
        self._do(["pair", code], "pairing through the code dialog")

    def tooltip(self):
        """The host's tooltip as the pointer over its icon shows it."""
        return self._do(["tooltip"], "the host's tooltip").split(" ", 1)[1]

    def wait_tooltip(self, predicate, timeout, what):
        """Hovers until the tooltip satisfies predicate; gives it.

        Not at once: under Wine, hovering begun while the host's report of a
        paste was still on its way has been seen to go on reading the tip
        from before it for many seconds; waiting a moment first avoids that."""
        time.sleep(TIP_SETTLE_S)
        end = time.monotonic() + timeout
        while True:
            text = self.tooltip()
            if predicate(text):
                return text
            if time.monotonic() > end:
                raise nd.Failure("timed out after %.0f s waiting for %s (tooltip %r)" % (timeout, what, text))


def pair(driver, host, code, timeout=15):
    """Pairs the host as a user would; gives the index of the "pair entered" line."""
    start = len(host.messages())
    driver.pair(code)
    canonical = "".join(c for c in code.upper() if c.isascii() and c.isalnum())
    return host.wait_log("pair entered len %d" % len(canonical), timeout, after=start)


def make_test_ca(folder):
    """A CA made for this run and a certificate it signed for localhost:
    (ca.pem, cert.pem, key.pem) in folder."""
    def openssl(*args):
        done = nd.run_bounded(["openssl"] + list(args), 60, "openssl " + args[0], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        if done.returncode != 0:
            raise nd.Failure("openssl %s failed: %s" % (args[0], done.stderr.strip()))
    p = lambda name: os.path.join(folder, name)  # noqa: E731
    with open(p("leaf.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n")
    # A name of this run's own, so a CA left from an earlier run never stands in.
    subject = "/CN=Nimbra Acceptance CA %d-%s" % (os.getpid(), os.path.basename(folder))
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", subject, "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", p("ca.key"), "-out", p("ca.pem"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", p("key.pem"),
            "-out", p("leaf.csr"))
    openssl("x509", "-req", "-in", p("leaf.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
            "-days", "2", "-extfile", p("leaf.ext"), "-out", p("cert.pem"))
    return p("ca.pem"), p("cert.pem"), p("key.pem")
