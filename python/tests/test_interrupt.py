"""Ctrl-C (SIGINT to a child process) during a wait or a stream ends it
cleanly: the device is left not streaming and usable."""

import select
import signal
import subprocess
import sys
import time

import pytest

from conftest import child_env

CHILD = r"""
import sys, time, quelvorsn
mode, locator = sys.argv[1], sys.argv[2]
dev = quelvorsn.open(locator)
stream = None
try:
    if mode == "wait":
        print("ready", flush=True)
        dev.wait_event(None)
    else:
        stream = dev.stream()
        for block in stream:
            if block.index == 0:
                print("ready", flush=True)
            if mode == "body":
                time.sleep(0.5)  # Ctrl-C lands in the program's own code
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    if stream is not None:
        deadline = time.monotonic() + 10
        while stream.running and time.monotonic() < deadline:
            time.sleep(0.01)
        print("running", stream.running, flush=True)
    print("streaming", dev.get("STREAMING"), flush=True)
    print("frames", len(dev.read_frames(100)), flush=True)
    dev.close()
    print("done", flush=True)
"""


def wait_for_line(proc, expected, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.1)
        if ready:
            line = proc.stdout.readline()
            if not line:
                break
            if line.strip() == expected:
                return
    proc.kill()
    pytest.fail(f"the child did not print {expected!r}: {proc.stderr.read()}")


@pytest.mark.parametrize("mode", ["wait", "stream", "body"])
@pytest.mark.parametrize("where", ["sim", "tcp"])
def test_ctrl_c_leaves_no_stream_running(tmp_path, devsim, mode, where):
    script = tmp_path / "child.py"
    script.write_text(CHILD)
    locator = "sim://demo" if where == "sim" else devsim
    proc = subprocess.Popen([sys.executable, str(script), mode, locator], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=child_env())
    try:
        wait_for_line(proc, "ready", 30)
        time.sleep(0.3)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, err
    lines = out.split("\n")
    assert "streaming 0" in lines and "frames 100" in lines and "done" in lines, out + err
    if mode != "wait":
        assert "running False" in lines, out
    assert time.monotonic() - sent < 30
