#!/usr/bin/env python3
"""The benchmark suite: Quillmere against OpenSSH, same server, same run.

    bench/suite.py BUILD_DIR        (run by bench/run under tests/support/with-servers)

Two links are measured, each with the program and the OpenSSH clients in one
network namespace and an sshd (the harness's own configuration and host key,
started again with another ListenAddress) reached from it:

  loopback  one namespace; sshd on its 127.0.0.1. The program's fixed port
            127.0.0.1:8765 is then private to the benchmark, so a test run
            elsewhere on the machine cannot collide with it.
  20 ms     a client and a server namespace joined through a third one that
            holds two bridges, two tap devices, vde_switch and wirefilter
            delaying each direction by 10 ms; ping checks the round trip.
  100 ms    one namespace; sshd on its 127.0.0.2, reached through the TCP
            delay line (bench/delay_line.py) on 127.0.0.1 holding each
            chunk 50 ms each way. wirefilter's switch caps an upload near
            34 MiB/s, which would measure the switch rather than the round
            trip; the delay line carries about 300 MiB/s. QM_BENCH_FAR_MS=10
            makes it a 20 ms link without that cap.

The table's link column names the link of each row.

Everything made here (namespaces, processes, files) is removed at the end.
The table goes to stdout and to BUILD_DIR/bench-results.{txt,json}. Numbers
never fail the run.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TAG = f"qmb{os.getpid()}"
SRV_ADDR, CLI_ADDR = "10.213.0.2", "10.213.0.1"
ONE_WAY_DELAY_MS = 10
# QM_BENCH_FAR_MS sets the delay line's delay each way (50 unless told), to
# compare a link of another round trip without wirefilter's own cap.
FAR_ONE_WAY_DELAY_MS = float(os.environ.get("QM_BENCH_FAR_MS", "50"))
FAR_SSHD_ADDR = "127.0.0.2"
UPLOAD_BUDGET_S = 150  # both sides of the 20 ms upload together


def say(text):
    print(text, file=sys.stderr, flush=True)


def sh(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, **kw)


class Lab:
    """Owns every namespace and process the suite makes; tears all down."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.namespaces = []
        self.procs = []
        self.pidfiles = []

    def netns(self, name):
        sh("ip", "netns", "add", name)
        self.namespaces.append(name)
        sh("ip", "-n", name, "link", "set", "lo", "up")
        return name

    def spawn(self, ns, args, log):
        out = open(os.path.join(self.scratch, log), "wb")
        p = subprocess.Popen(["ip", "netns", "exec", ns, *args], stdin=subprocess.PIPE, stdout=out,
                             stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append(p)
        return p

    def sshd(self, ns, listen, port):
        base = os.path.join(os.path.dirname(os.environ["QM_HOST_KEY_PUB"]), "sshd_config")
        with open(base) as f:
            config = f.read()
        config = re.sub(r"(?m)^ListenAddress .*$", f"ListenAddress {listen}", config)
        config = re.sub(r"(?m)^PidFile .*$", f"PidFile {self.scratch}/sshd-{ns}.pid", config)
        path = os.path.join(self.scratch, f"sshd-{ns}.config")
        with open(path, "w") as f:
            f.write(config)
        p = self.spawn(ns, ["/usr/sbin/sshd", "-D", "-f", path, "-E", f"{self.scratch}/sshd-{ns}.log"],
                       f"sshd-{ns}.out")
        for _ in range(200):
            if sh("ip", "netns", "exec", ns, "ss", "-Htln", f"sport = :{port}").stdout.strip():
                return p
            if p.poll() is not None:
                raise RuntimeError(f"sshd in {ns} exited; see {self.scratch}/sshd-{ns}.log")
            time.sleep(0.05)
        raise RuntimeError(f"sshd in {ns} does not listen")

    def delay_line(self, ns, listen, target, port, delay_ms):
        """bench/delay_line.py in ns from listen:port to target:port."""
        p = self.spawn(ns, [sys.executable, os.path.join(HERE, "delay_line.py"), f"{listen}:{port}",
                            f"{target}:{port}", "--delay-ms", str(delay_ms)], f"delay-line-{ns}.log")
        for _ in range(200):
            if sh("ip", "netns", "exec", ns, "ss", "-Htln", f"src {listen}", f"sport = :{port}").stdout.strip():
                return p
            if p.poll() is not None:
                raise RuntimeError(f"the delay line in {ns} exited; see {self.scratch}/delay-line-{ns}.log")
            time.sleep(0.05)
        raise RuntimeError(f"the delay line in {ns} does not listen")

    def delayed_link(self, cli, srv):
        """cli <-veth-> [brc tapc] vde_switch ~ wirefilter ~ [taps brs] <-veth-> srv."""
        link = self.netns(f"{TAG}-link")
        sh("ip", "link", "add", "vc0", "netns", cli, "type", "veth", "peer", "name", "vc1", "netns", link)
        sh("ip", "link", "add", "vs0", "netns", srv, "type", "veth", "peer", "name", "vs1", "netns", link)
        for br, members in (("brc", ("vc1", "tapc")), ("brs", ("vs1", "taps"))):
            sh("ip", "-n", link, "link", "add", br, "type", "bridge")
            for m in members:
                if m.startswith("tap"):
                    sh("ip", "-n", link, "tuntap", "add", "dev", m, "mode", "tap")
                sh("ip", "-n", link, "link", "set", m, "master", br)
                sh("ip", "-n", link, "link", "set", m, "up")
            sh("ip", "-n", link, "link", "set", br, "up")
        sh("ip", "-n", cli, "addr", "add", f"{CLI_ADDR}/24", "dev", "vc0")
        sh("ip", "-n", srv, "addr", "add", f"{SRV_ADDR}/24", "dev", "vs0")
        sh("ip", "-n", cli, "link", "set", "vc0", "up")
        sh("ip", "-n", srv, "link", "set", "vs0", "up")
        sock = os.path.join(self.scratch, "vde.sock")
        # Both in the foreground of their own process (stdin kept open by us),
        # so each is one pid that we started and end.
        self.spawn(link, ["vde_switch", "--hub", "--tap", "tapc", "--sock", sock], "vde_switch.log")
        for _ in range(100):
            if os.path.exists(os.path.join(sock, "ctl")):
                break
            time.sleep(0.05)
        self.spawn(link, ["wirefilter", "-v", f"{sock}:tap://taps", "-d", str(ONE_WAY_DELAY_MS)],
                   "wirefilter.log")
        time.sleep(0.5)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)  # the group of a process we started
                except ProcessLookupError:
                    pass
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        for ns in reversed(self.namespaces):
            sh("ip", "netns", "del", ns, check=False)


