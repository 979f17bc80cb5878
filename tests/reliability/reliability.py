#!/usr/bin/env python3
"""Reliability suites for the wyx listener: load, crash and faults.

Each suite runs real `wyx` processes against a private home on 127.0.0.1,
is bounded in time, and prints its counts: sent (sends that exited 0),
printed, pending, lost, duplicated, and per-sender order.

  tests/reliability/reliability.py load   --wyx build/linux/src/cli/wyx [--quick]
  tests/reliability/reliability.py crash  --wyx build/linux/src/cli/wyx [--quick]
  tests/reliability/reliability.py faults --wyx build/linux/src/cli/wyx [--quick]
  tests/reliability/reliability.py hop    --wyx build/linux/src/cli/wyx [--quick]
  tests/reliability/reliability.py accounting --wyx build/linux/src/cli/wyx [--quick]
  tests/reliability/reliability.py bridge --wyx build/linux/src/cli/wyx [--quick]
      (two homes, two bridges, a real nats-server: see bridge_suite.py)

Exit status 0 when the suite's promises held (no message lost among sends
that exited 0; faults: the listener kept serving or stopped with its
documented status, never crashed, spun or hung), 1 otherwise. POSIX only.
"""

import argparse
import collections
import os
import re
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time

MSG_RE = re.compile(r'<EVENT type="msg" from="([^"]*)">m (\S+) (\d+)</EVENT>')
ALARM_RE = re.compile(r'<EVENT type="alarm"[^>]*>alarm (\d+)</EVENT>')
SPOOL_ALARM_RE = re.compile(r"^TIMED PULSE \(target=[^)]*\): alarm (\d+)$")


