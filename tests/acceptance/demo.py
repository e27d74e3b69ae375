#!/usr/bin/python3
"""The main job of scripts/run.

  demo.py --bin-dir DIR             on the user's desktop: relay + host, then
                                    wait for Ctrl+C
  demo.py --bin-dir DIR --headless  on a private desktop (scripts/with-desktop):
                                    pair, send one text into a text window and
                                    show that it arrived
  demo.py --bin-dir DIR --headless --windows-bin-dir WDIR --prefix PREFIX
                                    the same with nimbra-host.exe under Wine,
                                    in the Wine prefix PREFIX made afresh

A relay named by NIMBRA_RELAY is used instead of a loopback one.
"""
import argparse
import os
import signal
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nimbra_desktop as nd  # noqa: E402
import nimbra_wine as nw  # noqa: E402

TEXT = "Hello from the other device \u2713"
# The Windows road ends with everything stopped by now, whatever hangs.
WINDOWS_LIMIT_S = 240


def fail(message):
    print("error: " + message, file=sys.stderr)
    return 1


def relay_for(bin_dir, cleanups):
    """The relay URL to use, starting a loopback relay unless NIMBRA_RELAY names one."""
    url = os.environ.get("NIMBRA_RELAY")
    if url:
        why = nd.relay_unreachable(url)
        if why:
            raise nd.Failure("the relay %s is not answering (%s); start it (nimbra-relay --listen ADDR:PORT) "
                             "or unset NIMBRA_RELAY to use a local one" % (url, why))
        return url
    relay = nd.Relay(nd.require(os.path.join(bin_dir, "nimbra-relay"), "nimbra-relay"))
    cleanups.append(relay.stop)
    return relay.url


def page_address(relay_url):
    """The page the relay serves beside its WebSocket: same host, http(s)."""
    parts = urllib.parse.urlsplit(relay_url)
    scheme = "https" if parts.scheme == "wss" else "http"
    return urllib.parse.urlunsplit((scheme, parts.netloc, "/", "", ""))


def interactive(bin_dir, cleanups):
    send = nd.require(os.path.join(bin_dir, "nimbra-send"), "nimbra-send")
    url = relay_for(bin_dir, cleanups)
    code = nd.new_code(send)
    env_note = "" if "NIMBRA_RELAY" in os.environ else " (relay %s)" % url
    # The user's own data folder: the pairing and settings are theirs to keep.
    host = nd.Host(nd.require(os.path.join(bin_dir, "nimbra-host"), "nimbra-host"), url, users_own_data=True)
    cleanups.append(host.remove_data)
    cleanups.append(host.stop)
    time.sleep(1)
    if not host.alive():
        raise nd.Failure("nimbra-host exited at once: %s" % host.stderr())
    print("nimbra-host is running in the tray%s, logging to %s; Ctrl+C stops it." % (env_note, host.log_path))
    print("1. In the tray menu choose \"%s\" and type %s" % (nd.PAIR_ITEM, code))
    print("2. From another terminal: %s --code %s --relay %s \"some text\"" % (send, code, url))
    print("   or in a browser: %s (it shows a code of its own: type that one in step 1)" % page_address(url))
    try:
        host.proc.wait()
        return 0 if host.proc.returncode == 0 else fail("nimbra-host exited with %s" % host.proc.returncode)
    except KeyboardInterrupt:
        return 0


def headless(bin_dir, cleanups, shot, menu_shot):
    send = nd.require(os.path.join(bin_dir, "nimbra-send"), "nimbra-send")
    fixture = nd.require(os.path.join(bin_dir, "paste_gtk_fixture"), "the GTK text window (paste_gtk_fixture)")
    host_bin = nd.require(os.path.join(bin_dir, "nimbra-host"), "nimbra-host")
    bus = nd.session_bus()
    # The picture should show what a user sees: the icon in a real panel.
    panel = nd.Panel(bus)
    cleanups.append(panel.stop)
    url = relay_for(bin_dir, cleanups)
    print("relay      %s" % url)

    host = nd.Host(host_bin, url)
    cleanups.append(host.remove_data)
    cleanups.append(host.stop)
    try:
        return headless_road(bin_dir, bus, panel, url, host, send, fixture, cleanups, shot, menu_shot)
    except nd.Failure:
        # What the host saw is the first clue to what went wrong.
        print("host.log (last lines):", file=sys.stderr)
        for entry in host.log_lines()[-8:]:
            print("  " + entry, file=sys.stderr)
        if host.stderr():
            print("host stderr: " + host.stderr(), file=sys.stderr)
        raise


def headless_road(bin_dir, bus, panel, url, host, send, fixture, cleanups, shot, menu_shot):
    tray = nd.wait_tray(bus, panel, host)
    print("tray       %s" % tray.status_line())

    window = nd.TextWindow(fixture)
    cleanups.append(window.stop)

    code = nd.new_code(send)
    print("pairing    \"%s\" in the tray menu, typing %s into the dialog" % (nd.PAIR_ITEM, code))
    mark = nd.pair_through_menu(tray, host, code)
    mark = host.wait_log("joined", 20, after=mark)
    tray.click("Paste at cursor")
    tray.wait_line(lambda line: line.endswith(nd.MIDDOT + "paste on"), 10, "pasting to be on")

    window.focus()
    print("sending    %r with nimbra-send" % TEXT)
    sender = nd.Sender(send, url, code, TEXT)
    cleanups.append(sender.stop)
    mark = host.wait_log("channel up", 30, after=mark)
    host.wait_log("text open ok chars %d" % len(TEXT), 30, after=mark)
    window.wait_content(TEXT, 15, "the text to be pasted")
    sender.finish()
    line = tray.wait_line(lambda line: line.endswith(nd.MIDDOT + "pasted" + nd.MIDDOT + "paste on"), 10,
                          "the tray to show the paste")

    print()
    print("text window: %s" % window.content())
    print("tray line:   %s" % line)
    print("code line:   %s" % tray.code_line())
    print("tooltip:     %s" % tray.tooltip())
    print("host.log (last lines):")
    for entry in host.log_lines()[-8:]:
        print("  " + entry)
    if shot:
        nd.screenshot(shot)
        print("screenshot: %s" % shot)
    if menu_shot:
        panel.open_menu()
        panel.wait_menu(5)
        nd.screenshot(menu_shot)
        panel.close_menu()
        print("screenshot: %s (the menu as the panel shows it)" % menu_shot)
    return 0


