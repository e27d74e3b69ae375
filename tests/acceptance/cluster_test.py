#!/usr/bin/python3
"""A host and its peer on two relays that share rooms through Redis, behind
HAProxy doing plain round robin, as relay/README.md deploys them.

Run through scripts/with-desktop. A real redis-server and haproxy on free
loopback ports, two nimbra-relay processes with --redis and --trusted-proxy,
nimbra-host (paired by its stored code, its tray item registered with a
watcher of the test's own) and nimbra-send, both given the balancer's
address. The host and the peer land on different relays and a text crosses;
then the host's relay is killed with SIGKILL, the host reconnects through
the balancer to the relay that is left, pairs again and the next text
arrives.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nimbra_desktop as nd  # noqa: E402

ARGS = None
TEST_LIMIT_S = 100
CODE = "K7Q2M9XD"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, what, timeout=10):
    def up():
        if proc.poll() is not None:
            raise nd.Failure("%s exited with %s" % (what, proc.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            return False
    nd.pump(up, timeout, "%s to accept connections on port %d" % (what, port))


class Redis:
    def __init__(self, workdir):
        self.port = free_port()
        self.proc = nd.spawn([nd.require(shutil.which("redis-server"), "redis-server"), "--port", str(self.port),
                              "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", workdir],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc, "redis-server")
        self.url = "redis://127.0.0.1:%d" % self.port

    def stop(self):
        nd.end_process(self.proc, "redis-server")


class Balancer:
    """HAProxy in front of the relays: round robin, no stickiness, checks on
    /healthz so a dead relay leaves the rotation, and X-Forwarded-For."""

    def __init__(self, workdir, relays):
        self.port = free_port()
        servers = "\n".join("  server r%d %s check inter 300ms fall 1 rise 2" % (i, r.address)
                            for i, r in enumerate(relays))
        config = os.path.join(workdir, "haproxy.cfg")
        with open(config, "w") as f:
            f.write("""global
  maxconn 1000
defaults
  mode http
  timeout connect 2s
  timeout client 60s
  timeout server 60s
  timeout tunnel 1h
  option forwardfor
  retries 3
  option redispatch
frontend nimbra
  bind 127.0.0.1:%d
  default_backend relays
backend relays
  balance roundrobin
  option httpchk GET /healthz
%s
""" % (self.port, servers))
        self.proc = nd.spawn([nd.require(shutil.which("haproxy"), "haproxy"), "-db", "-f", config],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc, "haproxy")
        self.url = "ws://127.0.0.1:%d/ws" % self.port

    def stop(self):
        nd.end_process(self.proc, "haproxy")


class AcrossRelays(unittest.TestCase):
    def setUp(self):
        nd.arm_watchdog(TEST_LIMIT_S, self.id())
        self.addCleanup(nd.disarm_watchdog)
        self.cleanups = []
        self.work = tempfile.mkdtemp(prefix="nimbra-cluster-")
        self.cleanups.append(lambda: shutil.rmtree(self.work, ignore_errors=True))
        self.host = None

    def tearDown(self):
        if self.host and self.failed():
            sys.stderr.write("--- host.log ---\n%s\n--- host stderr ---\n%s\n"
                             % ("\n".join(self.host.log_lines()), self.host.stderr()))
        for relay in getattr(self, "relays", []):
            if self.failed():
                sys.stderr.write("--- relay %s ---\n%s\n" % (relay.address, "\n".join(relay.lines)))
        for fn in reversed(self.cleanups):
            fn()

    def failed(self):
        result = getattr(getattr(self, "_outcome", None), "result", None)
        return result is not None and any(t is self for t, _ in result.failures + result.errors)

    def send(self, text, url):
        start = len(self.host.messages())
        sent = nd.run_bounded([self.send_bin, "--code", CODE, "--relay", url, "--timeout", "30", text], 45,
                              "nimbra-send to pair and send", stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.assertEqual(sent.returncode, 0, sent.stderr.decode(errors="replace"))
        up = self.host.wait_log("channel up", 20, after=start)
        self.host.wait_log("text open ok chars %d" % len(text), 20, after=up)

    def test_a_text_crosses_relays_and_the_host_survives_its_relay(self):
        bin_path = lambda name: nd.require(os.path.join(ARGS.bin_dir, name), name)
        self.send_bin = bin_path("nimbra-send")
        redis = Redis(self.work)
        self.cleanups.append(redis.stop)
        self.relays = []
        for _ in range(2):
            relay = nd.Relay(bin_path("nimbra-relay"), args=["--redis", redis.url, "--trusted-proxy", "127.0.0.1"])
            self.cleanups.append(relay.stop)
            self.relays.append(relay)
        balancer = Balancer(self.work, self.relays)
        self.cleanups.append(balancer.stop)

        bus = nd.session_bus()
        watcher = nd.Watcher(bus)
        self.cleanups.append(watcher.close)
        # Paired by its stored code, the host joins that room at start.
        self.host = nd.Host(bin_path("nimbra-host"), balancer.url,
                            config={"code": CODE, "did": "q3Jm0dXz8bY1fW2eK4sT7g", "label": "cluster host",
                                    "paste_mode": False, "method": ""})
        self.cleanups.append(self.host.remove_data)
        self.cleanups.append(self.host.stop)
        nd.wait_tray(bus, watcher, self.host)
        self.host.wait_log("joined", 20)

        home = [r for r in self.relays if r.joins()]
        self.assertEqual(len(home), 1, "the host's join should be on exactly one relay")
        host_relay = home[0]
        other = next(r for r in self.relays if r is not host_relay)
        # The balancer named the client: the relay counted 127.0.0.1 from
        # X-Forwarded-For, not the balancer's own connection.
        self.assertIn("addr=127.0.0.1", host_relay.joins()[0])

        # Round robin sends the peer to the other relay; the pairing and the
        # text cross between them through Redis.
        self.send("across relays \u2713", balancer.url)
        self.assertTrue(other.joins(), "the peer should have joined the other relay")

        # The host's relay dies without a word. The host reconnects through
        # the balancer, which only has the other relay left.
        joined_before = self.host.messages().count("joined")
        host_relay.proc.kill()
        host_relay.proc.wait(5)
        nd.pump(lambda: self.host.messages().count("joined") > joined_before, 40,
                "the host to join again through the balancer")
        self.assertEqual(len(other.joins()), 2, "the host should have joined the relay that is left")
        self.send("after the relay died", balancer.url)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
