"""Building blocks of the benchmark harness: processes with their logs, loopback sockets, probes and the table.

Standard library only.
"""

import datetime
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import time
import unicodedata

ANSI_RE = re.compile(r"\x1b\[[0-9;]*m")
STAMP_RE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?(Z|[+-]\d\d:\d\d)")


class Unavailable(Exception):
    """The tool (or a baseline) cannot be measured; the text says why."""


# ---------------------------------------------------------------------------------------------------------------
# Processes


def proc_start_time(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def proc_status(pid):
    out = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                out[key] = value.strip()
    except OSError:
        pass
    return out


def rss_kib(pid):
    value = proc_status(pid).get("VmRSS", "")
    return int(value.split()[0]) if value else None


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def threads_of(pid):
    value = proc_status(pid).get("Threads", "")
    return int(value) if value else None


def children_map():
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        kids.setdefault(ppid, []).append(int(entry))
    return kids


def descendants(pid):
    kids = children_map()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        for c in kids.get(p, []):
            out.append(c)
            todo.append(c)
    return out


def task_count():
    total = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                total += len(os.listdir(f"/proc/{entry}/task"))
            except OSError:
                pass
    return total


def strip_ansi(text):
    return ANSI_RE.sub("", text)


def parse_stamp(line):
    """Wall-clock seconds of a log line's leading RFC 3339 time, or None."""
    m = STAMP_RE.match(line)
    if not m:
        return None
    frac = (m.group(2) or ".0")[:7]
    zone = "+00:00" if m.group(3) == "Z" else m.group(3)
    try:
        return datetime.datetime.fromisoformat(m.group(1) + frac + zone).timestamp()
    except ValueError:
        return None


class Proc:
    def __init__(self, name, popen, out_path, err_path):
        self.name, self.popen, self.out_path, self.err_path = name, popen, out_path, err_path
        self.pid = popen.pid
        self.started = time.monotonic()
        self.started_wall = time.time()

    def alive(self):
        return self.popen.poll() is None

    def text(self, stream="err"):
        path = self.err_path if stream == "err" else self.out_path
        try:
            with open(path, "rb") as f:
                return strip_ansi(f.read().decode("utf-8", "replace"))
        except OSError:
            return ""

    def lines(self, stream="err"):
        return self.text(stream).splitlines()

    def last_line(self):
        """The last line of stderr without its time and level, shortened for a table cell."""
        for line in reversed(self.lines()):
            if line.strip():
                line = re.sub(r"^Error: ", "", STAMP_RE.sub("", line).strip())
                line = re.sub(r"^(ERROR|WARN|INFO|DEBUG|TRACE)\s+", "", line)
                line = re.sub(r"\b([0-9a-f]{8})[0-9a-f]{56}\b", r"\1…", line)  # EndpointIds
                return line if len(line) <= 100 else line[:97] + "..."
        return "(no output)"

    def exit_reason(self):
        return f"{self.name} exited ({self.popen.returncode}): {self.last_line()}"

    def count(self, needle, stream="err"):
        return self.text(stream).count(needle)

    def first_line_with(self, needle, after_wall=None):
        for line in self.lines():
            if needle in line:
                stamp = parse_stamp(line)
                if after_wall is None or (stamp is not None and stamp >= after_wall):
                    return line, stamp
        return None, None

    def wait_for(self, needle, timeout, count=1, what=None):
        """Waits until the process's stderr holds `needle` `count` times; raises Unavailable on exit or timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.count(needle) >= count:
                return
            if not self.alive():
                raise Unavailable(self.exit_reason())
            time.sleep(0.05)
        raise Unavailable(f"no {what or needle!r} from {self.name} within {timeout:.0f} s; last: {self.last_line()}")

    def wait_regex(self, regex, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = regex.search(self.text())
            if m:
                return m
            if not self.alive():
                raise Unavailable(self.exit_reason())
            time.sleep(0.05)
        raise Unavailable(f"no {what} from {self.name} within {timeout:.0f} s; last: {self.last_line()}")

    def first_stdout_port(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            m = re.match(r"port (\d+)", self.text("out"))
            if m:
                return int(m.group(1))
            if not self.alive():
                raise Unavailable(self.exit_reason())
            time.sleep(0.02)
        raise Unavailable(f"{self.name} announced no port within {timeout:.0f} s")


class Processes:
    """Starts processes with their output in files and stops every one of them at the end."""

    def __init__(self, work):
        self.work = work
        self.logs = os.path.join(work, "logs")
        os.makedirs(self.logs, exist_ok=True)
        self.all = []
        self.serial = 0

    def spawn(self, name, argv, env=None, cwd=None, stdin=subprocess.DEVNULL):
        self.serial += 1
        base = os.path.join(self.logs, f"{self.serial:05d}-{name}")
        with open(base + ".out", "wb") as out, open(base + ".err", "wb") as err:
            popen = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=err, env=env, cwd=cwd or self.work,
                                     close_fds=True)
        with open(os.path.join(self.work, "pids"), "a") as f:
            f.write(f"{popen.pid} {proc_start_time(popen.pid) or 0}\n")
        p = Proc(name, popen, base + ".out", base + ".err")
        self.all.append(p)
        return p

    def stop(self, procs, sig=signal.SIGTERM, grace=3.0, tree=False):
        """Signals, waits up to `grace` seconds, then kills. With `tree`, also the processes they started."""
        if isinstance(procs, Proc):
            procs = [procs]
        procs = [p for p in procs if p.alive()]
        extra = []
        if tree:
            for p in procs:
                extra += descendants(p.pid)
        for p in procs:
            try:
                p.popen.send_signal(sig)
            except OSError:
                pass
        for pid in extra:
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        deadline = time.monotonic() + grace
        for p in procs:
            try:
                p.popen.wait(timeout=max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                p.popen.kill()
                try:
                    p.popen.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    print(f"[bench] {p.name} ({p.pid}) did not end after SIGKILL", file=sys.stderr)
        for pid in extra:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def stop_all(self):
        # Clients were started after their servers: stop them first so that servers see orderly ends.
        live = [p for p in reversed(self.all) if p.alive()]
        for p in live:
            self.stop(p, grace=2.0, tree=p.name.startswith("sshd"))

    def run(self, name, argv, timeout, env=None):
        """Runs a client to completion (killing it after `timeout`); returns its stdout, raises on failure."""
        p = self.spawn(name, argv, env=env)
        try:
            p.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop(p, grace=1.0)
            raise Unavailable(f"{name} did not finish within {timeout:.0f} s")
        if p.popen.returncode != 0:
            raise Unavailable(p.last_line().replace("error: ", "")[:80])
        return p.text("out")


# ---------------------------------------------------------------------------------------------------------------
# Sockets


def free_port(udp_too=False):
    """A port that is free for TCP (and UDP with `udp_too`) on 127.0.0.1 at this moment."""
    for _ in range(100):
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        t.bind(("127.0.0.1", 0))
        port = t.getsockname()[1]
        ok = True
        if udp_too:
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                u.bind(("127.0.0.1", port))
            except OSError:
                ok = False
            u.close()
        t.close()
        if ok:
            return port
    raise Unavailable("no free port")


def free_ports(n):
    socks, ports = [], []
    try:
        for _ in range(n):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind(("127.0.0.1", 0))
            socks.append(s)
            ports.append(s.getsockname()[1])
    finally:
        for s in socks:
            s.close()
    return ports


def tcp_open(port, timeout=0.5):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout):
            return True
    except OSError:
        return False


def probe_echo(port, timeout, interval=0.05, max_outstanding=32, alive=None):
    """Monotonic time at which one byte first came back from the echo service behind `port`, or None.

    A new attempt starts every `interval` while earlier ones may still wait: a connection that a tunnel accepted
    before it could carry data may hang, and a fresh one may already pass. `alive` (optional) is checked between
    attempts; returning False ends the probe early.
    """
    sel = selectors.DefaultSelector()
    start = time.monotonic()
    next_attempt = start
    open_socks = []

    def drop(s):
        try:
            sel.unregister(s)
        except (KeyError, ValueError):
            pass
        s.close()
        if s in open_socks:
            open_socks.remove(s)

    try:
        while True:
            now = time.monotonic()
            if now - start > timeout:
                return None
            if now >= next_attempt:
                if alive is not None and not alive():
                    return None
                if len(open_socks) >= max_outstanding:
                    drop(open_socks[0])
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                s.connect_ex(("127.0.0.1", port))
                sel.register(s, selectors.EVENT_WRITE, "connecting")
                open_socks.append(s)
                next_attempt = now + interval
            for key, _ in sel.select(timeout=max(0.0, min(interval, next_attempt - time.monotonic()))):
                s = key.fileobj
                if key.data == "connecting":
                    if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                        drop(s)
                        continue
                    try:
                        s.send(b"\x01")
                    except OSError:
                        drop(s)
                        continue
                    sel.modify(s, selectors.EVENT_READ, "waiting")
                else:
                    try:
                        data = s.recv(16)
                    except OSError:
                        data = b""
                    if data:
                        return time.monotonic()
                    drop(s)
    finally:
        for s in list(open_socks):
            drop(s)
        sel.close()


def kv(text):
    out = {}
    for item in text.split():
        key, sep, value = item.partition("=")
        if sep:
            try:
                out[key] = float(value)
            except ValueError:
                out[key] = value
    return out


# ---------------------------------------------------------------------------------------------------------------
# Results and the table


class Cell:
    def __init__(self, value=None, text=None, note=None):
        self.value, self.text, self.note = value, text, note

    @staticmethod
    def of(value, fmt="{:.1f}", note=None):
        return Cell(value, fmt.format(value), note)

    @staticmethod
    def missing(reason, word="unavailable"):
        return Cell(None, f"{word} ({reason})")

    @staticmethod
    def na(text="n/a"):
        return Cell(None, text)


class Row:
    def __init__(self, key, label, tunnel, plain, ssh, target="", notes=None):
        self.key, self.label, self.tunnel, self.plain, self.ssh = key, label, tunnel, plain, ssh
        self.target, self.notes = target, notes or []


def ratio(a, b):
    if a is None or b is None or a.value is None or b.value is None or b.value == 0:
        return "-"
    return f"{a.value / b.value:.2f}x"


def width(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


def pad(text, n):
    return text + " " * max(0, n - width(text))


def print_table(rows):
    head = ["measurement", "quillet tunnel", "plain / direct", "ssh -L", "tunnel/plain", "tunnel/ssh", "target"]
    body = [[r.label, r.tunnel.text, r.plain.text, r.ssh.text, ratio(r.tunnel, r.plain), ratio(r.tunnel, r.ssh),
             r.target] for r in rows]
    widths = [max(width(x[i]) for x in [head] + body) for i in range(len(head))]
    line = "+".join("-" * (w + 2) for w in widths)
    print(" | ".join(pad(h, w) for h, w in zip(head, widths)))
    print(line)
    for b in body:
        print(" | ".join(pad(c, w) for c, w in zip(b, widths)))
    notes = [(r.label, n) for r in rows for n in r.notes]
    if notes:
        print()
        for label, n in notes:
            print(f"  {label}: {n}")
