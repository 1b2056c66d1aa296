#!/usr/bin/env python3
"""Runs the quillet-p2p benchmarks next to their baselines and prints one table.

Started by bench/run, which builds the binaries and owns the temporary directory. Every process started here is
recorded in WORK/pids (pid and start time) so that bench/run can stop it even if this script is killed; every wait
is bounded and every socket is on 127.0.0.1. Standard library only.
"""

import argparse
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import statistics
import sys
import time

from bench_support import (Cell, Processes, Row, Unavailable, descendants, free_port, free_ports, kv, print_table,
                           probe_echo, pss_kib, rss_kib, task_count, tcp_open, threads_of)

# The tool's own log messages the harness waits for.
HOST_READY = "房主节点已启动，等待访客连接"
TCP_MAPPED = "自动 TCP 映射已生效"
UDP_MAPPED = "自动 UDP 映射已生效"
CATALOG = "已获取房主服务列表"
RECONNECT_LOST = "访客连接已断开，开始自动重连"
RECONNECT_OK = "访客自动重连成功"
HOST_TCP_SESSION = "访客接入内部 TCP 服务"
HOST_UDP_SESSION = "访客接入内部 UDP 服务"
MODE_RE = re.compile(r"mode=(P2P 直连|Relay 代理|未知（连接未建立或已关闭）)")
DIRECT_MODE = "P2P 直连"
INVITE_RE = re.compile(r"invite=(quillet://invite/[A-Za-z0-9_-]+)")

ROWS = ["tcp1", "tcp8", "rr", "udp", "startup", "reconnect", "scale"]




