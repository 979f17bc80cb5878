"""The `bridge` suite of reliability.py: two homes ("A" and "B") and their
bridges against a real nats-server -js on a free loopback port. A stream of
numbered messages goes from A to bob@B while the bridges are killed
(SIGKILL) and restarted and the server is restarted; then it counts sent,
printed, pending, lost and duplicated. Afterwards the hop through both
bridges (send to printed, p50/p99) beside a floor: a bare JetStream publish
with its acknowledgement and a pull of that message, on the same server.
The hop is measured twice: from `wyx send` processes, and from sends made
in one running process (`wyx mcp`, the library's own call), which leaves
the process start out.
"""

import collections
import json
import os
import random
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import bridge_e2e  # noqa: E402  (the NATS server and the raw protocol client)

MSG_RE = re.compile(r'<EVENT type="msg" from="alice@A">m (\d+)</EVENT>')
HOP_RE = re.compile(r'<EVENT type="msg" from="hop@A">h (\d+)</EVENT>')


class Machine:
    def __init__(self, root, host, wyx):
        self.host = host
        self.wyx = wyx
        self.root = Path(root) / host
        self.home = self.root / "home"
        self.home.mkdir(parents=True)
        self.env = dict(os.environ)
        for name in ("VQS_TRACE", "XDG_DATA_HOME", "WYX_SESSION_ID"):
            self.env.pop(name, None)
        self.env.update({"VQS_HOME": str(self.home), "HOME": str(self.root)})
        self.bridge = None
        self.listener = None

    def start_bridge(self, url):
        with open(self.root / "bridge.err", "ab") as err:
            self.bridge = subprocess.Popen(
                [self.wyx, "bridge", "--nats", url, "--host", self.host], env=self.env,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                start_new_session=True)

    def kill_bridge(self):
        if self.bridge is not None and self.bridge.poll() is None:
            self.bridge.kill()
        if self.bridge is not None:
            self.bridge.wait()

    def start_listener(self, agent):
        with open(self.root / "listener.out", "ab") as out, open(self.root / "listener.err", "ab") as err:
            self.listener = subprocess.Popen(
                [self.wyx, "poll", agent, "listen", "--force"], env=self.env,
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
        ready = self.home / "wyxery" / agent / ".idle-ready"
        end = time.monotonic() + 30
        while not ready.exists() and time.monotonic() < end:
            time.sleep(0.02)
        return ready.exists()

    def printed(self):
        return (self.root / "listener.out").read_text(encoding="utf-8", errors="replace")

    def send(self, to, sender, text):
        done = subprocess.run([self.wyx, "send", to, "--from", sender, text], env=self.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        return done.returncode == 0

    def outbox(self):
        path = self.home / "bridge" / "bridge.db"
        if not path.exists():
            return []
        with sqlite3.connect(str(path), timeout=10) as db:
            return [row[0] for row in db.execute("SELECT body FROM outbox")]

    def spool_pending(self, agent):
        path = self.home / "wyxery" / agent / "spool.db"
        if not path.exists():
            return []
        with sqlite3.connect(str(path), timeout=10) as db:
            return [row[0] for row in db.execute("SELECT body FROM messages WHERE delivered = 0")]

    def stop(self):
        self.kill_bridge()
        if self.listener is not None and self.listener.poll() is None:
            self.listener.kill()
            self.listener.wait()


def consumer_pending(port, host):
    """Messages the server still holds for `host`: not yet delivered plus
    delivered but not acknowledged; none when it cannot be asked."""
    try:
        raw = bridge_e2e.RawNats(port)
        info = json.loads(raw.request("$JS.API.CONSUMER.INFO.VQS.vqs-" + host, b""))
        raw.close()
        return info.get("num_pending", 0) + info.get("num_ack_pending", 0)
    except (OSError, AssertionError, ValueError):
        return None


def percentile(values, fraction):
    values = sorted(values)
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(len(values) * fraction))]


