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



# Ctrl-C at every point of the package's code while it streams: a trace
# function counts the lines the main thread runs in the package after the
# first block and sends SIGINT at line FIRST, then at every GAP lines after
# the one before, COUNT times. So the signals land in the library's wait, in
# the bookkeeping of buffers and calls, in the Ctrl-C handler itself (a
# second signal while the first one is being handled) and in the cleanup.
# Each round must end with the program interrupted, the device not streaming
# and a new stream possible (no buffer counted as held); a hang ends the
# child at the test's deadline.
SHOOTER = r"""
import faulthandler, os, signal, sys, quelvorsn
faulthandler.dump_traceback_later(240, exit=True)  # a hang shows where every thread stands
count, locator = int(sys.argv[1]), sys.argv[2]
plan = [tuple(int(n) for n in item.split(",")) for item in sys.argv[3:]]
package = os.path.dirname(os.path.abspath(quelvorsn.__file__)) + os.sep

class Shooter:
    countdown = []

    def call(self, frame, event, arg):
        return self.line if frame.f_code.co_filename.startswith(package) else None

    def line(self, frame, event, arg):
        if event == "line" and self.countdown:
            self.countdown[0] -= 1
            if self.countdown[0] <= 0:
                self.countdown.pop(0)
                os.kill(os.getpid(), signal.SIGINT)
        return self.line

def robust(step):
    # Signals still due land wherever the main thread is: that step starts again.
    while True:
        try:
            return step()
        except KeyboardInterrupt:
            pass

shooter = Shooter()
dev = quelvorsn.open(locator)
for first, gap in plan:
    sys.settrace(shooter.call)
    try:
        with dev.stream() as stream:
            for block in stream:
                if block.index == 0:
                    shooter.countdown = [first] + [gap] * (count - 1)
        print("round", first, gap, "not interrupted", flush=True)
        sys.exit(1)
    except KeyboardInterrupt:
        pass
    def drain():
        while shooter.countdown:
            len(dev.locator)
            quelvorsn.Device.locator.fget(dev)
    robust(drain)
    sys.settrace(None)
    # From the third Ctrl-C on, the program may stop waiting for the stream's end.
    assert stream.stop_reason == "interrupted" and (count >= 3 or not stream.running), (first, gap, stream.running)
    assert robust(lambda: dev.get("STREAMING")) == 0, (first, gap)
    assert robust(lambda: len(dev.read_frames(10))) == 10, (first, gap)
dev.close()
print("done", flush=True)
"""


@pytest.mark.parametrize("count, plan", [
    (1, [(first, 0) for first in range(1, 160)]),
    (2, [(first, gap) for first in (2, 9, 23) for gap in range(1, 14)]),
    (3, [(first, gap) for first in (2, 9, 23) for gap in range(1, 14)]),
], ids=["once", "twice", "thrice"])
def test_ctrl_c_anywhere_in_a_stream_ends_it_cleanly(tmp_path, count, plan):
    script = tmp_path / "child.py"
    script.write_text(SHOOTER)
    args = [f"{first},{gap}" for first, gap in plan]
    proc = subprocess.run([sys.executable, str(script), str(count), "sim://fast", *args],
                          capture_output=True, text=True, env=child_env(), timeout=300)
    assert proc.returncode == 0 and proc.stdout.split("\n")[-2:] == ["done", ""], proc.stdout + proc.stderr[-3000:]


# Three Ctrl-C while the device is slow to confirm the stop (its reply to the
# request that switches streaming off comes DELAY ms late): the first at a
# block; the second as the program leaves the stream's `with` (the stream's
# __exit__ is called, seen by a profile hook); the third at the next call
# after that (the handler of the second runs inside the hook, where calls are
# not seen). The program may give up waiting for the stream's end after
# the third, but only once the device has confirmed the stop:
# KeyboardInterrupt reaches it no earlier than the delay after the first.
STALLED_STOP = r"""
import faulthandler, os, signal, sys, time, quelvorsn
faulthandler.dump_traceback_later(100, exit=True)  # a hang shows where every thread stands
delay_ms, locator = int(sys.argv[1]), sys.argv[2]
sent = []

def send():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

def profile(frame, event, arg):
    if event != "call":
        return
    if len(sent) == 1 and frame.f_code.co_name == "__exit__" and frame.f_locals.get("self") is stream:
        send()
    elif len(sent) == 2:
        send()

dev = quelvorsn.open(locator)
stream = dev.stream()
sys.setprofile(profile)
try:
    with stream:
        for block in stream:
            if block.index == 0:
                dev.set("FAULT", f"delay-reply +1 {delay_ms}")  # the next request is the stop
                send()
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    caught = time.monotonic()
sys.setprofile(None)
print("signals", len(sent), flush=True)
print("after", caught - sent[0], flush=True)
print("streaming", dev.get("STREAMING"), flush=True)
print("frames", len(dev.read_frames(10)), flush=True)
"""


def test_a_third_ctrl_c_gives_up_only_once_streaming_is_off(tmp_path):
    script = tmp_path / "child.py"
    script.write_text(STALLED_STOP)
    delay = 1.5
    proc = subprocess.run([sys.executable, str(script), str(int(delay * 1000)), "sim://fast"], capture_output=True,
                          text=True, env=child_env(), timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    report = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
    assert report["signals"] == "3" and report["streaming"] == "0" and report["frames"] == "10", proc.stdout
    # The device's clock may count the delay from a moment just before the
    # request arrived: a tenth of the delay is left for that.
    assert float(report["after"]) >= 0.9 * delay, proc.stdout
