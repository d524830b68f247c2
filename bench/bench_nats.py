#!/usr/bin/python3
"""qlsn publish and qlsn stream nats:// against plain libnats programs.

    bench_nats.py [--build build/default] [--runs 5] [--frames 4000000] [--smoke]

Starts a nats-server with JetStream (file storage, one replica) on a free
loopback port and measures, RUNS times each, alternating:

- publish: `qlsn publish sim://fast -n FRAMES` (bytes stored / wall time)
  against `qlsn_nats_plain js-publish` of as many messages of the same mean
  size (asynchronous, every acknowledgement awaited);
- core publish: the same with --no-jetstream against `qlsn_nats_plain publish`;
- consumer: `qlsn stream nats://... -f raw -o /dev/null` against
  `qlsn_nats_plain pull` of the same messages;
- latency: device buffer taken (the Qlsn-Time header) to a remote JetStream
  consumer, sim://demo at its 1000 frames/s, p50 and p99;
- publisher resident memory while the server is down, for several windows
  (its peak, and above that of the smallest window).

Each ratio is printed as median [min-max] of the runs.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Server:
    def __init__(self, store):
        self.port = free_port()
        self.store = store
        self.proc = None

    def start(self):
        self.log = open(os.path.join(self.store, "server.log"), "a")
        program = shutil.which("nats-server") or "/usr/sbin/nats-server"
        self.proc = subprocess.Popen([program, "-js", "-sd", self.store, "-a", "127.0.0.1", "-p", str(self.port)],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("nats-server did not start")

    def stop(self):
        if self.proc:
            self.proc.kill()
            self.proc.wait()
            self.proc = None

    @property
    def url(self):
        return "nats://127.0.0.1:%d" % self.port


def run(cmd, **kw):
    t = time.monotonic()
    p = subprocess.run(cmd, capture_output=True, text=True, **kw)
    return time.monotonic() - t, p


def summary(stderr):
    start = stderr.find("{")
    return json.loads(stderr[start:stderr.rfind("}") + 1])


def plain(build, *args):
    _, p = run([os.path.join(build, "bin", "qlsn_nats_plain")] + [str(a) for a in args])
    if p.returncode != 0:
        raise SystemExit("qlsn_nats_plain %s: %s" % (args[0], p.stderr))
    words = p.stdout.split()
    return dict(zip(words[0::2], map(float, words[1::2])))


def fmt(values):
    return "%.3f [%.3f-%.3f]" % (statistics.median(values), min(values), max(values))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/default")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--frames", type=int, default=4000000)
    ap.add_argument("--smoke", action="store_true", help="one short run of each, checked, no figures")
    a = ap.parse_args()
    if a.smoke:
        a.runs, a.frames = 1, 100000
    qlsn = os.path.join(a.build, "bin", "qlsn")
    store = tempfile.mkdtemp(prefix="qlsn-bench-nats-")
    server = Server(store)
    server.start()
    try:
        js_ratio, core_ratio, read_ratio = [], [], []
        for i in range(a.runs):
            prefix = "b%d" % i
            stream = prefix.upper()
            wall, p = run([qlsn, "publish", "sim://fast", "--name", "fast", "-n", str(a.frames), "--buffers", "64",
                           "--prefix", prefix, "--server", server.url, "--json"])
            if p.returncode not in (0, 3):
                raise SystemExit("qlsn publish: " + p.stderr)
            s = summary(p.stderr)
            msgs, nbytes = s["messages_stored"], s["bytes_stored"]
            size = nbytes // msgs
            ref = plain(a.build, "js-publish", server.url, "P%d" % i, "p%d.x" % i, msgs, size)
            js_ratio.append((nbytes / wall) / (ref["bytes"] / ref["seconds"]))

            rwall, r = run([qlsn, "stream", "%s/%s.fast" % (server.url, prefix), "-f", "raw", "-o", "/dev/null",
                            "--json"])
            if r.returncode not in (0, 3):
                raise SystemExit("qlsn stream: " + r.stderr)
            rs = summary(r.stderr)
            pref = plain(a.build, "pull", server.url, stream, "%s.fast.frames" % prefix, msgs)
            read_ratio.append((rs["frames_written"] * 32 / rwall) / (pref["bytes"] / pref["seconds"]))

            cwall, c = run([qlsn, "publish", "sim://fast", "--name", "fast", "-n", str(a.frames), "--buffers", "64",
                            "--prefix", "c%d" % i, "--no-jetstream", "--server", server.url, "--json"])
            cs = summary(c.stderr)
            cref = plain(a.build, "publish", server.url, "c%d.x" % i, cs["messages_stored"],
                         cs["bytes_stored"] // max(1, cs["messages_stored"]))
            core_ratio.append((cs["bytes_stored"] / cwall) / (cref["bytes"] / cref["seconds"]))
            plain(a.build, "delete", server.url, stream)
            plain(a.build, "delete", server.url, "P%d" % i)
            print("run %d: publish %.0f MB/s (plain %.0f MB/s, %d messages of %d bytes), read %.0f MB/s (plain %.0f), "
                  "core %.0f MB/s (plain %.0f)" % (
                      i + 1, nbytes / wall / 1e6, ref["bytes"] / ref["seconds"] / 1e6, msgs, size,
                      rs["frames_written"] * 32 / rwall / 1e6, pref["bytes"] / pref["seconds"] / 1e6,
                      cs["bytes_stored"] / cwall / 1e6, cref["bytes"] / cref["seconds"] / 1e6), flush=True)

        p50, p99 = [], []
        for i in range(a.runs):
            # The stream must exist before the consumer subscribes: a first,
            # short publish creates it.
            run([qlsn, "publish", "sim://demo", "--name", "demo", "-n", "50", "--prefix", "lat", "--server", server.url,
                 "-q"])
            lat = subprocess.Popen([os.path.join(a.build, "bin", "qlsn_nats_plain"), "latency", server.url, "LAT",
                                    "lat.demo.frames", "20" if a.smoke else "100"], stdout=subprocess.PIPE, text=True)
            time.sleep(0.5)
            pub = subprocess.Popen([qlsn, "publish", "sim://demo", "--name", "demo", "--prefix", "lat",
                                    "--server", server.url, "-q"])
            out, _ = lat.communicate(timeout=60)
            pub.send_signal(signal.SIGINT)
            pub.wait(timeout=30)
            words = out.split()
            d = dict(zip(words[0::2], map(float, words[1::2])))
            p50.append(d["p50_ms"])
            p99.append(d["p99_ms"])

        # Resident memory of a publisher of sim://fast, which fills any
        # window at once, while the server is down: its peak for each
        # window, and above that of the smallest window (64 KiB).
        memory = {}
        for window_kib in ([64, 4096] if a.smoke else [64, 4096, 16384, 65536]):
            peaks = []
            for i in range(1 if a.smoke else a.runs):
                pub = subprocess.Popen([qlsn, "publish", "sim://fast", "--name", "m", "--prefix", "m%d" % window_kib,
                                        "--buffers", "64", "--window", str(window_kib << 10), "--server", server.url,
                                        "-q"])
                time.sleep(1.0)
                server.stop()
                peak = 0
                t = time.monotonic()
                while time.monotonic() - t < 3.0:
                    peak = max(peak, rss(pub.pid))
                    time.sleep(0.05)
                server.start()
                pub.send_signal(signal.SIGINT)
                pub.wait(timeout=60)
                peaks.append(peak / 1024.0)
                run([os.path.join(a.build, "bin", "qlsn_nats_plain"), "delete", server.url, "M%d" % window_kib])
            memory[window_kib] = peaks

        if a.smoke:
            print("bench_nats: smoke run done")
            return
        print()
        print("publish, JetStream R1 (qlsn / plain libnats):  %s" % fmt(js_ratio))
        print("publish, core NATS (qlsn / plain libnats):     %s" % fmt(core_ratio))
        print("consumer to raw (qlsn / plain pull consumer):  %s" % fmt(read_ratio))
        print("latency device -> consumer, demo rate, p50 ms: %s" % fmt(p50))
        print("latency device -> consumer, demo rate, p99 ms: %s" % fmt(p99))
        base = statistics.median(memory[64])
        for w, peaks in memory.items():
            print("resident with the server down, window %6d KiB: %s MiB, %.1f MiB above the 64 KiB window's" % (
                w, fmt(peaks), statistics.median(peaks) - base))
    finally:
        server.stop()
        shutil.rmtree(store, ignore_errors=True)


def rss(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


if __name__ == "__main__":
    main()