def floor_round_trips(port, rounds):
    raw = bridge_e2e.RawNats(port)
    raw.request("$JS.API.STREAM.CREATE.FLOOR",
                json.dumps({"name": "FLOOR", "subjects": ["floor.>"], "storage": "file"}).encode())
    raw.request("$JS.API.CONSUMER.DURABLE.CREATE.FLOOR.f",
                json.dumps({"stream_name": "FLOOR",
                            "config": {"durable_name": "f", "ack_policy": "explicit"}}).encode())
    times = []
    for k in range(rounds):
        t0 = time.perf_counter()
        raw.request("floor.x", b"f %d" % k, {"Nats-Msg-Id": "floor-%d" % k})
        raw.request("$JS.API.CONSUMER.MSG.NEXT.FLOOR.f", b'{"batch":1,"expires":5000000000}')
        raw.publish(raw.last_reply, b"+ACK")
        times.append(time.perf_counter() - t0)
    raw.close()
    return times


def hop_times(a, b, rounds, to="bob@B", sender="hop"):
    """Send to printed, and the part of it after the `wyx send` process
    ended (its commit is behind it then): the bridges' share, less what the
    send process and this loop's own reading overlap."""
    times = []
    after_send = []
    origin = "@A" if "@" in to else ""
    for k in range(rounds):
        t0 = time.perf_counter()
        if not a.send(to, sender, "h %d" % k):
            continue
        t1 = time.perf_counter()
        needle = '<EVENT type="msg" from="%s%s">h %d</EVENT>' % (sender, origin, k)
        end = time.monotonic() + 30
        while needle not in b.printed() and time.monotonic() < end:
            time.sleep(0.0005)
        if needle in b.printed():
            t2 = time.perf_counter()
            times.append(t2 - t0)
            after_send.append(t2 - t1)
    return times, after_send