class Home:
    def __init__(self, wyx):
        self.wyx = os.path.abspath(wyx)
        self.root = tempfile.mkdtemp(prefix="vqs-reliability-")
        self.env = dict(os.environ)
        self.env.update({"VQS_HOME": self.root, "HOME": self.root})
        self.env.pop("VQS_TRACE", None)
        self.outputs = []
        self.out_dir = self.root  # where the listeners' standard output and error go

    def perch(self, lid):
        return os.path.join(self.root, "wyxery", lid)

    def run(self, *args, timeout=60):
        try:
            return subprocess.run([self.wyx, *args], env=self.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            return None

    def start_listener(self, lid, *extra):
        n = len(self.outputs)
        out = os.path.join(self.out_dir, f"listener-{n}.out")
        err = os.path.join(self.out_dir, f"listener-{n}.err")
        self.outputs.append((out, err))
        with open(out, "wb") as o, open(err, "wb") as e:
            proc = subprocess.Popen([self.wyx, "poll", lid, "listen", "--force", *extra],
                                    env=self.env, stdout=o, stderr=e, stdin=subprocess.DEVNULL)
        return proc

    def wait_serving(self, lid, proc, bound=20):
        ready = os.path.join(self.perch(lid), "ready")
        idle = os.path.join(self.perch(lid), ".idle-ready")
        end = time.monotonic() + bound
        while time.monotonic() < end:
            if proc.poll() is not None:
                return False
            # The files may be a killed predecessor's; the registry row names
            # this process only once its endpoint is up, after it took over
            # its signals.
            if os.path.exists(ready) and os.path.exists(idle) and \
                    self.registered_pid(lid) == proc.pid:
                return True
            time.sleep(0.01)
        return False

    def registered(self, lid, column):
        """The registry row's `column` ("address", "pid") for `lid`, or None."""
        try:
            db = sqlite3.connect(os.path.join(self.root, "wyxery", ".registry"), timeout=5)
            row = db.execute("SELECT %s FROM agents WHERE id = ?" % column, (lid,)).fetchone()
            db.close()
            return row[0] if row else None
        except sqlite3.Error:
            return None

    def registered_pid(self, lid):
        return self.registered(lid, "pid")

    def address(self, lid):
        return self.registered(lid, "address")

    def printed_text(self):
        text = ""
        for out, _ in self.outputs:
            with open(out, "r", encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    def pending(self, lid):
        path = os.path.join(self.perch(lid), "spool.db")
        if not os.path.exists(path):
            return [], "missing"
        db = sqlite3.connect(path, timeout=10)
        rows = db.execute("SELECT from_id, body FROM messages WHERE delivered = 0").fetchall()
        check = db.execute("PRAGMA integrity_check").fetchone()[0]
        db.close()
        return rows, check

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


def stop_listener(home, lid, proc, bound=30):
    if proc.poll() is None:
        home.run("stop", lid)
        try:
            proc.wait(bound)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            return None
    return proc.returncode


class Load:
    """Senders, an idle flipper and an alarm planter against one listener."""

    def __init__(self, home, lid, senders, per_sender):
        self.home, self.lid = home, lid
        self.senders, self.per_sender = senders, per_sender
        self.sent = collections.defaultdict(list)  # sender -> seqs that exited 0
        self.failed_sends = 0
        self.planted = []
        self.stop = threading.Event()
        self.lock = threading.Lock()

    def sender(self, k):
        name = f"s{k}"
        for seq in range(self.per_sender):
            status = self.home.run("send", self.lid, "m", name, str(seq), "--from", name)
            with self.lock:
                if status == 0:
                    self.sent[name].append(seq)
                else:
                    self.failed_sends += 1

    def flipper(self):
        idle = os.path.join(self.home.perch(self.lid), ".idle-ready")
        busy = False
        while not self.stop.wait(0.15):
            busy = not busy
            try:
                if busy:
                    os.remove(idle)
                else:
                    open(idle, "wb").close()
            except OSError:
                pass

    def planter(self):
        n = 0
        while not self.stop.wait(0.5):
            if self.home.run("pulse", self.lid, "+1s", f"alarm {n}") == 0:
                self.planted.append(n)
            n += 1

    def run(self, disturb=None):
        threads = [threading.Thread(target=self.sender, args=(k,)) for k in range(self.senders)]
        helpers = [threading.Thread(target=self.flipper), threading.Thread(target=self.planter)]
        if disturb:
            helpers.append(threading.Thread(target=disturb, args=(self.stop,)))
        for t in threads + helpers:
            t.start()
        for t in threads:
            t.join()
        time.sleep(1.5)  # the last alarm falls due
        self.stop.set()
        for t in helpers:
            t.join()


def settle(home, lid, proc_ref):
    """Lets the agent take everything: idle, then an orderly stop."""
    proc = proc_ref[0]
    if proc.poll() is not None:
        proc = home.start_listener(lid)
        home.wait_serving(lid, proc)
    open(os.path.join(home.perch(lid), ".idle-ready"), "wb").close()
    end = time.monotonic() + 30
    while time.monotonic() < end:
        rows, _ = home.pending(lid)
        if not rows:
            break
        open(os.path.join(home.perch(lid), ".idle-ready"), "wb").close()
        time.sleep(0.2)
    status = stop_listener(home, lid, proc)
    return status


def report(home, lid, load, extra_lines=()):
    printed = collections.Counter()
    order_breaks = collections.Counter()
    last = {}
    text = home.printed_text()
    for sender, name, seq in MSG_RE.findall(text):
        seq = int(seq)
        printed[(name, seq)] += 1
        if seq < last.get(name, -1):
            order_breaks[name] += 1
        last[name] = max(seq, last.get(name, -1))
    rows, integrity = home.pending(lid)
    pending = collections.Counter()
    alarms_pending = set()
    for from_id, body in rows:
        m = re.match(r"^m (\S+) (\d+)$", body)
        if m:
            pending[(m.group(1), int(m.group(2)))] += 1
        a = SPOOL_ALARM_RE.match(body)
        if a:
            alarms_pending.add(int(a.group(1)))
    sent = {(name, seq) for name, seqs in load.sent.items() for seq in seqs}
    seen = printed + pending
    lost = sorted(k for k in sent if seen[k] == 0)
    duplicated = sum(c - 1 for c in seen.values() if c > 1)
    alarms_printed = {int(n) for n in ALARM_RE.findall(text)}
    try:
        with open(os.path.join(home.root, "pulses", f"{lid}.json"), encoding="utf-8") as f:
            alarms_waiting = {int(n) for n in re.findall(r'"alarm (\d+)"', f.read())}
    except OSError:
        alarms_waiting = set()
    alarms_missing = [n for n in load.planted
                      if n not in alarms_printed and n not in alarms_pending and n not in alarms_waiting]
    print(f"sent (exit 0):     {len(sent)}   (sends that failed: {load.failed_sends})")
    print(f"printed:           {sum(c for k, c in printed.items() if k in sent)}")
    print(f"pending:           {sum(c for k, c in pending.items() if k in sent)}")
    print(f"lost:              {len(lost)}" + (f"  e.g. {lost[:5]}" if lost else ""))
    print(f"duplicated:        {duplicated}")
    print("per-sender order:  " + ", ".join(
        f"{name} {'in order' if order_breaks[name] == 0 else str(order_breaks[name]) + ' out of order'}"
        for name in sorted(load.sent)))
    print(f"alarms planted:    {len(load.planted)}   printed, pending or still in the pulse file: "
          f"{len(load.planted) - len(alarms_missing)}")
    print(f"spool integrity:   {integrity}")
    for line in extra_lines:
        print(line)
    return not lost and not alarms_missing and integrity in ("ok", "missing")


def conclude(home, ok):
    """Prints the verdict; a failed run keeps its files for a look."""
    print("RESULT:", "PASS" if ok else "FAIL")
    if ok:
        home.cleanup()
    else:
        print(f"files kept in {home.root}")
    return ok


def suite_load(args):
    home = Home(args.wyx)
    lid = "rel-load"
    senders, per = (3, 40) if args.quick else (args.senders, args.messages)
    proc = home.start_listener(lid)
    if not home.wait_serving(lid, proc):
        print("listener did not start")
        return False
    t0 = time.monotonic()
    load = Load(home, lid, senders, per)
    load.run()
    elapsed = time.monotonic() - t0
    status = settle(home, lid, [proc])
    ok = report(home, lid, load, [f"listener exit:     {status}", f"send phase:        {elapsed:.1f} s"])
    ok = ok and status == 0
    return conclude(home, ok)


def suite_crash(args):
    home = Home(args.wyx)
    lid = "rel-crash"
    senders, per = (3, 40) if args.quick else (args.senders, args.messages)
    period = 0.5 if args.quick else 0.4
    proc_ref = [home.start_listener(lid)]
    if not home.wait_serving(lid, proc_ref[0]):
        print("listener did not start")
        return False
    counts = collections.Counter()
    bad_exits = []

    def disturb(stop):
        n = 0
        while not stop.wait(period):
            proc = proc_ref[0]
            kill = n % 2 == 0
            n += 1
            if kill:
                proc.send_signal(signal.SIGKILL)
                proc.wait()
                counts["SIGKILL"] += 1
            else:
                proc.send_signal(signal.SIGTERM)
                try:
                    status = proc.wait(30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    status = proc.wait()
                    bad_exits.append("hung after SIGTERM")
                if status != 0:
                    bad_exits.append(f"SIGTERM exit {status}")
                counts["SIGTERM"] += 1
            proc_ref[0] = home.start_listener(lid)
            home.wait_serving(lid, proc_ref[0])

    load = Load(home, lid, senders, per)
    t0 = time.monotonic()
    load.run(disturb)
    elapsed = time.monotonic() - t0
    status = settle(home, lid, proc_ref)
    ok = report(home, lid, load, [
        f"restarts:          {counts['SIGKILL']} after SIGKILL, {counts['SIGTERM']} after SIGTERM",
        f"bad exits:         {bad_exits or 'none'}",
        f"send phase:        {elapsed:.1f} s"])
    ok = ok and not bad_exits and status == 0
    return conclude(home, ok)


# ------------------------------------------------------------------ faults

def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return None


def frame(text):
    data = text.encode()
    return struct.pack(">I", len(data)) + data


def connect(address):
    host, port = address.rsplit(":", 1)
    return socket.create_connection((host, int(port)), timeout=10)


def wait_for_text(home, needle, bound):
    end = time.monotonic() + bound
    while time.monotonic() < end:
        if needle in home.printed_text():
            return time.monotonic()
        time.sleep(0.001)
    return None


def fault_silent_crowd(home, lid, proc, quick):
    address = home.address(lid)
    crowd = [connect(address) for _ in range(50)]
    time.sleep(0.2)  # the crowd is accepted and waiting on its deadlines
    due = int(time.time()) + 2
    home.run("pulse", lid, str(due), "alarm crowd")
    # Another sender's frame, written by hand to time the hop itself (no
    # process start): until the acknowledgement byte, and until the line.
    t0 = time.monotonic()
    c = connect(address)
    c.sendall(frame("__REPLY_TO__:crowd\nm crowd 1\n"))
    c.settimeout(10)
    acked = c.recv(1) == b"\x06"
    sent = time.monotonic()
    c.close()
    printed = wait_for_text(home, "m crowd 1</EVENT>", 10)
    fired = wait_for_text(home, ">alarm crowd</EVENT>", 10)
    fired_wall = time.time() if fired else None
    for c in crowd:
        c.close()
    hop = (f"acknowledged after {(sent - t0) * 1000:.1f} ms, line seen after {(printed - t0) * 1000:.1f} ms"
           if printed and acked else "never")
    late = f"{fired_wall - due:.2f} s after its due second" if fired else "never"
    ok = printed is not None and fired is not None and fired_wall - due < 1.5
    return ok, f"message printed {hop}; alarm printed {late}"


def fault_thousand(home, lid, proc, quick):
    address = home.address(lid)
    n = 200 if quick else 1000
    conns = []
    for k in range(n):
        try:
            c = connect(address)
            c.sendall(frame(f"m thousand {k}\n"))
            conns.append((k, c))
        except OSError:
            pass
    acked = []
    for k, c in conns:
        c.settimeout(15)
        try:
            if c.recv(1) == b"\x06":
                acked.append(k)
        except OSError:
            pass
        c.close()
    time.sleep(0.5)
    text = home.printed_text()
    rows, _ = home.pending(lid)
    have = set(int(x) for x in re.findall(r"m thousand (\d+)</EVENT>", text))
    have |= {int(b.split()[2]) for _, b in rows if b.startswith("m thousand ")}
    missing = [k for k in acked if k not in have]
    ok = not missing
    return ok, f"{len(conns)} connected, {len(acked)} acknowledged, {len(missing)} acknowledged but missing"


def fault_spool_locked(home, lid, proc, quick):
    os.remove(os.path.join(home.perch(lid), ".idle-ready"))
    path = os.path.join(home.perch(lid), "spool.db")
    db = sqlite3.connect(path, timeout=10, isolation_level=None)
    db.execute("BEGIN EXCLUSIVE")
    status = home.run("send", lid, "m", "locked", "1", "--from", "locked", timeout=60)
    time.sleep(6)
    db.execute("ROLLBACK")
    db.close()
    open(os.path.join(home.perch(lid), ".idle-ready"), "wb").close()
    seen = wait_for_text(home, "m locked 1</EVENT>", 15)
    rows, _ = home.pending(lid)
    kept = seen is not None or any(b == "m locked 1" for _, b in rows)
    return status == 0 and kept, f"send exit {status}; message {'printed or pending' if kept else 'LOST'}"


def replace_with(path, how):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)
    if how == "garbage":
        with open(path, "wb") as f:
            f.write(os.urandom(4096))
    elif how == "directory":
        os.mkdir(path)
    elif how == "100MB":
        with open(path, "wb") as f:
            f.truncate(100 * 1024 * 1024)


def file_fault(target, how):
    def run(home, lid, proc, quick):
        if target == "spool":
            path = os.path.join(home.perch(lid), "spool.db")
        elif target == "pulse":
            path = os.path.join(home.root, "pulses", f"{lid}.json")
        replace_with(path, how)
        status = home.run("send", lid, "m", "after", "1", "--from", "after")
        seen = wait_for_text(home, "m after 1</EVENT>", 5)
        return status == 0, f"send exit {status}; {'printed' if seen else 'not printed (queued or refused)'}"
    return run


def fault_perch_deleted(home, lid, proc, quick):
    shutil.rmtree(home.perch(lid))
    try:
        status = proc.wait(20)
    except subprocess.TimeoutExpired:
        return False, "still running 20 s after its perch was deleted"
    return status == 0, f"stopped with status {status}"


def fault_read_only_home(home, lid, proc, quick):
    modes = []
    for dirpath, dirnames, filenames in os.walk(home.root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            if os.path.isdir(p):
                modes.append((p, os.stat(p).st_mode))
    modes.append((home.root, os.stat(home.root).st_mode))
    for p, mode in modes:
        os.chmod(p, mode & ~0o222)
    try:
        status = home.run("send", lid, "m", "readonly", "1", "--from", "ro")
        seen = wait_for_text(home, "m readonly 1</EVENT>", 5)
    finally:
        for p, mode in modes:
            os.chmod(p, mode)
    return True, f"send exit {status}; {'printed' if seen else 'not printed'}"


FAULTS = [
    ("50 silent connections", fault_silent_crowd),
    ("1,000 connections at once", fault_thousand),
    ("spool locked past the busy timeout", fault_spool_locked),
    ("spool replaced by garbage", file_fault("spool", "garbage")),
    ("pulse file replaced by garbage", file_fault("pulse", "garbage")),
    ("pulse file replaced by a directory", file_fault("pulse", "directory")),
    ("pulse file replaced by a 100 MB file", file_fault("pulse", "100MB")),
    ("home made read-only", fault_read_only_home),
    ("perch deleted", fault_perch_deleted),
]


def suite_faults(args):
    all_ok = True
    if os.geteuid() == 0:
        print("(running as root: the read-only home does not stop root's writes)")
    for name, fault in FAULTS:
        home = Home(args.wyx)
        lid = "rel-faults"
        proc = home.start_listener(lid)
        if not home.wait_serving(lid, proc):
            print(f"{name}: listener did not start")
            all_ok = False
            continue
        cpu0, t0 = cpu_seconds(proc.pid), time.monotonic()
        ok, detail = fault(home, lid, proc, args.quick)
        cpu1, t1 = cpu_seconds(proc.pid), time.monotonic()
        alive = proc.poll() is None
        if alive:
            # Still serving means it still answers: a send goes through and it stops in order.
            probe = home.run("send", lid, "m", "probe", "1", "--from", "probe")
            open(os.path.join(home.perch(lid), ".idle-ready"), "wb").close() if os.path.isdir(home.perch(lid)) else None
            status = stop_listener(home, lid, proc)
            state = f"kept serving (probe send exit {probe}), stopped with {status}"
            ok = ok and probe == 0 and status in (0, None) and status is not None
        else:
            state = f"stopped with status {proc.returncode}"
            ok = ok and proc.returncode in (0, 1)
        cpu = f"{100 * (cpu1 - cpu0) / max(t1 - t0, 1e-3):.0f}%" if cpu0 is not None and cpu1 is not None else "n/a"
        print(f"{'PASS' if ok else 'FAIL'}  {name}: {detail}; {state}; listener CPU {cpu}")
        all_ok = all_ok and ok
        if ok:
            home.cleanup()
        else:
            print(f"      files kept in {home.root}")
    print("RESULT:", "PASS" if all_ok else "FAIL")
    return all_ok


# -------------------------------------------------------------- accounting
#
# The paths the storms do not walk. Each case counts what it sent (frames
# written, or `wyx send` runs that exited 0) against what the agent printed,
# what waits in the spool, what the hold keeps and what a stranger got.

def held_count(home, lid):
    """Frames the listener keeps because their owner could not be checked."""
    try:
        out = subprocess.run([home.wyx, "held", lid, "--json"], env=home.env, capture_output=True,
                             timeout=30)
    except subprocess.TimeoutExpired:
        return 0
    if out.returncode != 0:
        return 0
    try:
        import json
        return len(json.loads(out.stdout.decode() or "[]"))
    except ValueError:
        return 0


def tally(home, lid, tag, sent):
    """printed / pending / lost / duplicated of the messages "m <tag> <k>"."""
    text = home.printed_text()
    printed = collections.Counter(int(k) for k in re.findall(rf"m {tag} (\d+)</EVENT>", text))
    rows, _ = home.pending(lid)
    pending = collections.Counter(int(b.split()[2]) for _, b in rows if b.startswith(f"m {tag} "))
    seen = printed + pending
    lost = [k for k in sent if seen[k] == 0]
    duplicated = sum(c - 1 for c in seen.values() if c > 1)
    return printed, pending, lost, duplicated


def line(name, sent, printed, pending, held, lost, duplicated, note=""):
    print(f"{name:34} sent {sent:4}  printed {printed:4}  pending {pending:4}  held {held:4}  "
          f"lost {lost:4}  duplicated {duplicated:3}{'  ' + note if note else ''}")


def bare_wire(home, lid, proc, busy, n):
    """Connect, write one frame, close at once: what older senders do."""
    idle = os.path.join(home.perch(lid), ".idle-ready")
    if busy and os.path.exists(idle):
        os.remove(idle)
    address = home.address(lid)
    tag = "busy" if busy else "idle"
    written = []
    for k in range(n):
        try:
            c = connect(address)
            c.sendall(frame(f"__REPLY_TO__:bare\nm {tag} {k}\n"))
            c.close()
            written.append(k)
        except OSError:
            pass
    # Everything written is printed, queued or held once the listener has read it.
    end = time.monotonic() + 30
    while time.monotonic() < end:
        printed, pending, lost, dup = tally(home, lid, tag, written)
        held = held_count(home, lid)
        if sum(printed.values()) + sum(pending.values()) + held >= len(written):
            break
        time.sleep(0.2)
    held = held_count(home, lid)
    printed, pending, lost, dup = tally(home, lid, tag, written)
    unaccounted = max(0, len(lost) - held)
    line(f"bare wire, {'busy' if busy else 'idle'} agent", len(written), sum(printed.values()),
         sum(pending.values()), held, unaccounted, dup)
    # Released, every held frame reaches the agent once.
    subprocess.run([home.wyx, "held", lid, "--release"], env=home.env, capture_output=True,
                   timeout=30)
    end = time.monotonic() + 30
    while time.monotonic() < end:
        open(idle, "wb").close()
        printed, pending, lost, dup = tally(home, lid, tag, written)
        if sum(printed.values()) >= len(written) or dup:
            break
        time.sleep(0.2)
    printed, pending, lost, dup = tally(home, lid, tag, written)
    line(f"  the same after wyx held --release", len(written), sum(printed.values()),
         sum(pending.values()), held_count(home, lid), len(lost), dup)
    return unaccounted == 0 and not lost and dup == 0


def bare_reader_with_stale_marker(home, n):
    """A registry row for a bare reader (it never writes the byte) and a
    `.acks` marker a killed listener left: every send must reach one place."""
    lid = "rel-stale"
    perch = home.perch(lid)
    os.makedirs(perch, exist_ok=True)
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    received = []

    def reader():
        while True:
            try:
                c, _ = server.accept()
            except OSError:
                return
            data = b""
            c.settimeout(5)
            try:
                while True:
                    chunk = c.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                    if len(data) >= 4 and len(data) >= 4 + struct.unpack(">I", data[:4])[0]:
                        break
            except OSError:
                pass
            c.close()
            if len(data) > 4:
                received.append(data[4:].decode(errors="replace"))

    threading.Thread(target=reader, daemon=True).start()
    address = "127.0.0.1:%d" % server.getsockname()[1]
    # The row a bare reader registers for itself, and an older listener's marker.
    db = sqlite3.connect(os.path.join(home.root, "wyxery", ".registry"), timeout=10)
    cols = [r[1] for r in db.execute("PRAGMA table_info(agents)")]
    values = {"id": lid, "address": address, "pid": os.getpid(), "started": "2026-01-01 00:00:00 PT"}
    use = [c for c in cols if c in values]
    db.execute(f"INSERT OR REPLACE INTO agents ({', '.join(use)}) VALUES ({', '.join('?' * len(use))})",
               [values[c] for c in use])
    db.commit()
    db.close()
    with open(os.path.join(perch, ".acks"), "w") as f:
        f.write("")
    sent = []
    for k in range(n):
        if home.run("send", lid, "m", "stale", str(k), "--from", "stale") == 0:
            sent.append(k)
    server.close()
    got = collections.Counter(int(m) for m in re.findall(r"m stale (\d+)", "\n".join(received)))
    rows, _ = home.pending(lid)
    pending = collections.Counter(int(b.split()[2]) for _, b in rows if b.startswith("m stale "))
    seen = got + pending
    lost = [k for k in sent if seen[k] == 0]
    dup = sum(c - 1 for c in seen.values() if c > 1)
    line("stale .acks marker, bare reader", len(sent), sum(got.values()), sum(pending.values()), 0,
         len(lost), dup, "(printed = read by the bare reader)")
    return not lost and dup == 0


def reader_gone(home, n):
    """The program reading the listener's output went away."""
    lid = "rel-gone"
    r, w = os.pipe()
    err = open(os.path.join(home.root, "gone.err"), "wb")
    proc = subprocess.Popen([home.wyx, "poll", lid, "listen", "--force"], env=home.env, stdout=w,
                            stderr=err, stdin=subprocess.DEVNULL)
    os.close(w)
    ok = home.wait_serving(lid, proc)
    os.close(r)
    sent = []
    for k in range(n):
        if home.run("send", lid, "m", "gone", str(k), "--from", "gone", timeout=60) == 0:
            sent.append(k)
    try:
        status = proc.wait(20)
    except subprocess.TimeoutExpired:
        status = stop_listener(home, lid, proc)
    err.close()
    printed, pending, lost, dup = tally(home, lid, "gone", sent)
    line("reader gone (stdout closed)", len(sent), 0, sum(pending.values()), 0, len(lost), dup,
         f"listener exit {status}")
    return ok and not lost


def full_disk(args, n):
    """The spool's file system fills up while the agent is idle."""
    mount = tempfile.mkdtemp(prefix="vqs-full-")
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=700", "tmpfs", mount],
                      capture_output=True).returncode != 0:
        os.rmdir(mount)
        print(f"{'full disk':34} skipped (cannot mount a small file system here)")
        return True
    home = Home(args.wyx)
    home.out_dir = home.root  # outside the full file system
    home.root = mount
    home.env.update({"VQS_HOME": mount, "HOME": mount})
    lid = "rel-full"
    try:
        proc = home.start_listener(lid)
        if not home.wait_serving(lid, proc):
            print("full disk: listener did not start")
            return False
        os.remove(os.path.join(home.perch(lid), ".idle-ready"))
        sent = []
        for k in range(n):
            if home.run("send", lid, "m", "full", str(k), "--from", "full") == 0:
                sent.append(k)
        filler = os.path.join(mount, "filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        open(os.path.join(home.perch(lid), ".idle-ready"), "wb").close()
        time.sleep(3)  # several idle turns on a full disk
        os.remove(filler)
        open(os.path.join(home.perch(lid), ".idle-ready"), "wb").close()
        end = time.monotonic() + 20
        while time.monotonic() < end:
            rows, _ = home.pending(lid)
            if not rows:
                break
            open(os.path.join(home.perch(lid), ".idle-ready"), "wb").close()
            time.sleep(0.2)
        status = stop_listener(home, lid, proc)
        printed, pending, lost, dup = tally(home, lid, "full", sent)
        line("full disk while idle", len(sent), sum(printed.values()), sum(pending.values()), 0,
             len(lost), dup, f"listener exit {status}")
        return not lost and dup == 0
    finally:
        subprocess.run(["umount", "-l", mount], capture_output=True)
        shutil.rmtree(mount, ignore_errors=True)
        shutil.rmtree(home.out_dir, ignore_errors=True)


def damaged_pulse_file(home):
    """A hand edit leaves a trailing comma; nothing may overwrite the alarms."""
    lid = "rel-pulse"
    for k in range(3):
        home.run("pulse", lid, "+1h", f"alarm {k}")
    path = os.path.join(home.root, "pulses", f"{lid}.json")
    with open(path, "rb") as f:
        text = f.read().rstrip()
    damaged = text[:-1].rstrip() + b",]"
    with open(path, "wb") as f:
        f.write(damaged)
    listed = home.run("alarms", lid)
    planted = home.run("pulse", lid, "+2h", "alarm new")
    with open(path, "rb") as f:
        kept = f.read() == damaged
    lost = 0 if kept else 3
    line("damaged pulse file, then wyx pulse", 3, 0, 3 if kept else 0, 0, lost, 0,
         f"alarms exit {listed}, pulse exit {planted}")
    return kept and listed != 0 and planted != 0


def hijacked_port(home, n):
    """A listener killed and not yet reaped; another user binds its port."""
    if os.geteuid() != 0:
        print(f"{'hijacked port':34} skipped (needs the rights to run as another user)")
        return True
    lid = "rel-hijack"
    proc = home.start_listener(lid)
    if not home.wait_serving(lid, proc):
        print("hijacked port: listener did not start")
        return False
    address = home.address(lid)
    port = int(address.rsplit(":", 1)[1])
    os.kill(proc.pid, signal.SIGKILL)  # not reaped: a zombie keeps its pid
    time.sleep(0.3)
    stranger_out = os.path.join(tempfile.mkdtemp(prefix="vqs-stranger-"), "got")
    os.chmod(os.path.dirname(stranger_out), 0o777)
    code = ("import socket,sys\n"
            "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
            f"s.bind(('127.0.0.1',{port}));s.listen(16);print('bound',flush=True)\n"
            f"o=open({stranger_out!r},'ab')\n"
            "s.settimeout(30)\n"
            "while True:\n"
            "  try: c,_=s.accept()\n"
            "  except OSError: break\n"
            "  c.settimeout(5)\n"
            "  try:\n"
            "    d=c.recv(65536)\n"
            "    o.write(d);o.flush();c.send(b'\\x06')\n"
            "  except OSError: pass\n"
            "  c.close()\n")
    stranger = subprocess.Popen([shutil.which("python3", path="/usr/bin:/bin") or sys.executable, "-c", code], stdout=subprocess.PIPE,
                                preexec_fn=lambda: (os.setgid(65534), os.setuid(65534)))
    bound = stranger.stdout.readline().strip() == b"bound"
    sent = []
    for k in range(n):
        if home.run("send", lid, "m", "hijack", str(k), "--from", "hijack") == 0:
            sent.append(k)
    stranger.kill()
    stranger.wait()
    proc.wait()
    try:
        with open(stranger_out, "rb") as f:
            stolen = len(re.findall(rb"m hijack \d+", f.read()))
    except OSError:
        stolen = 0
    printed, pending, lost, dup = tally(home, lid, "hijack", sent)
    line("zombie's port taken by another user", len(sent), 0, sum(pending.values()), 0, len(lost),
         dup, f"stranger got {stolen}" + ("" if bound else " (could not bind)"))
    return stolen == 0 and not lost


def suite_accounting(args):
    n = 100 if args.quick else 500
    home = Home(args.wyx)
    lid = "rel-acct"
    proc = home.start_listener(lid)
    if not home.wait_serving(lid, proc):
        print("listener did not start")
        return False
    results = [bare_wire(home, lid, proc, False, n), bare_wire(home, lid, proc, True, n)]
    stop_listener(home, lid, proc)
    results.append(bare_reader_with_stale_marker(home, 20))
    results.append(reader_gone(home, 20))
    results.append(full_disk(args, 20))
    results.append(damaged_pulse_file(home))
    results.append(hijacked_port(home, 3))
    return conclude(home, all(results))


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else float("nan")


def suite_hop(args):
    """The idle hop, waiting for the acknowledgement byte and without looking
    for it (a peer that only holds its end until the listener closes: the
    listener serves only connections whose owner it can name, and a closed
    end has none), beside a floor: the same frame to a bare loopback reader
    that answers at once."""
    rounds = 30 if args.quick else 200
    floor_server = socket.socket()
    floor_server.bind(("127.0.0.1", 0))
    floor_server.listen(16)

    def floor_reader():
        while True:
            try:
                c, _ = floor_server.accept()
            except OSError:
                return
            data = b""
            while len(data) < 4 or len(data) < 4 + struct.unpack(">I", data[:4])[0]:
                chunk = c.recv(65536)
                if not chunk:
                    break
                data += chunk
            c.sendall(b"\x06")
            c.close()

    threading.Thread(target=floor_reader, daemon=True).start()
    home = Home(args.wyx)
    lid = "rel-hop"
    proc = home.start_listener(lid)
    if not home.wait_serving(lid, proc):
        print("listener did not start")
        return False
    address = home.address(lid)
    floor_address = "127.0.0.1:%d" % floor_server.getsockname()[1]
    figures = collections.defaultdict(list)
    for k in range(rounds):
        for kind in ("floor", "acknowledged", "held"):
            text = f"__REPLY_TO__:hop\nm {kind} {k}\n"
            t0 = time.perf_counter()
            c = connect(floor_address if kind == "floor" else address)
            c.sendall(frame(text))
            c.settimeout(10)
            if kind == "held":
                c.shutdown(socket.SHUT_WR)
                try:
                    while c.recv(16):
                        pass
                except OSError:
                    pass
            else:
                c.recv(1)
            returned = time.perf_counter()
            c.close()
            figures[kind + " returns"].append(returned - t0)
            if kind != "floor":
                seen = wait_for_text(home, f"m {kind} {k}</EVENT>", 10)
                if seen is not None:
                    figures[kind + " printed"].append(seen - (time.monotonic() - time.perf_counter() + t0))
    floor_server.close()
    status = stop_listener(home, lid, proc)
    for name in ("floor returns", "held returns", "held printed",
                 "acknowledged returns", "acknowledged printed"):
        values = figures[name]
        print(f"{name:22} median {median(values) * 1000:7.3f} ms   p95 "
              f"{sorted(values)[int(len(values) * 0.95) - 1] * 1000 if values else float('nan'):7.3f} ms   n={len(values)}")
    home.cleanup()
    return status == 0


def suite_bridge(args):
    import bridge_suite  # beside this file; needs nats-server
    return bridge_suite.run(args)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("suite", choices=["load", "crash", "faults", "hop", "accounting", "bridge"])
    parser.add_argument("--wyx", required=True, help="the wyx executable")
    parser.add_argument("--quick", action="store_true", help="a form that runs in seconds")
    parser.add_argument("--senders", type=int, default=4, help="sender threads (load, crash)")
    parser.add_argument("--messages", type=int, default=500, help="messages per sender (load, crash)")
    args = parser.parse_args()
    print(f"== {args.suite}{' (quick)' if args.quick else ''}")
    ok = {"load": suite_load, "crash": suite_crash, "faults": suite_faults, "hop": suite_hop,
          "accounting": suite_accounting, "bridge": suite_bridge}[args.suite](args)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