# ---------------------------------------------------------------------------------------------------------------
# The benchmark


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = args.work
        self.procs = Processes(self.work)
        self.bin = os.path.abspath(args.bin_dir)
        self.tcp_bin = os.path.join(self.bin, "bench", "bench_tcp")
        self.udp_bin = os.path.join(self.bin, "bench", "bench_udp")
        # Absolute: the processes run in the temporary directory.
        self.p2p_bin = os.path.abspath(args.p2p_bin or os.path.join(self.bin, "quillet-p2p"))
        self.relay_bin = os.path.abspath(args.relay_bin or os.path.join(self.bin, "quillet-relay"))
        self.env = dict(os.environ, NO_COLOR="1", HOME=os.path.join(self.work, "home"))
        os.makedirs(self.env["HOME"], exist_ok=True)
        self.rows = []
        self.baseline_failed = False
        self.tool_reason = None   # why the tunnel cannot be measured, once known
        self.ssh_reason = None
        self.user = pwd.getpwuid(os.getuid()).pw_name
        q = args.quick
        self.repeats = args.repeats or (1 if q else 3)
        self.bytes_per_conn = args.bytes or ((256 << 20) if q else (1 << 30))
        self.max_seconds = args.max_seconds or (4.0 if q else 10.0)
        self.rr_count = args.rr_count or (2000 if q else 20000)
        self.udp_rate = args.udp_rate or (10000 if q else 20000)
        self.udp_seconds = args.udp_seconds or (1.0 if q else 3.0)
        self.startup_repeats = args.startup_repeats or (1 if q else 3)
        self.scale_default = 100 if q else 1000

    def log(self, msg):
        print(f"[bench {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)

    def want(self, row):
        return row in self.args.rows

    # -- servers --------------------------------------------------------------------------------------------

    def start_servers(self):
        self.sink = self.procs.spawn("tcp-sink", [self.tcp_bin, "sink"]).first_stdout_port(10)
        self.echo = self.procs.spawn("tcp-echo", [self.tcp_bin, "echo"]).first_stdout_port(10)
        self.uecho = self.procs.spawn("udp-echo", [self.udp_bin, "echo"]).first_stdout_port(10)
        self.log(f"servers: tcp sink {self.sink}, tcp echo {self.echo}, udp echo {self.uecho}")

    # -- OpenSSH --------------------------------------------------------------------------------------------

    def start_sshd(self):
        d = os.path.join(self.work, "ssh")
        if not hasattr(self, "ssh_dir"):
            os.makedirs(d, exist_ok=True)
            for key in ("host_key", "user_key"):
                subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(d, key)],
                               check=True, timeout=30, stdin=subprocess.DEVNULL)
            shutil.copy(os.path.join(d, "user_key.pub"), os.path.join(d, "authorized_keys"))
            self.ssh_dir = d
            self.ssh_port = free_port()
            with open(os.path.join(d, "sshd_config"), "w") as f:
                f.write("\n".join([
                    f"ListenAddress 127.0.0.1:{self.ssh_port}",
                    f"HostKey {d}/host_key",
                    f"PidFile {d}/sshd.pid",
                    f"AuthorizedKeysFile {d}/authorized_keys",
                    "PubkeyAuthentication yes",
                    "PasswordAuthentication no",
                    "KbdInteractiveAuthentication no",
                    "UsePAM no",
                    # The keys live in a temporary directory under /tmp, whose mode StrictModes would refuse.
                    "StrictModes no",
                    "PermitRootLogin prohibit-password",
                    f"AllowUsers {self.user}",
                    "AllowTcpForwarding local",
                    "X11Forwarding no",
                    "PrintMotd no",
                    "UseDNS no",
                    "MaxStartups 5000",
                    "LogLevel ERROR",
                    ""]))
        sshd = shutil.which("sshd") or "/usr/sbin/sshd"
        argv = [sshd, "-D", "-e", "-f", os.path.join(d, "sshd_config")]
        if os.getuid() == 0:
            # As root sshd insists on its privilege-separation directory /run/sshd. A private mount namespace gives
            # it one without touching the system's /run.
            argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                    'mount -t tmpfs -o mode=755,size=1m tmpfs /run && mkdir -m 755 /run/sshd && exec "$0" "$@"'] + argv
        self.sshd = self.procs.spawn("sshd", argv)
        deadline = time.monotonic() + 10
        while not tcp_open(self.ssh_port):
            if not self.sshd.alive():
                raise Unavailable(self.sshd.exit_reason())
            if time.monotonic() > deadline:
                raise Unavailable("sshd did not listen within 10 s")
            time.sleep(0.05)

    def ssh_argv(self, forwards, verbose=False):
        argv = ["ssh", "-F", "/dev/null", "-i", os.path.join(self.ssh_dir, "user_key"),
                "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
                "-o", "LogLevel=VERBOSE" if verbose else "LogLevel=ERROR",
                "-p", str(self.ssh_port), "-N"]
        for local, remote in forwards:
            argv += ["-L", f"127.0.0.1:{local}:127.0.0.1:{remote}"]
        return argv + [f"{self.user}@127.0.0.1"]

    def start_ssh_forward(self, timeout=20):
        if not hasattr(self, "ssh_sink"):
            self.ssh_sink, self.ssh_echo = free_port(), free_port()
        self.ssh = self.procs.spawn("ssh-L", self.ssh_argv([(self.ssh_sink, self.sink), (self.ssh_echo, self.echo)]))
        if probe_echo(self.ssh_echo, timeout, alive=self.ssh.alive) is None:
            raise Unavailable(self.ssh.exit_reason() if not self.ssh.alive() else "ssh -L forward not ready")

    def setup_ssh(self):
        try:
            self.start_sshd()
            self.start_ssh_forward()
            self.log(f"sshd on {self.ssh_port}; ssh -L sink {self.ssh_sink}, echo {self.ssh_echo}")
        except (Unavailable, OSError, subprocess.SubprocessError) as e:
            self.ssh_reason = str(e)
            self.baseline_failed = True
            self.log(f"ssh baseline unavailable: {e}")

    # -- the tool -------------------------------------------------------------------------------------------

    def write_host_config(self, name, services):
        d = os.path.join(self.work, name)
        os.makedirs(d, exist_ok=True)
        path = os.path.join(d, "host.toml")
        lines = [f'key_path = "{d}/host.key"', f'relay_url = "http://127.0.0.1:{self.relay_port}/"',
                 'local_target_host = "127.0.0.1"', "udp_session_timeout_secs = 60",
                 "allowed_visitors = []", "blocked_visitors = []", ""]
        for svc, proto, port in services:
            lines += ["[[services]]", f'name = "{svc}"', f'protocol = "{proto}"', f"source_port = {port}",
                      f"local_port = {free_port()}", ""]
        with open(path, "w") as f:
            f.write("\n".join(lines))
        return path

    def start_host(self, name, config):
        host = self.procs.spawn(name, [self.p2p_bin, "host", "-c", config], env=self.env)
        link = host.wait_regex(INVITE_RE, 30, "share link").group(1)
        host.wait_for(HOST_READY, 30)
        return host, link

    def start_visitor(self, name, link, maps, timeout, key=None):
        """maps: [(service, local_port, "tcp"|"udp")]. Waits until every mapping is up."""
        d = os.path.join(self.work, "visitors")
        os.makedirs(d, exist_ok=True)
        argv = [self.p2p_bin, "visitor", link, "--key-path", os.path.join(d, f"{key or name}.key"),
                "--client-config", os.path.join(d, f"{key or name}-credentials.toml")]
        for svc, port, _ in maps:
            argv += ["--service", svc, "--map", f"{svc}={port}"]
        v = self.procs.spawn(name, argv, env=self.env)
        tcp = sum(1 for m in maps if m[2] == "tcp")
        udp = sum(1 for m in maps if m[2] == "udp")
        if tcp:
            v.wait_for(TCP_MAPPED, timeout, count=tcp)
        if udp:
            v.wait_for(UDP_MAPPED, timeout, count=udp)
        return v

    def setup_tool(self):
        for path in (self.p2p_bin, self.relay_bin):
            if not os.access(path, os.X_OK):
                raise Unavailable(f"{os.path.basename(path)} not built")
        self.relay_port = free_port(udp_too=True)
        self.relay = self.procs.spawn("relay", [self.relay_bin, "--listen", f"127.0.0.1:{self.relay_port}"],
                                      env=self.env)
        deadline = time.monotonic() + 10
        while not tcp_open(self.relay_port):
            if not self.relay.alive():
                raise Unavailable(self.relay.exit_reason())
            if time.monotonic() > deadline:
                raise Unavailable("relay did not listen within 10 s")
            time.sleep(0.05)
        self.host_config = self.write_host_config(
            "host", [("sink", "tcp", self.sink), ("echo", "tcp", self.echo), ("uecho", "udp", self.uecho)])
        self.host, self.link = self.start_host("host", self.host_config)
        self.t_sink, self.t_echo, self.t_uecho = free_port(), free_port(), free_port(udp_too=True)
        self.visitor = self.start_visitor(
            "visitor", self.link,
            [("sink", self.t_sink, "tcp"), ("echo", self.t_echo, "tcp"), ("uecho", self.t_uecho, "udp")],
            self.args.tunnel_timeout)
        if probe_echo(self.t_echo, self.args.tunnel_timeout, alive=self.visitor.alive) is None:
            raise Unavailable(self.visitor.exit_reason() if not self.visitor.alive()
                              else f"no byte through the tunnel within {self.args.tunnel_timeout:.0f} s")
        self.log(f"tunnel up: relay {self.relay_port}, visitor sink {self.t_sink}, echo {self.t_echo}, "
                 f"udp {self.t_uecho}")

    def tool_cell(self):
        return Cell.missing(self.tool_reason)

    # -- measurements ---------------------------------------------------------------------------------------

    def measure(self, name, argv, timeout):
        return kv(self.procs.run(name, argv, timeout))

    def median_of(self, runs, key):
        good = [r[key] for r in runs if isinstance(r, dict)]
        return statistics.median(good) if good else None

    def throughput_row(self, key, conns):
        label = f"TCP throughput, {conns} conn{'s' if conns > 1 else ''} (MiB/s)"
        self.log(f"{label} ...")
        targets = {"plain": self.sink}
        if not self.ssh_reason:
            targets["ssh"] = self.ssh_sink
        if not self.tool_reason:
            targets["tunnel"] = self.t_sink
        runs = {k: [] for k in targets}
        total = conns * self.bytes_per_conn
        for _ in range(self.repeats):
            for k, port in targets.items():
                try:
                    r = self.measure(f"source-{k}", [self.tcp_bin, "source", "--connect", f"127.0.0.1:{port}",
                                                     "--conns", str(conns), "--bytes", str(total),
                                                     "--max-seconds", str(self.max_seconds), "--timeout", "30"],
                                     timeout=self.max_seconds + 90)
                    runs[k].append(r)
                except Unavailable as e:
                    runs[k].append(str(e))
        cells, notes = {}, []
        for k in ("plain", "ssh", "tunnel"):
            if k not in runs:
                cells[k] = Cell.missing(self.ssh_reason if k == "ssh" else self.tool_reason)
                continue
            value = self.median_of(runs[k], "mib_per_s")
            if value is None:
                cells[k] = Cell.missing(runs[k][-1], "failed")
                if k != "tunnel":
                    self.baseline_failed = True
                continue
            cells[k] = Cell.of(value)
            capped = [r for r in runs[k] if isinstance(r, dict) and not r.get("complete")]
            if capped:
                notes.append(f"{k}: {len(capped)} of {len(runs[k])} runs stopped at the {self.max_seconds:.0f} s cap "
                             f"before {total >> 20} MiB")
        target = self.throughput_target(cells)
        self.rows.append(Row(key, label, cells["tunnel"], cells["plain"], cells["ssh"], target, notes))

    def throughput_target(self, c):
        t, p, s = c["tunnel"].value, c["plain"].value, c["ssh"].value
        parts = []
        parts.append("≥ssh -L: " + ("n/a" if t is None or s is None else ("PASS" if t >= s else "FAIL")))
        parts.append("≥0.3×plain: " + ("n/a" if t is None or p is None else ("PASS" if t >= 0.3 * p else "FAIL")))
        return ", ".join(parts)

    def rr_rows(self):
        self.log("TCP request/response ...")
        targets = {"plain": self.echo}
        if not self.ssh_reason:
            targets["ssh"] = self.ssh_echo
        if not self.tool_reason:
            targets["tunnel"] = self.t_echo
        runs = {k: [] for k in targets}
        for _ in range(self.repeats):
            for k, port in targets.items():
                try:
                    runs[k].append(self.measure(f"rr-{k}", [self.tcp_bin, "rr", "--connect", f"127.0.0.1:{port}",
                                                            "--size", "64", "--count", str(self.rr_count),
                                                            "--warmup", "200", "--max-seconds", "30"], timeout=60))
                except Unavailable as e:
                    runs[k].append(str(e))
        for pct in ("p50", "p99"):
            cells = {}
            for k in ("plain", "ssh", "tunnel"):
                if k not in runs:
                    cells[k] = Cell.missing(self.ssh_reason if k == "ssh" else self.tool_reason)
                    continue
                value = self.median_of(runs[k], f"{pct}_us")
                if value is None:
                    cells[k] = Cell.missing(runs[k][-1], "failed")
                    if k != "tunnel":
                        self.baseline_failed = True
                else:
                    cells[k] = Cell.of(value)
            t, p, s = cells["tunnel"].value, cells["plain"].value, cells["ssh"].value
            notes = []
            if None in (t, p, s):
                target = "added RTT <2× ssh -L's: n/a"
            else:
                added_t, added_s = t - p, s - p
                target = "added RTT <2× ssh -L's: " + ("PASS" if added_t < 2 * added_s else "FAIL")
                notes.append(f"added round trip over plain TCP: tunnel {added_t:.1f} µs, ssh -L {added_s:.1f} µs")
            self.rows.append(Row(f"rr-{pct}", f"TCP round trip 64 B, {pct} (µs)", cells["tunnel"], cells["plain"],
                                 cells["ssh"], target, notes))

    def udp_rows(self):
        for size in (64, 1200):
            self.log(f"UDP {size} B at {self.udp_rate:.0f} pps ...")
            targets = {"plain": self.uecho}
            if not self.tool_reason:
                targets["tunnel"] = self.t_uecho
            res = {}
            for k, port in targets.items():
                try:
                    res[k] = self.measure(f"udp-{k}", [self.udp_bin, "blast", "--connect", f"127.0.0.1:{port}",
                                                       "--size", str(size), "--rate", str(self.udp_rate),
                                                       "--seconds", str(self.udp_seconds), "--drain-ms", "1000"],
                                          timeout=self.udp_seconds * 3 + 30)
                except Unavailable as e:
                    res[k] = str(e)
            no_ssh = Cell.na("n/a (no UDP)")
            for metric, label, fmt in (("delivered_pps", f"UDP {size} B echoed at {self.udp_rate:.0f} pps offered "
                                        "(pps)", "{:.0f}"), ("loss_pct", f"UDP {size} B loss, both ways (%)",
                                                             "{:.2f}")):
                cells, notes = {}, []
                for k in ("plain", "tunnel"):
                    if k not in res:
                        cells[k] = self.tool_cell()
                    elif isinstance(res[k], str):
                        cells[k] = Cell.missing(res[k], "failed")
                        if k == "plain":
                            self.baseline_failed = True
                    else:
                        cells[k] = Cell.of(res[k][metric], fmt)
                        if metric == "loss_pct":
                            r = res[k]
                            notes.append(f"{k}: sent {r['sent']:.0f} ({r['sent_pps']:.0f} pps, {r['send_errors']:.0f}"
                                         f" send errors), echoed {r['received']:.0f}, rtt p50 {r['rtt_p50_us']:.0f} µs"
                                         f", p99 {r['rtt_p99_us']:.0f} µs")
                self.rows.append(Row(f"udp{size}-{metric}", label, cells["tunnel"], cells["plain"], no_ssh, "", notes))

    def startup_row(self):
        self.log("visitor start to first byte ...")
        tunnel, ssh, notes = [], [], []
        failure = {}
        for i in range(self.startup_repeats):
            if not self.tool_reason:
                port = free_port()
                t0, wall0 = time.monotonic(), time.time()
                v = None
                try:
                    v = self.start_visitor_nowait(f"visitor-start{i}", self.link, [("echo", port)])
                    t1 = probe_echo(port, self.args.tunnel_timeout, interval=0.01, alive=v.alive)
                    if t1 is None:
                        raise Unavailable(v.exit_reason() if not v.alive() else "no first byte in time")
                    tunnel.append((t1 - t0) * 1000)
                    line, stamp = v.first_line_with(CATALOG)
                    if stamp:
                        notes.append(f"tunnel run {i + 1}: catalogue logged {1000 * (stamp - wall0):.0f} ms after "
                                     f"start, first byte at {tunnel[-1]:.0f} ms")
                    if i == 0:
                        self.visitor_footprint = (pss_kib(v.pid), rss_kib(v.pid), threads_of(v.pid))
                except Unavailable as e:
                    failure["tunnel"] = str(e)
                finally:
                    if v is not None:
                        self.procs.stop(v)
            if not self.ssh_reason:
                port = free_port()
                t0 = time.monotonic()
                s = self.procs.spawn(f"ssh-start{i}", self.ssh_argv([(port, self.echo)]))
                t1 = probe_echo(port, 30, interval=0.01, alive=s.alive)
                if t1 is None:
                    failure["ssh"] = s.exit_reason() if not s.alive() else "no first byte in 30 s"
                else:
                    ssh.append((t1 - t0) * 1000)
                self.procs.stop(s)
        cells = {}
        for k, vals, reason in (("tunnel", tunnel, self.tool_reason), ("ssh", ssh, self.ssh_reason)):
            if reason:
                cells[k] = Cell.missing(reason)
            elif not vals:
                cells[k] = Cell.missing(failure.get(k, "?"), "failed")
                if k == "ssh":
                    self.baseline_failed = True
            else:
                cells[k] = Cell.of(statistics.median(vals), "{:.0f}")
        self.rows.append(Row("startup", "start to first byte (ms)", cells["tunnel"], Cell.na(), cells["ssh"],
                             "", notes + [f"median of {self.startup_repeats}; a new connection tried every 10 ms; "
                                          "ssh -L: a new ssh process against the running sshd"]))

    def start_visitor_nowait(self, name, link, maps):
        d = os.path.join(self.work, "visitors")
        os.makedirs(d, exist_ok=True)
        argv = [self.p2p_bin, "visitor", link, "--key-path", os.path.join(d, f"{name}.key"),
                "--client-config", os.path.join(d, f"{name}-credentials.toml")]
        for svc, port in maps:
            argv += ["--service", svc, "--map", f"{svc}={port}"]
        return self.procs.spawn(name, argv, env=self.env)

    def reconnect_row(self):
        self.log("host restart to visitor reconnection ...")
        notes = []
        tunnel = None
        if self.tool_reason:
            tunnel = self.tool_cell()
        else:
            try:
                kill_wall = time.time()
                self.procs.stop(self.host, sig=signal.SIGINT, grace=10)
                t0, wall0 = time.monotonic(), time.time()
                self.host = self.procs.spawn("host-restarted", [self.p2p_bin, "host", "-c", self.host_config],
                                             env=self.env)
                t1 = probe_echo(self.t_echo, self.args.reconnect_timeout, interval=0.1,
                                alive=lambda: self.visitor.alive() and self.host.alive())
                if t1 is None:
                    if not self.host.alive():
                        raise Unavailable(self.host.exit_reason())
                    if not self.visitor.alive():
                        raise Unavailable(self.visitor.exit_reason())
                    raise Unavailable(f"no byte through the tunnel within {self.args.reconnect_timeout:.0f} s")
                tunnel = Cell.of((t1 - t0) * 1000, "{:.0f}")
                # A forwarder may reconnect before the supervisor logs its own success: give the line a moment.
                ok = None
                for _ in range(50):
                    _, ok = self.visitor.first_line_with(RECONNECT_OK, kill_wall)
                    if ok:
                        break
                    time.sleep(0.1)
                _, lost = self.visitor.first_line_with(RECONNECT_LOST, kill_wall)
                if lost:
                    notes.append(f"tunnel: visitor logged the loss {1000 * (lost - kill_wall):.0f} ms after the host "
                                 "was stopped")
                if ok:
                    notes.append(f"tunnel: visitor logged the reconnection {1000 * (ok - wall0):.0f} ms after the "
                                 "restart")
                notes.append("tunnel: host stopped with SIGINT and started again at once (same key and relay); "
                             "figure = restart to the first echoed byte through the visitor's existing mapping")
            except Unavailable as e:
                tunnel = Cell.missing(str(e), "failed")
        if self.ssh_reason:
            ssh = Cell.missing(self.ssh_reason)
        else:
            ssh = self.ssh_restart()
            notes.append("ssh -L: sshd restarted, then ssh relaunched in a loop until the forward works (as a "
                         "supervisor like autossh would, without its detection delay)")
        self.rows.append(Row("reconnect", "host restart to reconnection (ms)", tunnel, Cell.na(), ssh, "", notes))

    def ssh_restart(self):
        self.procs.stop(self.sshd, tree=True)
        self.procs.stop(self.ssh)
        t0 = time.monotonic()
        try:
            self.start_sshd()
        except Unavailable as e:
            self.baseline_failed = True
            return Cell.missing(str(e), "failed")
        deadline = t0 + 30
        while time.monotonic() < deadline:
            self.ssh = self.procs.spawn("ssh-L", self.ssh_argv([(self.ssh_sink, self.sink),
                                                                (self.ssh_echo, self.echo)]))
            t1 = probe_echo(self.ssh_echo, max(0.1, deadline - time.monotonic()), interval=0.01,
                            alive=self.ssh.alive)
            if t1 is not None:
                return Cell.of((t1 - t0) * 1000, "{:.0f}")
            time.sleep(0.1)
        self.baseline_failed = True
        return Cell.missing("ssh -L did not come back in 30 s", "failed")

    # -- scale ----------------------------------------------------------------------------------------------

    def scale_rows(self):
        self.log("scale ...")
        notes = []
        n_req = self.args.scale_n
        cap_notes = []
        n = n_req or self.scale_default
        if not n_req:
            n, cap_notes = self.scale_capacity(n)
        notes += cap_notes
        tool = {}
        if self.tool_reason:
            tool = None
        else:
            try:
                tool = self.scale_tool(n, notes)
            except Unavailable as e:
                tool = str(e)
        ssh = None if self.ssh_reason else self.scale_ssh(n, notes)
        mem = {}
        adm = {}
        for k, res, reason in (("tunnel", tool, self.tool_reason), ("ssh", ssh, self.ssh_reason)):
            if res is None:
                mem[k] = adm[k] = Cell.missing(reason)
            elif isinstance(res, str):
                mem[k] = adm[k] = Cell.missing(res, "failed")
                if k == "ssh":
                    self.baseline_failed = True
            else:
                mem[k] = Cell.of(res["kib_per_conn"], "{:.0f}") if res["admitted"] else Cell.missing("none admitted",
                                                                                                      "failed")
                adm[k] = Cell.of(res["seconds"], "{:.2f}") if res["admitted"] == n else Cell.missing(
                    f"{res['admitted']} of {n} in {res['seconds']:.1f} s", "partial")
        self.rows.append(Row("scale-mem", f"server memory per connection, N={n} (KiB)", mem["tunnel"], Cell.na(),
                             mem["ssh"], "", notes))
        self.rows.append(Row("scale-time", f"time to admit N={n} (s)", adm["tunnel"], Cell.na(), adm["ssh"], ""))

    def scale_capacity(self, n):
        """Caps N by what this machine can hold: half the available memory and two thirds of the free task ids."""
        notes = []
        per_visitor = getattr(self, "visitor_footprint", None)
        if per_visitor is None and not self.tool_reason:
            try:
                port = free_port()
                v = self.start_visitor_nowait("visitor-pilot", self.link, [("echo", port)])
                try:
                    if probe_echo(port, self.args.tunnel_timeout, alive=v.alive) is not None:
                        per_visitor = (pss_kib(v.pid), rss_kib(v.pid), threads_of(v.pid))
                finally:
                    self.procs.stop(v)
            except Unavailable:
                pass
        per_kib = 12 * 1024   # ssh client plus two sshd processes, measured PSS is well below this
        threads = 2
        if per_visitor and per_visitor[0]:
            per_kib = max(per_kib, per_visitor[0])
            threads = max(threads, per_visitor[2] or 1)
        with open("/proc/meminfo") as f:
            meminfo = {line.split(":")[0]: int(line.split()[1]) for line in f}
        with open("/proc/sys/kernel/pid_max") as f:
            pid_max = int(f.read())
        by_mem = int(meminfo["MemAvailable"] * 0.5 / per_kib)
        by_tasks = int((pid_max - task_count()) * 2 / 3 / (threads + 2))
        capped = min(n, by_mem, by_tasks)
        if capped < n:
            notes.append(f"N capped from {n} to {capped} on this machine (memory allows {by_mem} at "
                         f"{per_kib // 1024} MiB per client, task ids allow {by_tasks} at {threads} threads each); "
                         "--scale-n overrides")
        return max(1, capped), notes

    def wait_admitted(self, procs, needle, timeout, stamp):
        """Polls the clients' logs; returns {index: wall time admitted} when all are in, all others died, or time is up."""
        admitted = {}
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and len(admitted) < len(procs):
            pending = 0
            for i, p in enumerate(procs):
                if i in admitted:
                    continue
                line, at = p.first_line_with(needle)
                if line is not None:
                    admitted[i] = at if (stamp and at) else time.time()
                elif p.alive():
                    pending += 1
            if pending == 0:
                break
            time.sleep(0.1)
        return admitted

    def scale_tool(self, n, notes):
        # A quiet host of its own, so that the figures carry nothing of the earlier rows.
        for p in (self.visitor, self.host):
            self.procs.stop(p)
        config = self.write_host_config("host-scale", [("echo", "tcp", self.echo)])
        host, link = self.start_host("host-scale", config)
        time.sleep(1.0)
        base = rss_kib(host.pid)
        ports = free_ports(n)
        d = os.path.join(self.work, "scale")
        os.makedirs(d, exist_ok=True)
        procs = []
        t0 = time.time()
        try:
            for i in range(n):
                argv = [self.p2p_bin, "visitor", link, "--service", "echo", "--map", f"echo={ports[i]}",
                        "--key-path", os.path.join(d, f"v{i}.key"),
                        "--client-config", os.path.join(d, f"v{i}-credentials.toml")]
                procs.append(self.procs.spawn(f"scale-visitor{i}", argv, env=self.env))
            spawned = time.time() - t0
            admitted = self.wait_admitted(procs, CATALOG, self.args.scale_timeout, stamp=True)
            last_spawn = t0 + spawned
            time.sleep(2.0)
            after = rss_kib(host.pid)
            if after is None:
                raise Unavailable(host.exit_reason())
            seconds = (max(admitted.values()) - t0) if admitted else time.time() - t0
            dead = [p for p in procs if not p.alive()]
            notes.append(f"tunnel: {n} visitor processes (own key files), spawned in {spawned:.1f} s; last one "
                         f"admitted {seconds - spawned:.2f} s after the last spawn; host RSS {base} → {after} KiB, "
                         f"{threads_of(host.pid)} threads; admitted = catalogue fetched")
            if dead:
                notes.append(f"tunnel: {len(dead)} visitors exited, e.g. {dead[0].exit_reason()}")
            return {"admitted": len(admitted), "seconds": seconds,
                    "kib_per_conn": (after - base) / max(1, len(admitted))}
        finally:
            self.procs.stop(procs, grace=5)
            self.procs.stop(host)

    def scale_ssh(self, n, notes):
        tree = [self.sshd.pid] + descendants(self.sshd.pid)
        base = sum(pss_kib(p) or 0 for p in tree)
        ports = free_ports(n)
        procs = []
        t0 = time.time()
        try:
            for i in range(n):
                procs.append(self.procs.spawn(f"scale-ssh{i}", self.ssh_argv([(ports[i], self.echo)], verbose=True)))
            spawned = time.time() - t0
            admitted = self.wait_admitted(procs, "Authenticated to", self.args.scale_timeout, stamp=False)
            time.sleep(2.0)
            tree = [self.sshd.pid] + descendants(self.sshd.pid)
            after = sum(pss_kib(p) or 0 for p in tree)
            seconds = (max(admitted.values()) - t0) if admitted else time.time() - t0
            notes.append(f"ssh: {n} ssh -N -L clients, spawned in {spawned:.1f} s; last one admitted "
                         f"{seconds - spawned:.2f} s after the last spawn; sshd PSS summed over its {len(tree)} "
                         f"processes {base} → {after} KiB; admitted = authenticated (seen by polling)")
            return {"admitted": len(admitted), "seconds": seconds,
                    "kib_per_conn": (after - base) / max(1, len(admitted))}
        except Unavailable as e:
            return str(e)
        finally:
            self.procs.stop(procs, grace=5)

    # -- driver ---------------------------------------------------------------------------------------------

    def run(self):
        self.start_servers()
        need_ssh = any(self.want(r) for r in ("tcp1", "tcp8", "rr", "startup", "reconnect", "scale"))
        if need_ssh:
            self.setup_ssh()
        else:
            self.ssh_reason = "not selected"
        try:
            self.setup_tool()
        except (Unavailable, OSError) as e:
            self.tool_reason = str(e)
            self.log(f"tunnel unavailable: {e}")
        if self.want("tcp1"):
            self.throughput_row("tcp1", 1)
        if self.want("tcp8"):
            self.throughput_row("tcp8", 8)
        if self.want("rr"):
            self.rr_rows()
        if self.want("udp"):
            self.udp_rows()
        if self.want("startup"):
            self.startup_row()
        if self.want("reconnect"):
            self.reconnect_row()
        if self.want("scale"):
            self.scale_rows()

    def host_modes(self):
        """How often each connection mode appears in the hosts' TCP and UDP session lines."""
        modes = {}
        for p in self.procs.all:
            if not p.name.startswith("host"):
                continue
            for line in p.lines():
                if HOST_TCP_SESSION in line or HOST_UDP_SESSION in line:
                    m = MODE_RE.search(line)
                    if m:
                        modes[m.group(1)] = modes.get(m.group(1), 0) + 1
        return modes

    def report(self):
        print()
        print(f"quillet-p2p benchmarks — {time.strftime('%Y-%m-%d %H:%M:%S %Z')}, {os.cpu_count()} CPUs, "
              f"{'quick' if self.args.quick else 'full'} run")
        ssh_v = subprocess.run(["ssh", "-V"], capture_output=True, text=True, timeout=10).stderr.strip()
        print(f"all traffic on 127.0.0.1; ssh -L = {ssh_v}, default ciphers; throughput: "
              f"{self.bytes_per_conn >> 20} MiB per connection (cap {self.max_seconds:.0f} s), median of "
              f"{self.repeats}; round trip: {self.rr_count} exchanges per run")
        print()
        print_table(self.rows)
        modes = self.host_modes()
        if modes:
            seen = ", ".join(f"{m} ×{c}" for m, c in sorted(modes.items()))
            print(f"\n  connection modes in the hosts' session logs: {seen}")
            if any(m != DIRECT_MODE for m in modes):
                print("  WARNING: some tunnel sessions did not run on the direct path")
        if self.tool_reason:
            print(f"\n  tunnel rows unavailable: {self.tool_reason}")
        if self.args.json:
            with open(self.args.json, "w") as f:
                json.dump([{"key": r.key, "label": r.label, "target": r.target, "notes": r.notes,
                            **{k: {"value": c.value, "text": c.text}
                               for k, c in (("tunnel", r.tunnel), ("plain", r.plain), ("ssh", r.ssh))}}
                           for r in self.rows], f, ensure_ascii=False, indent=1)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--bin-dir", required=True, help="build directory (set by bench/run)")
    ap.add_argument("--work", required=True, help="temporary directory (set by bench/run)")
    ap.add_argument("--quick", action="store_true", help="smaller transfers, one repeat, N=100 for scale")
    ap.add_argument("--rows", default=",".join(ROWS), help="comma-separated rows to run (default: all)")
    ap.add_argument("--repeats", type=int, help="runs per throughput and round-trip figure, median taken (3; quick 1)")
    ap.add_argument("--bytes", type=int, help="bytes per connection for the throughput rows (1 GiB; quick 256 MiB)")
    ap.add_argument("--max-seconds", type=float, help="time cap of one throughput run (10; quick 4)")
    ap.add_argument("--rr-count", type=int, help="64-byte exchanges per round-trip run (20000; quick 2000)")
    ap.add_argument("--udp-rate", type=float, help="offered UDP rate in packets per second (20000; quick 10000)")
    ap.add_argument("--udp-seconds", type=float, help="length of one UDP run (3; quick 1)")
    ap.add_argument("--startup-repeats", type=int, help="cold starts measured (3; quick 1)")
    ap.add_argument("--scale-n", type=int, help="visitors for the scale rows (1000, quick 100, capped by the machine)")
    ap.add_argument("--scale-timeout", type=float, default=180, help="bound on admitting N (s)")
    ap.add_argument("--tunnel-timeout", type=float, default=60, help="bound on a visitor's first byte (s)")
    ap.add_argument("--reconnect-timeout", type=float, default=120, help="bound on the reconnection (s)")
    ap.add_argument("--json", help="also write the rows to this file as JSON")
    ap.add_argument("--p2p-bin", help="the quillet-p2p binary to measure (default: the build's)")
    ap.add_argument("--relay-bin", help="the quillet-relay binary (default: the build's)")
    args = ap.parse_args()
    args.rows = [r.strip() for r in args.rows.split(",") if r.strip()]
    bad = [r for r in args.rows if r not in ROWS]
    if bad:
        ap.error(f"unknown rows {bad}; choose from {','.join(ROWS)}")

    def stop_on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, stop_on_signal)
    # bench/run starts this script in the background, where SIGINT arrives ignored; ignored signals stay ignored
    # across exec, so without a handler here the host would not see the SIGINT of the reconnect row.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    bench = Bench(args)
    try:
        bench.run()
    except KeyboardInterrupt:
        bench.log("interrupted; stopping everything")
        bench.procs.stop_all()
        return 130
    finally:
        bench.procs.stop_all()
    bench.report()
    return 1 if bench.baseline_failed else 0


if __name__ == "__main__":
    sys.exit(main())