def headless_windows(bin_dir, windows_bin_dir, prefix_dir, cleanups, shot):
    send = nd.require(os.path.join(bin_dir, "nimbra-send"), "nimbra-send")
    windows = lambda name: nd.require(os.path.join(windows_bin_dir, name), name)  # noqa: E731
    host_exe = windows("nimbra-host.exe")
    driver = windows("host_driver.exe")
    fixture = windows("paste_edit_fixture.exe")

    prefix = nw.WinePrefix(prefix_dir)
    nd.arm_watchdog(WINDOWS_LIMIT_S, "the Windows road").also(prefix.stop)
    cleanups.append(nd.disarm_watchdog)
    cleanups.append(prefix.stop)
    print("wine       a fresh prefix in %s" % prefix.path)
    prefix.reset()
    prefix.start()
    url = relay_for(bin_dir, cleanups)
    print("relay      %s" % url)

    host = nw.WindowsHost(prefix, host_exe, url)
    cleanups.append(host.remove_data)
    cleanups.append(host.stop)
    try:
        driver = nw.Driver(prefix, driver)
        driver.wait_tray()
        print("tray       nimbra-host.exe is in Wine's tray")
        window = nw.EditWindow(prefix, fixture)
        cleanups.append(window.stop)

        code = nd.new_code(send)
        print("pairing    \"%s\" in the tray menu, typing %s into the dialog" % (nd.PAIR_ITEM, code))
        mark = nw.pair(driver, host, code)
        mark = host.wait_log("joined", 20, after=mark)
        driver.choose(nw.PASTE_ITEM)
        nd.pump(lambda: host.config().get("paste_mode") is True, 10, "pasting to be on in host.json")

        window.focus()
        print("sending    %r with nimbra-send" % TEXT)
        sender = nd.Sender(send, url, code, TEXT)
        cleanups.append(sender.stop)
        mark = host.wait_log("channel up", 30, after=mark)
        host.wait_log("text open ok chars %d" % len(TEXT), 30, after=mark)
        window.wait_content(TEXT, 15, "the text to be pasted")
        sender.finish()

        print()
        print("text window: %s" % window.content())
        print("host.log (last lines):")
        for entry in host.log_lines()[-8:]:
            print("  " + entry)
        if shot:
            show_wine_tray_beside(window)
            # The two windows and a margin; the rest of the screen is empty.
            nd.screenshot(shot, crop=(760, 360))
            print("screenshot: %s" % shot)
        return 0
    except nd.Failure:
        print("host.log (last lines):", file=sys.stderr)
        for entry in host.log_lines()[-8:]:
            print("  " + entry, file=sys.stderr)
        if host.stderr():
            print("host stderr: " + host.stderr(), file=sys.stderr)
        raise


def show_wine_tray_beside(window):
    """Moves Wine's own tray window (an X window; no window manager places
    it) next to the text window, so one picture holds both."""
    for tray in nd.find_windows(["--name", "^Wine System Tray$"], 10, "Wine's tray window"):
        nd.run_bounded(["xdotool", "windowmove", tray, "540", "24"], 10, "moving Wine's tray window",
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    nd.settle(0.5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--headless", action="store_true")
    parser.add_argument("--screenshot")
    parser.add_argument("--menu-screenshot")
    parser.add_argument("--windows-bin-dir", help="play the road with nimbra-host.exe from here, under Wine")
    parser.add_argument("--prefix", help="the Wine prefix folder for --windows-bin-dir, made afresh")
    args = parser.parse_args()
    if args.windows_bin_dir and not (args.headless and args.prefix):
        parser.error("--windows-bin-dir goes with --headless and --prefix")
    # Ctrl+C and a terminating parent both end in the same clean-up, even
    # when a shell started us in the background with SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    # The instructions must show at once, also through a pipe.
    sys.stdout.reconfigure(line_buffering=True)
    cleanups = []
    try:
        if args.windows_bin_dir:
            status = headless_windows(args.bin_dir, args.windows_bin_dir, args.prefix, cleanups, args.screenshot)
            if status == 0:
                print("the text arrived")
            return status
        if args.headless:
            status = headless(args.bin_dir, cleanups, args.screenshot, args.menu_screenshot)
            if status == 0:
                print("the text arrived")
            return status
        return interactive(args.bin_dir, cleanups)
    except nd.Failure as err:
        return fail(str(err))
    except KeyboardInterrupt:
        return 130
    finally:
        for fn in reversed(cleanups):
            try:
                fn()
            except Exception as err:  # clean-up must reach every process
                print("warning: clean-up: %s" % err, file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
