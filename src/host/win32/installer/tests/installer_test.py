#!/usr/bin/python3
"""nimbra-host.msi: its tables, and installing, starting and removing it
under Wine.

  installer_test.py --msi nimbra-host.msi --version X.Y.Z Package
  installer_test.py --msi nimbra-host.msi --bin-dir build-windows/bin \
      --prefix build/wine-installer Wine      (inside scripts/with-desktop)

The Wine cases run in a prefix of their own, made afresh for every run so
that nothing a failed run left installed can make a later one pass. Every
Wine call has a deadline; the Wine server is stopped however the run ends.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

ARGS = None
HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_MSI = os.path.join(HERE, "..", "build-msi")
WINE_RUN = os.path.join(HERE, "..", "..", "..", "..", "..", "scripts", "wine-run")

UPGRADE_CODE = "{A5F0F1F9-5853-4F63-969A-E0601DB3941D}"
RUN_KEY = r"Software\Microsoft\Windows\CurrentVersion\Run"
UNINSTALL_KEY = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"


class Failure(Exception):
    pass


def run(args, timeout, what, env=None, check=True):
    """Runs a command in a process group of its own; at the deadline the
    whole group is killed and the failure names what was waited for. Output
    goes through files, not pipes: a Wine program may start Wine's desktop
    process, which outlives it holding whatever it was given."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True,
                                env=env)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)
            raise Failure("%s did not finish within %d s" % (what, timeout))
        out.seek(0)
        err.seek(0)
        text = out.read().decode("utf-8", "replace")
        if check and proc.returncode != 0:
            raise Failure("%s failed with exit status %d:\n%s%s"
                          % (what, proc.returncode, text, err.read().decode("utf-8", "replace")))
    return proc.returncode, text


def msi_table(msi, table):
    """Rows of one table as dicts, read with msiinfo."""
    _, out = run(["msiinfo", "export", msi, table], 30, "msiinfo export %s" % table)
    lines = out.split("\r\n") if "\r\n" in out else out.split("\n")
    names = lines[0].split("\t")
    # Line two holds the column types, line three the table's name and keys.
    return [dict(zip(names, line.split("\t"))) for line in lines[3:] if line]


def msi_property(msi, name):
    for row in msi_table(msi, "Property"):
        if row["Property"] == name:
            return row["Value"]
    return None


class Package(unittest.TestCase):
    """What the built package says about itself; wixl cannot express some of
    it, so these also catch a build that skipped the fix-ups."""

    def test_identity(self):
        msi = ARGS.msi
        self.assertEqual(msi_property(msi, "Manufacturer"), "Nimbra")
        self.assertEqual(msi_property(msi, "ProductName"), "Nimbra")
        self.assertEqual(msi_property(msi, "ProductVersion"), ARGS.version)
        # A changed UpgradeCode would make every newer package install beside
        # the older one instead of replacing it.
        self.assertEqual(msi_property(msi, "UpgradeCode"), UPGRADE_CODE)
        # Per user unless asked: no ALLUSERS in the package.
        self.assertIsNone(msi_property(msi, "ALLUSERS"))

    def test_registry_follows_scope_and_autostart_is_conditional(self):
        rows = msi_table(ARGS.msi, "Registry")
        self.assertTrue(rows)
        for row in rows:
            # -1: HKCU for a per-user install, HKLM for a per-machine one.
            self.assertEqual(row["Root"], "-1", row)
        run_values = [r for r in rows if r["Key"] == RUN_KEY]
        self.assertEqual([(r["Name"], r["Value"]) for r in run_values], [("Nimbra", '"[#NimbraHostExe]"')])
        components = {r["Component"]: r for r in msi_table(ARGS.msi, "Component")}
        self.assertEqual(components[run_values[0]["Component_"]]["Condition"], 'AUTOSTART="1" OR REMOVE="ALL"')

    def test_scope_is_settled_before_related_products_are_sought(self):
        # Windows seeks the older version only in the current scope; Wine
        # seeks everywhere, so only the order shows this.
        sequence = {r["Action"]: int(r["Sequence"]) for r in msi_table(ARGS.msi, "InstallExecuteSequence")}
        self.assertLess(sequence["AppSearch"], sequence["MachineScope"])
        self.assertLess(sequence["MachineScope"], sequence["FindRelatedProducts"])
        self.assertLess(sequence["MachineInstallDir"], sequence["CostFinalize"])
        self.assertLess(sequence["KeepAutostart"], sequence["CostFinalize"])

    def test_start_menu_shortcut(self):
        rows = msi_table(ARGS.msi, "Shortcut")
        self.assertEqual([(r["Directory_"], r["Name"], r["Target"]) for r in rows],
                         [("ProgramMenuFolder", "Nimbra", "[#NimbraHostExe]")])


