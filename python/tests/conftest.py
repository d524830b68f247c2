"""Test setup: the package from this source tree against a build of the
library (QLSN_BUILD_DIR, default build/default; QUELVORSN_LIBRARY wins when
set), and simulated devices of the test's own."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("QLSN_BUILD_DIR", ROOT / "build" / "default")).resolve()
BIN = BUILD / "bin"
LIBRARY = Path(os.environ.get("QUELVORSN_LIBRARY", BUILD / "lib" / "libQuelvorSN.so"))

os.environ["QUELVORSN_LIBRARY"] = str(LIBRARY)

# Under AddressSanitizer (runtime preloaded into the interpreter) the tests
# that never reach the library, and would only run other programs under the
# preloaded runtime, are skipped.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
not_sanitized = pytest.mark.skipif(SANITIZED, reason="does not reach the library; skipped under a preloaded sanitizer")
sys.path.insert(0, str(ROOT / "python"))

import quelvorsn  # noqa: E402


def child_env(**extra: str) -> dict:
    """Environment for Python child processes: this package and this library."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "python"), env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    env["QUELVORSN_LIBRARY"] = str(LIBRARY)
    env.update(extra)
    return env


@pytest.fixture
def demo():
    with quelvorsn.open("sim://demo") as dev:
        yield dev


@pytest.fixture
def fast():
    with quelvorsn.open("sim://fast") as dev:
        yield dev


@pytest.fixture(scope="session")
def profiles():
    """Built-in simulator profiles as the simulator prints them."""
    cache = {}

    def get(name: str) -> dict:
        if name not in cache:
            text = subprocess.run([str(BIN / "qlsn-devsim"), "--print-profile", name], check=True,
                                  capture_output=True, text=True, timeout=30).stdout
            cache[name] = json.loads(text)
        return cache[name]

    return get


def _serve(work: Path, *args: str):
    """Starts qlsn-devsim with a ready file; returns the process and the ready lines."""
    ready = work / "ready"
    server = subprocess.Popen([str(BIN / "qlsn-devsim"), "-d", "demo", "--ready-file", str(ready), *args],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if ready.exists() and "ready" in ready.read_text().split():
            return server, ready.read_text().splitlines()
        if server.poll() is not None:
            pytest.fail(f"qlsn-devsim ended: {server.stderr.read().decode()}")
        time.sleep(0.05)
    server.kill()
    pytest.fail("qlsn-devsim did not get ready")


def _device_locator(lines):
    return next(line.split()[1] for line in lines if line.startswith("device "))


@pytest.fixture(scope="session")
def devsim(tmp_path_factory):
    """A qlsn-devsim of the test's own serving a demo device on a free port;
    yields its tcp:// locator."""
    server, lines = _serve(tmp_path_factory.mktemp("devsim"), "--no-discovery")
    try:
        yield _device_locator(lines)
    finally:
        server.terminate()
        server.wait(timeout=10)


@pytest.fixture
def devsim_discovery(tmp_path):
    """A qlsn-devsim answering discovery probes on a port of its own;
    yields (locator, discovery port)."""
    server, lines = _serve(tmp_path, "--discovery-port", "0")
    try:
        port = next(line.split()[1].rsplit(":", 1)[1] for line in lines if line.startswith("discovery "))
        yield _device_locator(lines), int(port)
    finally:
        server.terminate()
        server.wait(timeout=10)
