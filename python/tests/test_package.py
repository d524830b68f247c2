"""The package as users meet it: installed with pip offline, the command
line, the plot helper and the examples of docs/python.md."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import LIBRARY, ROOT, child_env, not_sanitized

DOC = ROOT / "docs" / "python.md"


@not_sanitized
def test_pip_installs_offline_into_a_venv(tmp_path):
    # Build from a copy, so that builds running at the same time do not share a build folder.
    tree = tmp_path / "src"
    shutil.copytree(ROOT / "python", tree / "python", ignore=shutil.ignore_patterns("build", "*.egg-info",
                                                                                 "__pycache__", "_data"))
    shutil.copy(ROOT / "VERSION", tree / "VERSION")
    shutil.copytree(ROOT / "include", tree / "include")
    venv = tmp_path / "venv"
    subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], check=True, timeout=120)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_") and k != "PYTHONPATH"}
    env.update(PIP_NO_INDEX="1", PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1")
    install = subprocess.run([str(venv / "bin" / "pip"), "install", str(tree / "python")], env=env,
                             capture_output=True, text=True, timeout=300)
    assert install.returncode == 0, install.stdout + install.stderr
    env["QUELVORSN_LIBRARY"] = str(LIBRARY)
    code = "import quelvorsn; print(quelvorsn.__file__); print(quelvorsn.__version__)"
    result = subprocess.run([str(venv / "bin" / "python"), "-c", code], env=env, cwd=tmp_path,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    where, version = result.stdout.split()
    assert where.startswith(str(venv)) and version == (ROOT / "VERSION").read_text().split()[0]
    listed = subprocess.run([str(venv / "bin" / "quelvorsn"), "list", "--no-network"], env=env,
                            capture_output=True, text=True, timeout=60)
    assert listed.returncode == 0 and listed.stdout.startswith("sim://demo\tsim\t"), listed.stderr


def run_module(*args):
    return subprocess.run([sys.executable, "-m", "quelvorsn", *args], env=child_env(), capture_output=True,
                          text=True, timeout=60)


def test_command_line():
    info = run_module("info", "sim://demo")
    assert info.returncode == 0, info.stderr
    assert "protocol  1.2.0.0" in info.stdout
    assert re.search(r"^0\s+2\s+pressure\s+100,0,3\s+int16\s+int16\s+-3\s+0\.002\s+0$", info.stdout, re.M)
    assert "sim://fast" in run_module("list", "--no-network").stdout
    failed = run_module("info", "bogus://nowhere")
    assert failed.returncode == 1 and "QL_SN_ERROR_INVALID_LOCATOR" in failed.stderr


def test_plot_draws_a_png(tmp_path):
    from quelvorsn.plot import plot_stream

    path = plot_stream("sim://demo", tmp_path / "demo.png", seconds=0.2, sources=["0:0", "wave", "analog.pressure"])
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    with pytest.raises(ValueError):
        plot_stream("sim://demo", tmp_path / "x.png", seconds=0.1, sources=["7:7"])


def doc_examples():
    return [code for path in (DOC, ROOT / "README.md")
            for code in re.findall(r"```python\n(.*?)```", path.read_text(), flags=re.S)]


@pytest.mark.parametrize("index", range(len(doc_examples())))
def test_documented_examples_run(index, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    exec(compile(doc_examples()[index], f"{DOC}:example {index}", "exec"), {"__name__": "__doc_example__"})