class Prefix:
    """A fresh Wine prefix whose server runs inside the current display."""

    def __init__(self, path):
        self.path = os.path.realpath(path)
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")

    def create(self):
        self.stop()
        shutil.rmtree(self.path, ignore_errors=True)
        # scripts/wine-run makes the prefix and starts the server with
        # nothing attached: Wine's services keep the stdio of whatever starts
        # it, and would hold the pipes this script reads.
        run([WINE_RUN, "--start"], 400, "setting up the Wine prefix", env=self.env)
        self.appdata = self.unix_path(self.echo("%APPDATA%"))
        self.local_appdata = self.unix_path(self.echo("%LOCALAPPDATA%"))
        self.program_files = self.unix_path(self.echo("%ProgramW6432%"))

    def stop(self):
        if os.path.isdir(self.path):
            run(["wineserver", "-k"], 60, "wineserver -k", env=self.env, check=False)

    def wine(self, args, what, timeout=120, check=True):
        return run(["wine"] + args, timeout, what, env=self.env, check=check)

    def echo(self, text):
        return self.wine(["cmd", "/c", "echo", text], "echo %s" % text)[1].strip()

    def unix_path(self, windows_path):
        return run(["winepath", "-u", windows_path], 60, "winepath", env=self.env)[1].strip()

    def msiexec(self, *args, check=True):
        return self.wine(["msiexec"] + list(args) + ["/qn"], "msiexec %s" % " ".join(args), timeout=180,
                         check=check)

    def reg_value(self, root, key, name):
        """A registry value's data as reg.exe shows it, None when it is absent."""
        status, out = self.wine(["reg", "query", "%s\\%s" % (root, key), "/v", name], "reg query", check=False)
        if status != 0:
            return None
        for line in out.splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) >= 2 and parts[0] == name and parts[1].startswith("REG_"):
                return parts[2] if len(parts) == 3 else ""
        raise Failure("reg query %s\\%s /v %s printed no value:\n%s" % (root, key, name, out))

    def key_exists(self, root, key):
        return self.wine(["reg", "query", "%s\\%s" % (root, key)], "reg query", check=False)[0] == 0

    def installed_versions(self):
        """DisplayVersion of every installed product named Nimbra."""
        versions = []
        for root in ("HKLM", "HKCU"):
            status, out = self.wine(["reg", "query", "%s\\%s" % (root, UNINSTALL_KEY), "/s"], "reg query",
                                    check=False)
            if status != 0:
                continue
            # One block per key: its full name, then "name  REG_type  data"
            # lines indented under it.
            products = []
            for line in out.splitlines():
                if line.startswith("HKEY_"):
                    products.append({})
                elif products and line.strip():
                    parts = line.strip().split(None, 2)
                    if len(parts) == 3:
                        products[-1][parts[0]] = parts[2]
            versions += [p.get("DisplayVersion") for p in products if p.get("DisplayName") == "Nimbra"]
        return sorted(versions)