def ping_rtt(ns, addr):
    r = sh("ip", "netns", "exec", ns, "ping", "-c", "10", "-i", "0.2", "-q", addr, check=False)
    m = re.search(r"= [\d.]+/([\d.]+)/", r.stdout)
    return float(m.group(1)) if m else None


def banner_ms(ns, host, port):
    """Time from a TCP connect to sshd's first line: one way across the link."""
    code = ("import socket,sys,time\n"
            f"t=time.monotonic();s=socket.create_connection(('{host}',{port}));s.recv(64)\n"
            "print((time.monotonic()-t)*1000)")
    r = sh("ip", "netns", "exec", ns, sys.executable, "-c", code, check=False, timeout=30)
    try:
        return float(r.stdout.strip())
    except ValueError:
        return None


def run_workloads(ns, cfg, scratch):
    # QM_BENCH_ONLY=listing,download,... runs just those workloads ("upload"
    # for the uploads, "window-upload" for the window's and Chromium's), for
    # working on one row; the table says so.
    only = os.environ.get("QM_BENCH_ONLY")
    if only:
        keep = set(only.split(","))
        cfg = {**cfg, "workloads": [w for w in cfg["workloads"] if w in keep],
               "uploads": cfg["uploads"] if "upload" in keep else [],
               "window_uploads": cfg.get("window_uploads", []) if "window-upload" in keep else []}
    cfg_path = os.path.join(scratch, f"config-{ns}.json")
    out_path = os.path.join(scratch, f"rows-{ns}.json")
    with open(cfg_path, "w") as f:
        json.dump(cfg, f)
    subprocess.run(["ip", "netns", "exec", ns, sys.executable, os.path.join(HERE, "workloads.py"),
                    cfg_path, out_path], check=False)
    try:
        with open(out_path) as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        return [{"workload": "(workloads)", "link": cfg["link"], "ours": None, "peer": None, "unit": "",
                 "better": "", "ratio": None, "target": "", "note": f"FAILED: {e}"}]


def fmt(v):
    if v is None:
        return "-"
    if isinstance(v, float):
        return f"{v:.3f}" if v < 10 else f"{v:.1f}" if v < 1000 else f"{v:.0f}"
    return str(v)


