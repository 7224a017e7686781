#!/usr/bin/env python3
"""The fixed cost of one upload over the suite's 20 ms link.

    tests/support/with-servers bench/upload_round_trips.py PROGRAM [PROGRAM...]

A 64 KiB file is uploaded 15 times in a row through POST /upload/ by each
program given (a build before and one after a change, say), each started
afresh and connected once, against 15 `sftp put`s of the same file in one
sftp session over an already open master connection (so neither side pays a
login); two rounds, the programs and sftp in turn. Prints the median seconds
per upload of each round and the mode the last uploaded file got. At this
size the time is almost all round trips, so the figures count them
(ping RTT / answer time), which the 1 GiB row cannot show on a noisy machine.
Needs root (network namespaces, as bench/suite.py). Numbers never fail it.
"""

import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ beside the suite

SIZE = 64 * 1024
COUNT = 15
ROUNDS = 2


def inner(cfg_path):
    """In the client namespace: the uploads, then the sftp puts, per round."""
    import workloads as w
    with open(cfg_path) as f:
        w.CFG = json.load(f)
    cfg = w.CFG
    local = os.path.join(cfg["scratch"], "small-upload.bin")
    with open(local, "wb") as f:
        f.write(os.urandom(SIZE))
    remote = cfg["remote_dir"]
    name = f"{remote}/small-upload.bin"
    master = w.Master(cfg["scratch"])
    out = {}
    try:
        for _ in range(ROUNDS):
            for path in cfg["programs"]:
                program = w.Program(path, cfg["scratch"])
                program.start()
                try:
                    web = w.Web()
                    w.connect(web)
                    token = w.listing_token(web)
                    times = []
                    for _ in range(COUNT):
                        master.run(f"rm -f {name}", check=False)
                        t0 = time.monotonic()
                        r = subprocess.run(
                            ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                             "-H", f"Host: {w.WEB_HOST}:{w.WEB_PORT}", "-H", f"Cookie: {web.cookie_header()}",
                             "-F", f"csrf_token={token}", "-F", f"current_path={remote}",
                             "-F", f"file=@{local};type=application/octet-stream",
                             f"http://{w.WEB_HOST}:{w.WEB_PORT}/upload/"],
                            capture_output=True, text=True, timeout=120)
                        times.append(time.monotonic() - t0)
                        if r.stdout.strip() != "302":
                            raise RuntimeError(f"upload answered {r.stdout.strip()} {r.stderr.strip()}")
                    mode = master.run(f"stat -c %a {name}").stdout.decode().strip()
                    out.setdefault(path, []).append({"s": statistics.median(times), "mode": mode})
                finally:
                    program.stop()
            puts = w.sftp_batch([f"put {local} {remote}/sftp-{i}.bin" for i in range(COUNT)], via_master=master)
            empty = w.sftp_batch([], via_master=master)  # the session's own start and end
            out.setdefault("sftp put", []).append({"s": (puts - empty) / COUNT, "mode": ""})
            master.run(f"rm -f {remote}/sftp-*.bin {name}", check=False)
    finally:
        master.close()
    return out


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--inner":
        print(json.dumps(inner(sys.argv[2])))
        return 0
    import suite as s
    programs = [os.path.abspath(p) for p in sys.argv[1:]]
    if not programs:
        print(__doc__, file=sys.stderr)
        return 2
    port = int(os.environ["QM_SSH_PORT"])
    user = os.environ["QM_SUDO_USER"]
    home = s.sh("getent", "passwd", user).stdout.split(":")[5]
    remote_dir = f"{home}/qm-round-trips"
    scratch = os.path.join(os.environ["QM_TEST_ROOT"], "bench")
    os.makedirs(scratch, exist_ok=True)
    s.remote(f"rm -rf {remote_dir} && mkdir -p {remote_dir}")
    lab = s.Lab(scratch)
    try:
        cli, srv = lab.netns(f"{s.TAG}-cli"), lab.netns(f"{s.TAG}-srv")
        lab.delayed_link(cli, srv)
        lab.sshd(srv, s.SRV_ADDR, port)
        rtt = s.ping_rtt(cli, s.SRV_ADDR)
        cfg = {"programs": programs, "port": port, "user": user, "password": os.environ["QM_SUDO_PASSWORD"],
               "key": os.environ["QM_CLIENT_KEY"], "remote_dir": remote_dir, "scratch": scratch,
               "link": "20 ms", "host": s.SRV_ADDR}
        cfg_path = os.path.join(scratch, "round-trips.json")
        with open(cfg_path, "w") as f:
            json.dump(cfg, f)
        r = subprocess.run(["ip", "netns", "exec", cli, sys.executable, os.path.abspath(__file__), "--inner",
                            cfg_path], capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stderr, file=sys.stderr)
            return 1
        results = json.loads(r.stdout.strip().splitlines()[-1])
    finally:
        lab.close()
        s.remote(f"rm -rf {remote_dir}")
    print(f"{COUNT} uploads of {SIZE // 1024} KiB, 20 ms link (ping RTT {rtt} ms); median s per upload, by round")
    for who, rounds in results.items():
        figures = ", ".join(f"{x['s']:.3f}" + (f" (mode {x['mode']})" if x["mode"] else "") for x in rounds)
        print(f"  {who}: {figures}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