class Wine(unittest.TestCase):
    prefix = None

    @classmethod
    def setUpClass(cls):
        cls.prefix = Prefix(ARGS.prefix)
        try:
            cls.prefix.create()
        except Exception:
            cls.prefix.stop()
            raise
        p = cls.prefix
        cls.user_dir = os.path.join(p.local_appdata, "Programs", "Nimbra")
        cls.machine_dir = os.path.join(p.program_files, "Nimbra")
        cls.shortcut = os.path.join(p.appdata, "Microsoft", "Windows", "Start Menu", "Programs", "Nimbra.lnk")
        cls.data_dir = os.path.join(p.appdata, "Nimbra")

    @classmethod
    def tearDownClass(cls):
        if cls.prefix:
            cls.prefix.stop()

    def setUp(self):
        self.temp = tempfile.mkdtemp(prefix="nimbra-installer-test-")
        self.installed = []

    def tearDown(self):
        # Whatever a case left installed goes, so the next one starts clean.
        for msi in reversed(self.installed):
            self.prefix.msiexec("/x", msi, check=False)
        shutil.rmtree(self.temp, ignore_errors=True)

    def install(self, msi, *properties):
        self.installed.append(msi)
        self.prefix.msiexec("/i", msi, *properties)

    def uninstall(self, msi):
        self.prefix.msiexec("/x", msi)
        self.installed.remove(msi)

    def wine_path(self, unix_path):
        return run(["winepath", "-w", unix_path], 60, "winepath -w", env=self.prefix.env)[1].strip()

    def wait_for_window(self, state, seconds):
        probe = os.path.join(ARGS.bin_dir, "wait_for_window.exe")
        status, _ = self.prefix.wine([probe, state, str(seconds)], "wait_for_window", timeout=seconds + 60,
                                     check=False)
        return status == 0

    def start_host(self, exe):
        """Starts the installed host and returns once its windows exist."""
        host = subprocess.Popen(["wine", exe], env=self.prefix.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

        def end():
            if host.poll() is None:
                os.killpg(host.pid, signal.SIGKILL)
                host.wait(10)
        self.addCleanup(end)
        if not self.wait_for_window("present", 30):
            raise Failure("the installed nimbra-host's windows did not appear within 30 s (exit status %s)"
                          % host.poll())
        return end

    def assert_nothing_installed(self):
        p = self.prefix
        self.assertFalse(os.path.exists(self.user_dir), self.user_dir)
        self.assertFalse(os.path.exists(self.machine_dir), self.machine_dir)
        self.assertFalse(os.path.exists(self.shortcut), self.shortcut)
        for root in ("HKCU", "HKLM"):
            self.assertIsNone(p.reg_value(root, RUN_KEY, "Nimbra"), root)
            self.assertFalse(p.key_exists(root, r"Software\Nimbra"), root)
        self.assertEqual(p.installed_versions(), [])

    def test_per_user_install_starts_and_uninstall_keeps_the_users_data(self):
        p = self.prefix
        self.install(ARGS.msi)
        exe = os.path.join(self.user_dir, "nimbra-host.exe")
        self.assertTrue(os.path.isfile(exe), exe)
        with open(os.path.join(ARGS.bin_dir, "nimbra-host.exe"), "rb") as built, open(exe, "rb") as installed:
            self.assertTrue(built.read() == installed.read(), "the installed exe differs from the built one")
        self.assertFalse(os.path.exists(self.machine_dir))
        self.assertTrue(os.path.isfile(self.shortcut), self.shortcut)
        with open(self.shortcut, "rb") as f:
            # A shell link keeps its target's path; Wine writes it in the
            # link's string data as UTF-16.
            link = f.read()
        target = self.wine_path(exe)
        self.assertTrue(target.encode("utf-16-le") in link or target.encode() in link,
                        "the shortcut does not point at %s" % target)
        self.assertIsNone(p.reg_value("HKCU", RUN_KEY, "Nimbra"))
        self.assertIsNone(p.reg_value("HKLM", RUN_KEY, "Nimbra"))

        end_host = self.start_host(self.wine_path(exe))
        end_host()
        self.assertTrue(self.wait_for_window("absent", 20), "nimbra-host's windows stayed after it was ended")

        config = os.path.join(self.data_dir, "host.json")
        self.assertTrue(os.path.isfile(config), "the host did not write %s" % config)
        kept = {}
        for name in os.listdir(self.data_dir):
            with open(os.path.join(self.data_dir, name), "rb") as f:
                kept[name] = f.read()

        self.uninstall(ARGS.msi)
        self.assert_nothing_installed()
        found = {}
        for name in os.listdir(self.data_dir):
            with open(os.path.join(self.data_dir, name), "rb") as f:
                found[name] = f.read()
        self.assertEqual(found, kept)

    def test_start_at_sign_in_only_when_asked(self):
        p = self.prefix
        exe = self.wine_path(os.path.join(self.user_dir, "nimbra-host.exe"))
        cases = [
            ("default", [], None),
            ("AUTOSTART=1", ["AUTOSTART=1"], '"%s"' % exe),
            ("AUTOSTART=0", ["AUTOSTART=0"], None),
        ]
        for name, properties, expected in cases:
            with self.subTest(name):
                self.install(ARGS.msi, *properties)
                self.assertEqual(p.reg_value("HKCU", RUN_KEY, "Nimbra"), expected)
                self.assertIsNone(p.reg_value("HKLM", RUN_KEY, "Nimbra"))
                self.uninstall(ARGS.msi)
                self.assert_nothing_installed()

    def test_per_machine_install_into_program_files(self):
        p = self.prefix
        self.install(ARGS.msi, "ALLUSERS=1", "AUTOSTART=1")
        exe = os.path.join(self.machine_dir, "nimbra-host.exe")
        self.assertTrue(os.path.isfile(exe), exe)
        self.assertFalse(os.path.exists(self.user_dir))
        self.assertEqual(p.reg_value("HKLM", RUN_KEY, "Nimbra"), '"%s"' % self.wine_path(exe))
        self.assertIsNone(p.reg_value("HKCU", RUN_KEY, "Nimbra"))
        end_host = self.start_host(self.wine_path(exe))
        end_host()
        # The scope is remembered: no ALLUSERS=1 needed to remove it.
        self.uninstall(ARGS.msi)
        self.assert_nothing_installed()

    def test_newer_package_replaces_the_older(self):
        p = self.prefix
        old = ARGS.msi
        old_version = msi_property(old, "ProductVersion")
        parts = old_version.split(".")
        new_version = ".".join(parts[:2] + [str(int(parts[2]) + 1)])
        new = os.path.join(self.temp, "nimbra-host-next.msi")
        run([BUILD_MSI, new, os.path.join(ARGS.bin_dir, "nimbra-host.exe"), new_version], 120, "build-msi")

        # The newer package is started without the older one's properties:
        # it finds the scope and the sign-in entry on its own.
        cases = [
            ("per user", [], self.user_dir, "HKCU"),
            ("per machine", ["ALLUSERS=1"], self.machine_dir, "HKLM"),
        ]
        for name, scope, folder, root in cases:
            with self.subTest(name):
                self.install(old, "AUTOSTART=1", *scope)
                self.assertEqual(p.installed_versions(), [old_version])
                self.install(new)
                self.assertEqual(p.installed_versions(), [new_version])
                exe = os.path.join(folder, "nimbra-host.exe")
                self.assertTrue(os.path.isfile(exe), exe)
                self.assertEqual(p.reg_value(root, RUN_KEY, "Nimbra"), '"%s"' % self.wine_path(exe))
                self.installed.remove(old)
                # And never the other way round.
                status, _ = p.msiexec("/i", old, *scope, check=False)
                self.assertNotEqual(status, 0, "the older package installed over the newer one")
                self.assertEqual(p.installed_versions(), [new_version])
                # Had the older product stayed registered, its share of the
                # files would keep them here.
                self.uninstall(new)
                self.assert_nothing_installed()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--msi", required=True)
    parser.add_argument("--version")
    parser.add_argument("--bin-dir")
    parser.add_argument("--prefix")
    ARGS, rest = parser.parse_known_args()
    ARGS.msi = os.path.realpath(ARGS.msi)
    if ARGS.bin_dir:
        ARGS.bin_dir = os.path.realpath(ARGS.bin_dir)
    if not os.path.isfile(ARGS.msi):
        sys.exit("error: %s does not exist; the Windows build makes it when wixl is installed" % ARGS.msi)
    # Ended from outside (CTest's time limit, Ctrl+C): the Wine server still
    # goes, or it would outlive the run in its prefix.
    def interrupted(signum, _frame):
        raise KeyboardInterrupt("signal %d" % signum)
    signal.signal(signal.SIGTERM, interrupted)
    try:
        program = unittest.main(argv=[sys.argv[0], "-v"] + rest, exit=False)
    finally:
        if Wine.prefix:
            Wine.prefix.stop()
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