class McpSender:
    """`wyx mcp --as <sender>` in a home: one process for every send, so a
    send is the library's call (outbox commit included) without a process
    start."""

    def __init__(self, machine, sender):
        self.process = subprocess.Popen(
            [machine.wyx, "mcp", "--as", sender], env=machine.env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
        self.next_id = 0
        self.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": "bridge_suite", "version": "1"}})
        self.notify("notifications/initialized")

    def notify(self, method):
        self.process.stdin.write(json.dumps({"jsonrpc": "2.0", "method": method}).encode() + b"\n")
        self.process.stdin.flush()

    def call(self, method, params):
        self.next_id += 1
        request = {"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}
        self.process.stdin.write(json.dumps(request).encode() + b"\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def send(self, to, text):
        answer = self.call("tools/call", {"name": "send_message",
                                          "arguments": {"to": to, "text": text}})
        result = answer.get("result", {})
        return not result.get("isError", True)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


class PipedListener:
    """A listener whose standard output this process reads as it comes: each
    line with the moment it arrived."""

    def __init__(self, machine, agent):
        # A listener killed before this one left its marker behind: ready is
        # this one's marker.
        self.ready = machine.home / "wyxery" / agent / ".idle-ready"
        self.ready.unlink(missing_ok=True)
        self.process = subprocess.Popen(
            [machine.wyx, "poll", agent, "listen", "--force"], env=machine.env,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.arrived = {}
        self.condition = threading.Condition()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for raw in self.process.stdout:
            at = time.perf_counter()
            with self.condition:
                self.arrived.setdefault(raw.decode("utf-8", "replace").rstrip("\n"), at)
                self.condition.notify_all()

    def wait_ready(self):
        end = time.monotonic() + 30
        while not self.ready.exists() and time.monotonic() < end:
            time.sleep(0.02)
        return self.ready.exists()

    def arrival(self, line, bound_s=30.0):
        with self.condition:
            self.condition.wait_for(lambda: line in self.arrived, timeout=bound_s)
            return self.arrived.get(line)

    def stop(self):
        self.process.kill()
        self.process.wait()


def library_hop_times(a, b, rounds, to, origin):
    """Send to printed with the send made in a running process (the MCP
    server's call into the library): the hop without a process start; and
    the part of it after the call returned."""
    sender = McpSender(a, "lib")
    listener = PipedListener(b, "carol")
    times, after_send = [], []
    try:
        if not listener.wait_ready():
            return times, after_send
        for k in range(rounds):
            t0 = time.perf_counter()
            if not sender.send(to, "l %d" % k):
                continue
            t1 = time.perf_counter()
            at = listener.arrival('<EVENT type="msg" from="lib%s">l %d</EVENT>' % (origin, k))
            if at is not None:
                times.append(at - t0)
                after_send.append(at - t1)
    finally:
        sender.close()
        listener.stop()
    return times, after_send


def library_throughput(a, b, count):
    """Messages per second from one running sender through both bridges to
    the printed line of the last one; None when it did not arrive."""
    sender = McpSender(a, "burst")
    listener = PipedListener(b, "dave")
    try:
        if not listener.wait_ready():
            return None
        t0 = time.perf_counter()
        for k in range(count):
            sender.send("dave@B", "b %d" % k)
        at = listener.arrival('<EVENT type="msg" from="burst@A">b %d</EVENT>' % (count - 1), 120)
        return None if at is None else count / (at - t0)
    finally:
        sender.close()
        listener.stop()


def cpu_seconds(pid):
    """User and system time of a process so far (Linux /proc); None elsewhere."""
    try:
        fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, ValueError, IndexError):
        return None


def idle_shares(processes, window_s):
    """Each process's share of one core over `window_s` seconds of quiet."""
    before = [cpu_seconds(p.pid) for p in processes]
    time.sleep(window_s)
    after = [cpu_seconds(p.pid) for p in processes]
    return [None if x is None or y is None else (y - x) / window_s
            for x, y in zip(before, after)]


def run(args):
    if bridge_e2e.NATS_SERVER is None:
        print("SKIP: nats-server is not installed")
        return True
    wyx = os.path.abspath(args.wyx)
    bridge_e2e.WAIT_BOUND_S = 60.0
    count = 300 if args.quick else 2000
    kills_wanted = 12 if args.quick else 120
    restarts_wanted = 1 if args.quick else 5
    root = tempfile.mkdtemp(prefix="vqs-reliability-bridge-")
    (Path(root) / "nats").mkdir()
    server = bridge_e2e.NatsServer(Path(root) / "nats")
    a = Machine(root, "A", wyx)
    b = Machine(root, "B", wyx)
    ok = False
    try:
        if not b.start_listener("bob"):
            print("listener did not start")
            return False
        a.start_bridge(server.url)
        b.start_bridge(server.url)
        sent = []
        failed_sends = 0
        sending = threading.Event()
        sending.set()

        def sender():
            nonlocal failed_sends
            for n in range(count):
                if a.send("bob@B", "alice", "m %d" % n):
                    sent.append(n)
                else:
                    failed_sends += 1
            sending.clear()

        thread = threading.Thread(target=sender)
        started = time.monotonic()
        thread.start()
        kills = restarts = 0
        rng = random.Random(29)
        restart_every = max(1, kills_wanted // (restarts_wanted + 1))
        # Kills while the stream flows, and on against what is still in
        # flight until there were enough; a server restart now and then.
        while sending.is_set() or kills < kills_wanted or restarts < restarts_wanted:
            time.sleep(rng.uniform(0.05, 0.3))
            if restarts < restarts_wanted and kills >= restart_every * (restarts + 1):
                server.process.process.kill()
                server.process.process.wait()
                time.sleep(rng.uniform(0.1, 1.0))
                server.process.start()
                server.wait_ready_again()
                restarts += 1
                continue
            victim = a if rng.random() < 0.5 else b
            victim.kill_bridge()
            victim.start_bridge(server.url)
            kills += 1
        thread.join()
        stream_s = time.monotonic() - started
        # A bridge killed with messages fetched and unacknowledged gets them
        # again after the consumer's ack wait (15 s): wait well beyond it.
        want = set(sent)
        end = time.monotonic() + 150
        while time.monotonic() < end:
            printed_now = {int(n) for n in MSG_RE.findall(b.printed())}
            if want <= printed_now:
                break
            time.sleep(0.5)
        printed = collections.Counter(int(n) for n in MSG_RE.findall(b.printed()))
        in_outbox = sum(1 for body in a.outbox() if body.startswith("m "))
        in_spool = sum(1 for body in b.spool_pending("bob") if body.startswith("m "))
        at_server = consumer_pending(server.port, "B")
        distinct = {n for n in printed if n in want}
        waiting = in_outbox + in_spool + (at_server or 0)
        lost = max(0, len(want) - len(distinct) - waiting)
        duplicated = sum(c - 1 for c in printed.values() if c > 1)
        print(f"sent (exit 0):     {len(sent)}   (sends that failed: {failed_sends})")
        print(f"bridge kills:      {kills}   server restarts: {restarts}   in {stream_s:.1f} s")
        print(f"printed:           {sum(printed.values())}   distinct {len(distinct)}")
        print(f"pending:           {waiting}   (outbox {in_outbox}, spool {in_spool}, "
              f"server {at_server if at_server is not None else '?'})")
        print(f"lost:              {lost}")
        print(f"duplicated:        {duplicated}")
        ok = lost == 0 and duplicated == 0 and len(distinct) == len(want)

        rounds = 30 if args.quick else 200
        floor = floor_round_trips(server.port, rounds)
        hops, hops_after_send = hop_times(a, b, rounds)
        # The same `wyx send` to bob from B's own home: no bridge, no server.
        local, _ = hop_times(b, b, rounds, to="bob", sender="local")
        lib_hops, lib_after = library_hop_times(a, b, rounds, "carol@B", "@A")
        lib_local, _ = library_hop_times(b, b, rounds, "carol", "")
        for name, values in (("jetstream floor", floor), ("hop A->B printed", hops),
                             ("  after send exit", hops_after_send),
                             ("local send printed", local),
                             ("library hop A->B", lib_hops), ("  after the call", lib_after),
                             ("library local send", lib_local)):
            print(f"{name:18} p50 {percentile(values, 0.5) * 1000:8.3f} ms   p99 "
                  f"{percentile(values, 0.99) * 1000:8.3f} ms   n={len(values)}")
        t0 = time.perf_counter()
        burst = 200 if args.quick else 1000
        for n in range(burst):
            a.send("bob@B", "rate", "r %d" % n)
        needle = '<EVENT type="msg" from="rate@A">r %d</EVENT>' % (burst - 1)
        end = time.monotonic() + 120
        while needle not in b.printed() and time.monotonic() < end:
            time.sleep(0.01)
        rate_s = time.perf_counter() - t0
        print(f"throughput:        {burst} messages sent and printed through both bridges in "
              f"{rate_s:.1f} s ({burst / rate_s:.0f}/s, each send a new wyx process)")
        rate = library_throughput(a, b, burst)
        print("throughput:        " + ("%.0f/s" % rate if rate else "the last one did not arrive") +
              f" with {burst} sends from one running process (wyx mcp)")
        window = 10 if args.quick else 60
        shares = idle_shares([a.bridge, b.listener, server.process.process], window)
        names = ("bridge", "listener", "nats-server")
        print(f"idle over {window} s:   " + ",   ".join(
            "%s %s" % (n, "?" if v is None else "%.2f %% of a core" % (v * 100))
            for n, v in zip(names, shares)))
    finally:
        a.stop()
        b.stop()
        server.process.kill()
        if ok:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print(f"files kept in {root}")
    print("RESULT:", "PASS" if ok else "FAIL")
    return ok