def table(rows, header):
    lines = [header, "",
             "| workload | link | Quillmere | OpenSSH | ratio | target | note |",
             "| --- | --- | ---: | ---: | ---: | --- | --- |"]
    for r in rows:
        lines.append(f"| {r['workload']} | {r['link']} | {fmt(r['ours'])} | {fmt(r['peer'])} | "
                     f"{fmt(r['ratio'])} | {r['target']} | {r['note']} |")
    lines += ["", "ratio = Quillmere / OpenSSH: for MiB/s rows higher is better (target >= 1.0), "
              "for time rows lower is better (target <= 1.0)."]
    return "\n".join(lines)


def remote(cmd):
    """A command as the sudo user on the harness's own sshd (key login)."""
    return sh("ssh", "-i", os.environ["QM_CLIENT_KEY"], "-p", os.environ["QM_SSH_PORT"],
              "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
              "-o", "BatchMode=yes", f"{os.environ['QM_SUDO_USER']}@127.0.0.1", cmd, timeout=300)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    program = os.path.join(build, "quillmere")
    for var in ("QM_SSH_PORT", "QM_SUDO_USER", "QM_SUDO_PASSWORD", "QM_CLIENT_KEY", "QM_TEST_ROOT", "DISPLAY"):
        if not os.environ.get(var):
            say(f"bench: {var} is not set: run me through tests/support/with-servers (make bench)")
            return 2
    if os.geteuid() != 0:
        say("bench: needs root (network namespaces); nothing measured")
        return 2
    if not os.access(program, os.X_OK):
        say(f"bench: no program at {program}")
        return 2
    for tool in ("curl", "sftp", "ssh", "sshpass", "wrk", "ping", "vde_switch", "wirefilter"):
        if not shutil.which(tool):
            say(f"bench: {tool} missing: scripts/install-deps --bench installs it")
            return 2

    scratch = os.path.join(os.environ["QM_TEST_ROOT"], "bench")
    os.makedirs(scratch, exist_ok=True)
    port = int(os.environ["QM_SSH_PORT"])
    user = os.environ["QM_SUDO_USER"]
    home = sh("getent", "passwd", user).stdout.split(":")[5]
    remote_dir = f"{home}/qmbench"
    t_start = time.monotonic()

    say("bench: preparing files (1 GiB and 256 MiB local; 10k files + 1k links, 100k files and 2 MiB remote)")
    big = os.path.join(scratch, "upload-1g.bin")
    mid = os.path.join(scratch, "upload-256m.bin")
    sh("sh", "-c", f"head -c 1073741824 /dev/urandom > {big} && head -c 268435456 {big} > {mid}")
    remote(f"rm -rf {remote_dir} && mkdir -p {remote_dir}/list && cd {remote_dir}/list && "
           "seq -f 'f%05g' 1 10000 | xargs touch && "
           "for i in $(seq -f '%05g' 1 1000); do ln -s f$i l$i; done && "
           f"head -c 2097152 /dev/urandom > {remote_dir}/dl.bin && mkdir {remote_dir}/empty && "
           f"mkdir {remote_dir}/big && cd {remote_dir}/big && seq -f 'b%06g' 1 100000 | xargs touch")

    base = {"program": program, "port": port, "user": user, "password": os.environ["QM_SUDO_PASSWORD"],
            "key": os.environ["QM_CLIENT_KEY"], "remote_dir": remote_dir, "scratch": scratch}
    rows, notes = [], []
    # QM_BENCH_LINKS=loopback,20,100 (the default: all three) picks the links.
    links = set(os.environ.get("QM_BENCH_LINKS", "loopback,20,100").split(","))
    lab = Lab(scratch)
    try:
        # Loopback.
        if "loopback" in links:
            lo = lab.netns(f"{TAG}-lo")
            lab.sshd(lo, "127.0.0.1", port)
            say("bench: loopback")
            rows += run_workloads(lo, {**base, "link": "loopback", "host": "127.0.0.1",
                                       "workloads": ["start", "idle", "connect", "listing", "download", "download-one",
                                                     "download-memory", "terminal", "memory", "wrk",
                                                     "browser-chromium", "browser-webkit",
                                                     "editor-chromium", "editor-webkit"],
                                       "uploads": [[mid, "256 MiB"], [big, "1 GiB"]],
                                       "window_uploads": [[mid, "256 MiB"]]}, scratch)

        # 20 ms round trip.
        if "20" in links:
            cli, srv = lab.netns(f"{TAG}-cli"), lab.netns(f"{TAG}-srv")
            lab.delayed_link(cli, srv)
            lab.sshd(srv, SRV_ADDR, port)
            rtt = ping_rtt(cli, SRV_ADDR)
            notes.append(f"20 ms link: ping RTT {rtt if rtt is not None else 'unmeasured'} ms "
                         f"(wirefilter -d {ONE_WAY_DELAY_MS} each way)")
            say(f"bench: 20 ms link, ping RTT {rtt} ms")
            if rtt is None:
                raise RuntimeError("no ping answer across the delayed link")
            # Size the 20 ms upload to the budget with a 64 MiB sftp probe.
            probe = os.path.join(scratch, "probe-64m.bin")
            sh("sh", "-c", f"head -c 67108864 {big} > {probe}")
            t0 = time.monotonic()
            sh("ip", "netns", "exec", cli, "sftp", "-q", "-b", "-", "-i", base["key"], "-o", f"Port={port}",
               "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
               f"{user}@{SRV_ADDR}", input=f"put {probe} {remote_dir}/probe.bin\nrm {remote_dir}/probe.bin\n",
               timeout=600)
            rate = 64 / (time.monotonic() - t0)
            size_mib, upload, note = 1024, big, ""
            if 2 * 1024 / rate > UPLOAD_BUDGET_S:
                size_mib = 256 if 2 * 256 / rate <= UPLOAD_BUDGET_S else 64
                upload = mid if size_mib == 256 else probe
                note = (f"{size_mib} MiB, not 1 GiB: sftp probe ran at {rate:.0f} MiB/s, "
                        f"1 GiB twice would take ~{2 * 1024 / rate:.0f} s")
            label = "1 GiB" if size_mib == 1024 else f"{size_mib} MiB"
            rows += run_workloads(cli, {**base, "link": "20 ms (wirefilter)", "host": SRV_ADDR, "rtt_ms": rtt,
                                        "workloads": ["connect", "listing", "download", "download-one"],
                                        "uploads": [[upload, label]], "upload_note": note}, scratch)

        # 100 ms round trip (QM_BENCH_FAR_MS) through the delay line.
        if "100" in links:
            far = lab.netns(f"{TAG}-far")
            lab.sshd(far, FAR_SSHD_ADDR, port)
            lab.delay_line(far, "127.0.0.1", FAR_SSHD_ADDR, port, FAR_ONE_WAY_DELAY_MS)
            one_way = banner_ms(far, "127.0.0.1", port)
            far_link = f"{2 * FAR_ONE_WAY_DELAY_MS:g} ms"
            notes.append(f"{far_link} link: delay line {FAR_ONE_WAY_DELAY_MS:g} ms each way, sshd's banner "
                         f"{f'{one_way:.1f}' if one_way is not None else 'unmeasured'} ms after connect "
                         "(one way and sshd's start)")
            say(f"bench: {far_link} link, banner after {one_way} ms")
            if one_way is None:
                raise RuntimeError("no banner across the delay line")
            rows += run_workloads(far, {**base, "link": f"{far_link} (delay line)", "host": "127.0.0.1",
                                        "rtt_ms": 2.0 * FAR_ONE_WAY_DELAY_MS,
                                        "workloads": ["listing", "download", "download-one"],
                                        "uploads": [[mid, "256 MiB"]]}, scratch)
    except Exception as e:
        say(f"bench: stopped: {e}")
        rows.append({"workload": "(setup)", "link": "", "ours": None, "peer": None, "unit": "", "better": "",
                     "ratio": None, "target": "", "note": f"FAILED: {e}"})
    finally:
        lab.close()
        remote(f"rm -rf {remote_dir}")
        for f in (big, mid, os.path.join(scratch, "probe-64m.bin")):
            if os.path.exists(f):
                os.unlink(f)

    cpu = sh("sh", "-c", "grep -m1 'model name' /proc/cpuinfo | cut -d: -f2").stdout.strip()
    header = (f"Quillmere vs OpenSSH {sh('ssh', '-V').stderr.strip()}, {os.cpu_count()} cores ({cpu}), "
              f"{time.strftime('%Y-%m-%d')}, suite took {time.monotonic() - t_start:.0f} s")
    if notes:
        header += "\n" + "\n".join(notes)
    if os.environ.get("QM_BENCH_ONLY"):
        header += f"\nonly the workloads {os.environ['QM_BENCH_ONLY']} (QM_BENCH_ONLY)"
    if os.environ.get("QM_BENCH_LINKS"):
        header += f"\nonly the links {os.environ['QM_BENCH_LINKS']} (QM_BENCH_LINKS)"
    text = table(rows, header)
    print(text, flush=True)
    with open(os.path.join(build, "bench-results.txt"), "w") as f:
        f.write(text + "\n")
    with open(os.path.join(build, "bench-results.json"), "w") as f:
        json.dump({"header": header, "rows": rows}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
