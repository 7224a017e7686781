#!/usr/bin/env python3
"""One link's workloads, run inside the client's network namespace.

bench/suite.py starts this under `ip netns exec NS`, so the program
(listening on 127.0.0.1:8765 of that namespace), curl, sftp, ssh and wrk all
live there and reach the server namespace's sshd over the link under test.

    workloads.py CONFIG.json RESULT.json

CONFIG names the program, the sshd (host, port), the accounts, the client key
for the OpenSSH baselines, the remote scratch folder, the local upload files
and which workloads to run. RESULT receives a list of rows (see Row below).
Nothing here fails on a number: a workload that breaks is reported as a row
with its error.
"""

import concurrent.futures
import html
import http.client
import json
import os
import re
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

WEB_HOST = "127.0.0.1"
WEB_PORT = 8765


def slug():
    return re.sub(r"[^a-z0-9]+", "", CFG["link"])


def log(text):
    print(f"  [{CFG['link']}] {text}", file=sys.stderr, flush=True)


def row(workload, ours, peer, unit, better, target, note=""):
    """One table row. better is 'higher' (throughput) or 'lower' (time)."""
    ratio = None
    if isinstance(ours, (int, float)) and isinstance(peer, (int, float)) and ours > 0 and peer > 0:
        # Always oriented so that >= 1.0 means "we are at least as good" for
        # throughput rows and <= 1.0 means it for time rows, as the targets say.
        ratio = ours / peer
    return {"workload": workload, "link": CFG["link"], "ours": ours, "peer": peer,
            "unit": unit, "better": better, "ratio": ratio, "target": target, "note": note}


# ---------------------------------------------------------------- the program

class Web:
    """A tiny HTTP client with a cookie jar, for the program's routes."""

    def __init__(self):
        self.cookies = {}
        self.lock = threading.Lock()

    def cookie_header(self):
        with self.lock:
            return "; ".join(f"{k}={v}" for k, v in self.cookies.items())

    def request(self, method, path, body=None, headers=None, conn=None, timeout=600):
        own = conn is None
        c = conn or http.client.HTTPConnection(WEB_HOST, WEB_PORT, timeout=timeout)
        h = {"Host": f"{WEB_HOST}:{WEB_PORT}"}
        cookie = self.cookie_header()
        if cookie:
            h["Cookie"] = cookie
        if isinstance(body, dict):
            body = urllib.parse.urlencode(body)
            h["Content-Type"] = "application/x-www-form-urlencoded"
        h.update(headers or {})
        try:
            c.request(method, path, body, h)
            r = c.getresponse()
            data = r.read()
            with self.lock:
                for k, v in r.getheaders():
                    if k.lower() == "set-cookie":
                        name, _, value = v.split(";", 1)[0].partition("=")
                        self.cookies[name.strip()] = value.strip()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            if own:
                c.close()

    @staticmethod
    def token(html):
        m = re.search(rb'name="csrf_token" value="([^"]+)"', html)
        if not m:
            raise RuntimeError("no csrf_token in the page")
        return m.group(1).decode()


class Program:
    """build/quillmere started by us, in this namespace, under the harness's DISPLAY."""

    def __init__(self, path, logdir):
        self.path = path
        self.logdir = logdir
        self.proc = None
        self.starts = 0
        self.spawned = None

    def start(self):
        """Starts the program; answers seconds from spawn to GET / answered 200."""
        self.starts += 1
        out = open(os.path.join(self.logdir, f"quillmere-{slug()}-{self.starts}.log"), "wb")
        t0 = self.spawned = time.monotonic()
        self.proc = subprocess.Popen([self.path], stdout=out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        deadline = t0 + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"the program exited with {self.proc.returncode} (see {out.name})")
            try:
                c = http.client.HTTPConnection(WEB_HOST, WEB_PORT, timeout=2)
                c.request("GET", "/", headers={"Host": f"{WEB_HOST}:{WEB_PORT}"})
                if c.getresponse().status == 200:
                    c.close()
                    return time.monotonic() - t0
                c.close()
            except OSError:
                pass
            time.sleep(0.002)
        raise RuntimeError("the program did not answer GET / within 30 s")

    def shown(self, still_s=2.0, limit_s=15.0):
        """Seconds from spawn to the screen's last change before it stays the same for
        `still_s`: when the window's page is drawn whole, as the user sees it. The screen
        is read with ImageMagick's `import` (some 50 ms a read)."""
        last, changed = None, None
        while time.monotonic() - self.spawned < limit_s:
            r = subprocess.run(["import", "-window", "root", "-format", "%#", "info:"],
                               capture_output=True, text=True, timeout=10)
            now = time.monotonic()
            if r.returncode != 0:
                raise RuntimeError(f"import cannot read the screen: {r.stderr.strip()[:200]}")
            if r.stdout != last:
                last, changed = r.stdout, now
            elif changed is not None and now - changed >= still_s:
                return changed - self.spawned
        raise RuntimeError(f"the screen kept changing for {limit_s:.0f} s after the start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        # The port must be free again before the next start.
        for _ in range(100):
            try:
                c = http.client.HTTPConnection(WEB_HOST, WEB_PORT, timeout=0.2)
                c.request("GET", "/")
                c.close()
                time.sleep(0.05)
            except OSError:
                return

    def status(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        return None

    def processes(self):
        """The program and every process below it (WebKit's web and network processes)."""
        found, todo = [], [self.proc.pid]
        while todo:
            pid = todo.pop()
            found.append(pid)
            try:
                for task in os.listdir(f"/proc/{pid}/task"):
                    with open(f"/proc/{pid}/task/{task}/children") as f:
                        todo += [int(c) for c in f.read().split()]
            except OSError:
                pass
        return found

    def reset_peak(self):
        """Resets VmHWM to the current RSS (clear_refs 5); False if the kernel refuses."""
        try:
            with open(f"/proc/{self.proc.pid}/clear_refs", "w") as f:
                f.write("5")
            return True
        except OSError:
            return False


class RssSampler:
    """Samples VmRSS every 10 ms: a second view of the peak besides VmHWM."""

    def __init__(self, program):
        self.program = program
        self.peak = 0
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop_flag.is_set():
            try:
                self.peak = max(self.peak, self.program.status("VmRSS") or 0)
            except OSError:
                return
            time.sleep(0.01)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_flag.set()
        self.thread.join()


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def thread_times(pids):
    """{(process name, thread name): CPU seconds (utime + stime)} of every thread of `pids`."""
    times = {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                process = f.read().strip()
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            fields = stat[stat.rindex(")") + 2:].split()
            key = (process, name, pid, int(task))
            times[key] = (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    return times


def connect(web):
    """GET / for the token, POST / to connect, GET the first listing. Seconds."""
    status, _, page = web.request("GET", "/")
    token = Web.token(page)
    form = {"csrf_token": token, "host": CFG["host"], "port": str(CFG["port"]),
            "username": CFG["user"], "password": CFG["password"]}
    t0 = time.monotonic()
    status, headers, page = web.request("POST", "/", form)
    if status != 302:
        text = re.search(rb'id="error-text">([^<]*)<', page)
        raise RuntimeError(f"connect answered {status}: {text.group(1).decode() if text else '?'}")
    location = urllib.parse.urlsplit(headers.get("location", "/explorer/"))
    target = location.path + ("?" + location.query if location.query else "")
    status, _, page = web.request("GET", target)
    elapsed = time.monotonic() - t0
    if status != 200 or b"csrf_token" not in page:
        raise RuntimeError(f"first listing answered {status}")
    return elapsed


def listing_token(web):
    status, _, page = web.request("GET", "/explorer/?path=" + urllib.parse.quote(CFG["remote_dir"]))
    if status != 200:
        raise RuntimeError(f"listing of the scratch folder answered {status}")
    return Web.token(page)


# ---------------------------------------------------------------- OpenSSH side

def ssh_opts(key=True):
    common = ["-o", f"Port={CFG['port']}", "-o", "StrictHostKeyChecking=no",
              "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"]
    if not key:
        return common + ["-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password"]
    return ["-i", CFG["key"], *common, "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes"]


def target():
    return f"{CFG['user']}@{CFG['host']}"


class Master:
    """An OpenSSH master connection (ControlMaster), opened once for the baselines."""

    def __init__(self, tmp):
        self.path = os.path.join(tmp, f"ctl-{slug()}")
        subprocess.run(["ssh", *ssh_opts(), "-o", "ControlMaster=yes", "-o", f"ControlPath={self.path}",
                        "-o", "ControlPersist=yes", "-f", "-N", target()], check=True, timeout=60)

    def opts(self):
        return [*ssh_opts(), "-o", "ControlMaster=no", "-o", f"ControlPath={self.path}"]

    def run(self, command, check=True, **kw):
        return subprocess.run(["ssh", *self.opts(), target(), command], check=check,
                              capture_output=True, timeout=600, **kw)

    def close(self):
        subprocess.run(["ssh", *self.opts(), "-O", "exit", target()], capture_output=True, timeout=30)


# The cipher the program prefers: the peer's upload uses it too, so the
# rows compare the clients and not their ciphers' costs.
SAME_CIPHER = ["-o", "Ciphers=aes256-gcm@openssh.com"]


def sftp_batch(lines, via_master=None, extra=()):
    with tempfile.NamedTemporaryFile("w", delete=False, suffix=".batch") as f:
        f.write("\n".join(lines) + "\n")
        batch = f.name
    opts = via_master.opts() if via_master else ssh_opts()
    try:
        t0 = time.monotonic()
        subprocess.run(["sftp", "-q", "-b", batch, *opts, *extra, target()], check=True,
                       capture_output=True, timeout=1800)
        return time.monotonic() - t0
    finally:
        os.unlink(batch)


# ---------------------------------------------------------------- workloads

def cpu_seconds(pid):
    """User and system CPU of a process (all its threads) so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu_seconds():
    """User and system CPU of every child waited for so far (and theirs)."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def w1_upload(web, program, master, local, size_label, memory):
    """Upload through POST /upload/ (curl multipart) vs `sftp put` with the same cipher.

    Also the CPU each side's client spends per MiB: the program's process
    against `sftp` and the `ssh` it runs (sshd and sftp-server serve both
    alike); curl's own is not counted."""
    remote = CFG["remote_dir"]
    name = os.path.basename(local)
    size = os.path.getsize(local)
    token = listing_token(web)
    master.run(f"rm -f {remote}/{name}", check=False)
    base_rss = program.status("VmRSS")
    reset = program.reset_peak()
    cpu0 = cpu_seconds(program.proc.pid)
    with RssSampler(program) as sampler:
        t0 = time.monotonic()
        r = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                            "-H", f"Host: {WEB_HOST}:{WEB_PORT}", "-H", f"Cookie: {web.cookie_header()}",
                            "-F", f"csrf_token={token}", "-F", f"current_path={remote}",
                            "-F", f"file=@{local};type=application/octet-stream",
                            f"http://{WEB_HOST}:{WEB_PORT}/upload/"],
                           capture_output=True, text=True, timeout=1800)
        ours = time.monotonic() - t0
    ours_cpu = cpu_seconds(program.proc.pid) - cpu0
    hwm = program.status("VmHWM") if reset else None
    landed = master.run(f"stat -c %s {remote}/{name}", check=False).stdout.decode().strip()
    if r.returncode != 0 or r.stdout.strip() != "302" or landed != str(size):
        raise RuntimeError(f"upload: curl {r.returncode} http {r.stdout.strip()} {r.stderr.strip()}; "
                           f"remote size {landed or 'missing'} of {size}")
    master.run(f"rm -f {remote}/{name}", check=False)
    peer_cpu0 = children_cpu_seconds()
    peer = sftp_batch([f"put {local} {remote}/{name}"], extra=SAME_CIPHER)
    peer_cpu = children_cpu_seconds() - peer_cpu0
    landed = master.run(f"stat -c %s {remote}/{name}", check=False).stdout.decode().strip()
    master.run(f"rm -f {remote}/{name}", check=False)
    if landed != str(size):
        raise RuntimeError(f"sftp put left {landed or 'nothing'} of {size} bytes")
    mib = size / 2**20
    # Where one channel's window caps the rate (100 ms: about 20 MiB/s), an
    # upload spread over several file sessions is to take at most half of
    # sftp's time.
    target = ">= 2.0" if CFG["link"].startswith("100 ms") else ">= 1.0"
    note = CFG.get("upload_note", "")
    note = (note + "; " if note else "") + f"{ours:.2f} s vs {peer:.2f} s"
    rows = [row(f"1 upload {size_label} (MiB/s)", mib / ours, mib / peer, "MiB/s", "higher", target, note)]
    if CFG["link"] == "loopback":
        rows.append(row(f"1 upload {size_label}: client CPU (ms per MiB)", ours_cpu * 1000 / mib,
                        peer_cpu * 1000 / mib, "ms/MiB", "lower", "<= 1.0",
                        f"the program's process vs sftp + its ssh, both aes256-gcm; "
                        f"{ours_cpu:.2f} s vs {peer_cpu:.2f} s"))
    if memory is not None:
        peak = max(v for v in (hwm, sampler.peak) if v)
        memory.append((size_label, peak, base_rss, hwm, sampler.peak))
    return rows


def w2_download(web, master, tmp, rounds=3):
    """50 downloads of a 2 MiB file on one HTTP connection vs 50 gets in one sftp session.

    Ours and the peer take turns, `rounds` times each, and the row gives the
    median of each side: the machine's pace drifts over a minute.
    """
    remote = f"{CFG['remote_dir']}/dl.bin"
    n = 50
    # Both sides write into memory (tmpfs) when the machine has one: the
    # disk's writeback of 200 MiB would otherwise land on whichever side
    # happens to run when the kernel flushes.
    mem = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else tmp
    out = tempfile.mkdtemp(prefix=f"qmbench-dl-{slug()}-", dir=mem)
    url = f"http://{WEB_HOST}:{WEB_PORT}/download/?path=" + urllib.parse.quote(remote)
    ours, peer, connects = [], [], 0
    try:
        for _ in range(rounds):
            args = ["curl", "-sS", "-f", "-H", f"Host: {WEB_HOST}:{WEB_PORT}", "-H",
                    f"Cookie: {web.cookie_header()}", "-w", "%{num_connects}\n"]
            for i in range(n):
                args += [url, "-o", os.path.join(out, f"ours{i}")]
            t0 = time.monotonic()
            r = subprocess.run(args, capture_output=True, text=True, timeout=600)
            ours.append(time.monotonic() - t0)
            connects = sum(int(x) for x in r.stdout.split() if x.isdigit())
            sizes = {os.path.getsize(os.path.join(out, f"ours{i}")) for i in range(n)
                     if os.path.exists(os.path.join(out, f"ours{i}"))}
            if r.returncode != 0 or sizes != {2 * 2**20}:
                raise RuntimeError(f"download: curl {r.returncode} {r.stderr.strip()} sizes {sizes}")
            peer.append(sftp_batch([f"get {remote} {os.path.join(out, f'peer{i}')}" for i in range(n)],
                                   via_master=master))
            sizes = {os.path.getsize(os.path.join(out, f"peer{i}")) for i in range(n)}
            if sizes != {2 * 2**20}:
                raise RuntimeError(f"sftp get sizes {sizes}")
            for name in os.listdir(out):
                os.unlink(os.path.join(out, name))
    finally:
        subprocess.run(["rm", "-rf", out])
    o, p = statistics.median(ours), statistics.median(peer)
    mib = n * 2
    return [row("2 download 50 x 2 MiB (MiB/s)", mib / o, mib / p, "MiB/s", "higher", ">= 1.0",
                f"median of {rounds} taking turns: {o:.2f} s vs {p:.2f} s; curl made {connects} TCP "
                "connection(s) for the 50; sftp over the master connection; files written to memory")]


def w2_download_one(web, master, tmp, reps=5):
    """One download of the 2 MiB file at a time, in round trips of the link.

    Ours: a GET on an HTTP connection opened before the clock starts, as the
    page's own fetch finds one, on a program connection whose spare file
    session is ready (a pause between downloads lets it start); the body
    goes to memory. A curl started for each download is timed beside it:
    its own start is part of that figure. The peer: one `sftp get` over the
    master connection, which opens its own session each time (its process
    start is in its figure, as it is in a user's).
    """
    remote = f"{CFG['remote_dir']}/dl.bin"
    rtt = CFG.get("rtt_ms")
    mem = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else tmp
    out = tempfile.mkdtemp(prefix=f"qmbench-dl1-{slug()}-", dir=mem)
    path = "/download/?path=" + urllib.parse.quote(remote)
    ours, with_curl, peer = [], [], []
    try:
        for i in range(reps):
            time.sleep(0.5)
            conn = http.client.HTTPConnection(WEB_HOST, WEB_PORT, timeout=120)
            conn.connect()
            try:
                t0 = time.monotonic()
                status, _, data = web.request("GET", path, conn=conn)
                ours.append(time.monotonic() - t0)
            finally:
                conn.close()
            if status != 200 or len(data) != 2 * 2**20:
                raise RuntimeError(f"download: status {status}, {len(data)} bytes")
            time.sleep(0.5)
            dest = os.path.join(out, f"ours{i}")
            t0 = time.monotonic()
            r = subprocess.run(["curl", "-sS", "-f", "-H", f"Host: {WEB_HOST}:{WEB_PORT}", "-H",
                                f"Cookie: {web.cookie_header()}", f"http://{WEB_HOST}:{WEB_PORT}{path}",
                                "-o", dest], capture_output=True, text=True, timeout=120)
            with_curl.append(time.monotonic() - t0)
            if r.returncode != 0 or os.path.getsize(dest) != 2 * 2**20:
                raise RuntimeError(f"download: curl {r.returncode} {r.stderr.strip()}")
            peer.append(sftp_batch([f"get {remote} {os.path.join(out, f'peer{i}')}"], via_master=master))
    finally:
        subprocess.run(["rm", "-rf", out])
    o, c, p = statistics.median(ours), statistics.median(with_curl), statistics.median(peer)
    trips = (f"; {o * 1000 / rtt:.2f} round trips of {rtt:.1f} ms ({c * 1000 / rtt:.2f} with curl's start,"
             f" sftp {p * 1000 / rtt:.2f})") if rtt else f"; with curl's start {c:.3f} s"
    return [row("2 one download of 2 MiB (s)", o, p, "s", "lower", "<= 3 round trips" if rtt else "<= 1.0",
                f"median of {reps} taking turns, on a kept HTTP connection{trips}; sftp over the master "
                f"connection")]


def listing_rows(page):
    """Entries in a listing page: its rows text holds ten "/"-ended fields each."""
    m = re.search(rb'<div hidden id="listing-data">([^<]*)</div>', page)
    if not m:
        return 0
    return json.loads(html.unescape(m.group(1).decode()))["rows"].count("/") // 10


def w3_listing(web, master, reps=5):
    """Listing page of 10,000 files + 1,000 symlinks vs `ls -l` over a master connection."""
    folder = f"{CFG['remote_dir']}/list"
    path = "/explorer/?path=" + urllib.parse.quote(folder)
    conn = http.client.HTTPConnection(WEB_HOST, WEB_PORT, timeout=120)
    ours, peer, size = [], [], 0
    # Taking turns, so that a drift in the machine's pace falls on both.
    for _ in range(reps):
        t0 = time.monotonic()
        status, _, page = web.request("GET", path, conn=conn)
        ours.append(time.monotonic() - t0)
        if status != 200 or listing_rows(page) < 11000:
            raise RuntimeError(f"listing answered {status} with {listing_rows(page)} rows")
        size = len(page)
        t0 = time.monotonic()
        r = master.run(f"ls -l {folder}")
        peer.append(time.monotonic() - t0)
        if r.stdout.count(b"\n") < 11000:
            raise RuntimeError("ls -l printed too few lines")
    status, _, empty = web.request("GET", "/explorer/?path=" + urllib.parse.quote(f"{CFG['remote_dir']}/empty"),
                                   conn=conn)
    conn.close()
    o, p = statistics.median(ours), statistics.median(peer)
    rows = [row("3 listing 10k files + 1k links (s)", o, p, "s", "lower", "<= 1.0",
                f"median of {reps} taking turns; the first, before the folder's links are known, "
                f"{ours[0]:.3f} s; page {size // 1024} KiB")]
    if status == 200 and listing_rows(empty) == 0:
        rows.append(row("3 listing page bytes per row", (size - len(empty)) / 11000, None, "B", "lower",
                        "< 320 B", f"(page of 11,000 - page of an empty folder) / 11,000; {len(empty)} B empty"))
    return rows


def last_json(r, label):
    """The JSON object a finished driver `r` printed last, unless it names an error."""
    try:
        data = json.loads(r.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        raise RuntimeError(f"{label}: exit {r.returncode}: {r.stderr.strip()[-300:]}")
    if data.get("error"):
        raise RuntimeError(f"{label}: {data['error'][:300]}")
    return data


def node_json(script, cfg, label, args=(), timeout=600):
    """Runs bench/SCRIPT with node on a file holding `cfg` (the login and what
    to measure); its last line of output is a JSON object, returned unless it
    names an error."""
    cfg_path = os.path.join(CFG["scratch"], f"{os.path.splitext(script)[0]}-{slug()}.json")
    with open(cfg_path, "w") as f:
        json.dump({"host": CFG["host"], "port": CFG["port"], "user": CFG["user"],
                   "password": CFG["password"], **cfg}, f)
    here = os.path.dirname(os.path.abspath(__file__))
    r = subprocess.run(["node", os.path.join(here, script), cfg_path, *args], capture_output=True,
                       text=True, timeout=timeout)
    return last_json(r, label)


def w7_browser(engine, master):
    """The listing page in a real browser: open, filter, sort; 100,000 entries and the tab's memory."""
    folder = f"{CFG['remote_dir']}/list"
    last = master.run(f"ls -U -A {folder} | tail -n 1").stdout.decode().strip()
    data = node_json("browser_timings.mjs", {"folder": folder, "big_folder": f"{CFG['remote_dir']}/big",
                                             "last_name": last}, engine, [engine])
    name = {"chromium": "Chromium", "webkit": "WebKitGTK"}[engine]
    return [
        row(f"7 {name}: 11,000 entries to loaded and idle (ms)", data["open_ms"], None, "ms", "lower",
            "< 1000 ms", f"median of 3, from navigation start; {data['rows']}"),
        row(f"7 {name}: filter keystroke (ms)", data["filter_max_ms"], None, "ms", "lower", "< 100 ms",
            f"typing the last name 3 times: median of each typing's slowest keystroke (worst "
            f"{data['filter_worst_ms']:.0f}, median of all {data['filter_median_ms']:.1f}); "
            f"{data['filter_result']}"),
        row(f"7 {name}: sort by name (ms)", data["sort_max_ms"], None, "ms", "lower", "< 200 ms",
            "3 times: median of the slower of ascending and descending, to the next frame "
            f"(worst {data['sort_worst_ms']:.0f})"),
        row(f"7 {name}: 100,000 entries to loaded and idle (ms)", data["big_open_ms"], None, "ms", "lower",
            "< 5000 ms", data["big_rows"]),
        row(f"7 {name}: tab memory, 100,000 entries (MiB)", data["big_rss"] / 2**20, None, "MiB", "lower",
            "< 500 MiB", "resident size of the page's renderer process"),
    ]


def w8_editor(engine, master):
    """Keystrokes in the editor on a 2 MiB one-line file, against a 1 KiB one-line file."""
    big, small = f"{CFG['remote_dir']}/oneline-2m.txt", f"{CFG['remote_dir']}/oneline-1k.txt"
    # Base64 of random bytes: one line, no spaces, exactly 2 MiB and 1 KiB.
    master.run(f"head -c 1572864 /dev/urandom | base64 -w0 > {big} && "
               f"head -c 768 /dev/urandom | base64 -w0 > {small}")
    data = node_json("editor_timings.mjs", {"file": big, "small_file": small}, engine, [engine])
    name = {"chromium": "Chromium", "webkit": "WebKitGTK"}[engine]
    return [
        row(f"8 {name}: editor keystroke, 2 MiB on one line (ms)", data["big_start_median_ms"],
            data["small_start_median_ms"], "ms", "lower", "< 100 ms",
            f"peer: the same in a 1 KiB one-line file; median of {data['keys']} keys at the start "
            f"(worst {data['big_start_max_ms']:.0f}); at the end of the shown part "
            f"{data['big_end_median_ms']:.0f} (worst {data['big_end_max_ms']:.0f}), "
            f"1 KiB {data['small_end_median_ms']:.0f}"),
    ]


def w1_window_upload(program, master, local, size_label):
    """One file through the listing's upload control: in the program's window
    (its file chooser typed into, bench/window_upload.cpp), in Chromium
    (bench/browser_upload.mjs) and by `sftp put`, each timed until the file
    stands complete at its target."""
    remote = CFG["remote_dir"]
    name = os.path.basename(local)
    mib = os.path.getsize(local) / 2**20

    chromium = node_json("browser_upload.mjs", {"folder": remote, "file": local}, "chromium upload",
                         timeout=1800)

    master.run(f"rm -f {remote}/{name}", check=False)
    peer = sftp_batch([f"put {local} {remote}/{name}"])
    master.run(f"rm -f {remote}/{name}", check=False)

    # The window brings its own server on the fixed port: the program steps aside.
    program.stop()
    driver = os.path.join(os.path.dirname(CFG["program"]), "tests", "window_upload")
    env = {**os.environ, "QM_BENCH_HOST": CFG["host"], "QM_BENCH_PORT": str(CFG["port"]),
           "QM_BENCH_USER": CFG["user"], "QM_BENCH_PASSWORD": CFG["password"]}
    r = subprocess.run([driver, local, remote], capture_output=True, text=True, timeout=1800, env=env)
    window = last_json(r, "window upload")
    note = (f"{window['seconds']:.2f} s vs sftp {peer:.2f} s; WebKit CPU during it: web process "
            f"{window['web_cpu']:.1f} s, network process {window['network_cpu']:.1f} s; "
            f"page reported it: {'yes' if window['told'] else 'no'}")
    return [row(f"1 window upload {size_label} (MiB/s)", mib / window["seconds"], mib / peer, "MiB/s",
                "higher", ">= 0.8", note),
            row(f"1 Chromium upload {size_label} (MiB/s)", mib / chromium["seconds"], mib / peer, "MiB/s",
                "higher", "-", f"{chromium['seconds']:.2f} s vs sftp {peer:.2f} s, same run")]


# OpenSSH's default MaxSessions: sessions one connection may hold at once,
# a master connection's multiplexed ones included.
STOCK_MAX_SESSIONS = 10


def w4_terminal(web, master, n=64):
    """64 concurrent `sleep 1; echo ok` on one session vs 64 ssh over one master.

    The server runs with OpenSSH's default limits, so neither side has more
    than 10 sessions at once: ours wait for a channel in turn, and the peer's
    64 ssh run at most 10 at a time over the master (more are refused)."""
    token = listing_token(web)
    command = "sleep 1; echo ok"
    results = [None] * n

    def one(i):
        try:
            status, _, body = web.request("POST", "/terminal/", {"command": command},
                                          headers={"X-CSRF-Token": token}, timeout=120)
            results[i] = status == 200 and json.loads(body).get("output", "").strip() == "ok"
        except Exception as e:  # reported below as a failed command
            results[i] = repr(e)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ours = time.monotonic() - t0
    bad = [r for r in results if r is not True]
    if bad:
        raise RuntimeError(f"{len(bad)} of {n} terminal commands failed: {bad[:3]}")

    def peer_one(_):
        return subprocess.run(["ssh", *master.opts(), target(), command], capture_output=True,
                              timeout=120).stdout

    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=STOCK_MAX_SESSIONS) as pool:
        outs = list(pool.map(peer_one, range(n)))
    peer = time.monotonic() - t0
    bad = [o for o in outs if o.strip() != b"ok"]
    if bad:
        raise RuntimeError(f"{len(bad)} of {n} ssh commands failed: {bad[:2]}")
    return [row("4 terminal 64 x `sleep 1; echo ok` (s)", ours, peer, "s", "lower", "<= 1.0",
                f"wall time, all 64 asked at once; {STOCK_MAX_SESSIONS} sessions at a time (MaxSessions)")]


def w6_idle(program, settle_s=3, window_s=10):
    """CPU of the program and its WebKit processes while the window shows the connect page
    and nobody touches it: utime + stime from /proc over `window_s` seconds."""
    time.sleep(settle_s)
    pids = program.processes()
    before = thread_times(pids)
    time.sleep(window_s)
    after = thread_times(program.processes())
    per_process, per_thread = {}, {}
    for key, spent in after.items():
        used = spent - before.get(key, 0.0)
        process, thread = key[0], key[1]
        per_process[process] = per_process.get(process, 0.0) + used
        per_thread[f"{process}/{thread}"] = per_thread.get(f"{process}/{thread}", 0.0) + used
    total = sum(per_process.values())
    busiest = sorted(((v, k) for k, v in per_thread.items() if v > 0), reverse=True)[:4]
    note = ", ".join(f"{k} {v * 1000:.0f} ms" for k, v in sorted(per_process.items(), key=lambda kv: -kv[1]))
    note += f" over {window_s} s, {len(pids)} processes"
    if busiest:
        note += "; busiest threads: " + ", ".join(f"{k} {v * 1000:.0f} ms" for v, k in busiest)
    return [row("6 idle CPU, window on the connect page (% of a core)", 100 * total / window_s, None, "%",
                "lower", "< 0.5 %", note)]


def w6_download_memory(web, program, n=200):
    """RSS of the program around `n` downloads of the 2 MiB file asked for all at once, and
    10 s later: what the process gives back once the answers are freed."""
    url = "/download/?path=" + urllib.parse.quote(f"{CFG['remote_dir']}/dl.bin")
    refused = [0]

    def one(_):
        # The server serves 128 connections at once and closes the others
        # unread; those are asked again.
        for _ in range(50):
            try:
                status, _, data = web.request("GET", url, timeout=120)
                if status == 200 and len(data) == 2 * 2**20:
                    return True
                return False
            except OSError:
                refused[0] += 1
                time.sleep(0.05)
        return False

    idle = program.status("VmRSS")
    with RssSampler(program) as sampler:
        t0 = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=n) as pool:
            done = sum(pool.map(one, range(n)))
        took = time.monotonic() - t0
    after = program.status("VmRSS")
    settled = []
    for _ in range(10):
        time.sleep(1)
        settled.append(program.status("VmRSS"))
    if done != n:
        raise RuntimeError(f"{n - done} of {n} downloads failed")
    mib = 2**20
    return [row(f"6 RSS 10 s after {n} parallel downloads (MiB)", settled[-1] / mib, None, "MiB", "lower",
                "back near idle",
                f"before {idle / mib:.0f}, peak {sampler.peak / mib:.0f} (sampled), right after {after / mib:.0f}, "
                f"settled {settled[-1] / mib:.0f} ({(settled[-1] - idle) / mib:+.0f} over before); "
                f"{n} x 2 MiB in {took:.1f} s, {refused[0]} connection(s) asked again")]


def w5_connect(web, reps=5):
    """Connect POST to first listing vs `sshpass ssh host true` with a password."""
    ours = [connect(web) for _ in range(reps)]
    peer = []
    for _ in range(reps):
        t0 = time.monotonic()
        subprocess.run(["sshpass", "-p", CFG["password"], "ssh", *ssh_opts(key=False), target(), "true"], check=True, capture_output=True, timeout=60)
        peer.append(time.monotonic() - t0)
    return [row("5 connect + first listing (s)", statistics.median(ours), statistics.median(peer), "s",
                "lower", "<= 1.0", f"median of {reps}; peer: password login + `true`")]


def w6_wrk():
    r = subprocess.run(["wrk", "-t", "4", "-c", "16", "-d", "10s", f"http://{WEB_HOST}:{WEB_PORT}/"],
                       capture_output=True, text=True, timeout=60)
    m = re.search(r"Requests/sec:\s*([\d.]+)", r.stdout)
    if not m:
        raise RuntimeError(f"wrk: {r.stdout.strip()} {r.stderr.strip()}")
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", r.stdout)
    note = "16 connections, 4 threads, 10 s"
    if errors:
        note += f"; {errors.group(1)} non-2xx answers"
    return [row("6 GET / requests per second", float(m.group(1)), None, "req/s", "higher", "(no peer)", note)]


def guarded(rows, name, fn, *args):
    log(f"{name} ...")
    t0 = time.monotonic()
    try:
        rows.extend(fn(*args))
    except Exception as e:
        log(f"{name} failed: {e}")
        rows.append(row(name, None, None, "", "", "", f"FAILED: {e}"))
    log(f"{name} done in {time.monotonic() - t0:.1f} s")


def main():
    global CFG
    with open(sys.argv[1]) as f:
        CFG = json.load(f)
    out_path = sys.argv[2]
    want = set(CFG["workloads"])
    tmp = tempfile.mkdtemp(prefix=f"qmbench-{slug()}-", dir=CFG["scratch"])
    program = Program(CFG["program"], CFG["scratch"])
    rows, memory = [], []
    master = None
    try:
        master = Master(tmp)
        if "start" in want:
            starts, shown, unseen = [], [], None
            for i in range(5):
                starts.append(program.start())
                if unseen is None:
                    try:
                        shown.append(program.shown())
                    except (OSError, RuntimeError, subprocess.TimeoutExpired) as e:
                        unseen = str(e)
                if i < 4:
                    program.stop()
            rows.append(row("5 start to connect page answered (s)", statistics.median(starts), None, "s",
                            "lower", "< 0.200 s",
                            f"median of 5 ({min(starts):.3f}-{max(starts):.3f}); no peer"))

            def shown_row():
                if unseen is not None:
                    raise RuntimeError(unseen)
                return [row("5 start to connect page shown in the window (s)", statistics.median(shown),
                            None, "s", "lower", "-",
                            f"median of 5 ({min(shown):.2f}-{max(shown):.2f}), the screen's last change "
                            "before 2 s without one; no peer")]
            guarded(rows, "5 start to connect page shown in the window (s)", shown_row)
        else:
            program.start()
        if "idle" in want:
            guarded(rows, "6 idle", w6_idle, program)
        web = Web()
        if "connect" in want:
            guarded(rows, "5 connect", w5_connect, web)
        else:
            connect(web)
        if "listing" in want:
            guarded(rows, "3 listing", w3_listing, web, master)
        if "download" in want:
            guarded(rows, "2 download", w2_download, web, master, tmp)
        if "download-one" in want:
            guarded(rows, "2 one download", w2_download_one, web, master, tmp)
        if "download-memory" in want:
            guarded(rows, "6 download memory", w6_download_memory, web, program)
        if "terminal" in want:
            guarded(rows, "4 terminal", w4_terminal, web, master)
        for local, label in CFG["uploads"]:
            guarded(rows, f"1 upload {label}", w1_upload, web, program, master, local, label,
                    memory if "memory" in want else None)
        if memory is not None:
            for label, peak, base, hwm, sampled in memory:
                rows.append(row(f"6 peak RSS during upload {label} (MiB)", peak / 2**20, None, "MiB", "lower",
                                "< 64 MiB, flat",
                                f"growth {(peak - base) / 2**20:+.1f} MiB over idle {base / 2**20:.0f} MiB; VmHWM "
                                f"{(hwm or 0) / 2**20:.0f}, sampled {sampled / 2**20:.0f}"))
        if "wrk" in want:
            guarded(rows, "6 wrk", w6_wrk)
        for engine in ("chromium", "webkit"):
            if f"browser-{engine}" in want:
                guarded(rows, f"7 browser {engine}", w7_browser, engine, master)
        for engine in ("chromium", "webkit"):
            if f"editor-{engine}" in want:
                guarded(rows, f"8 editor {engine}", w8_editor, engine, master)
        # Last: the window's driver takes the program's port.
        for local, label in CFG.get("window_uploads", []):
            guarded(rows, f"1 window upload {label}", w1_window_upload, program, master, local, label)
    except Exception as e:
        log(f"stopped: {e}")
        rows.append(row("(setup)", None, None, "", "", "", f"FAILED: {e}"))
    finally:
        program.stop()
        if master:
            master.close()
        subprocess.run(["rm", "-rf", tmp])
        with open(out_path, "w") as f:
            json.dump(rows, f)


if __name__ == "__main__":
    main()
