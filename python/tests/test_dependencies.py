"""A test whose dependency is missing fails instead of being skipped: the
project's dependencies (scripts/deps.sh) install everything the tests use, so
a missing one is a fault of the machine that the test run must show."""

import json
import subprocess
import sys

import pytest

from conftest import BIN, BUILD, ROOT, child_env, not_sanitized


def missing(tmp_path, module):
    """A folder that, first on the module path, makes ``import module`` fail."""
    folder = tmp_path / "missing"
    folder.mkdir(exist_ok=True)
    (folder / f"{module}.py").write_text(f'raise ImportError("No module named {module!r} (hidden by the test)")\n')
    return str(folder)


@not_sanitized
@pytest.mark.parametrize("module", ["h5py", "numpy"])
def test_the_hdf5_test_fails_without_its_dependencies(tmp_path, module):
    env = child_env(PYTHONPATH=missing(tmp_path, module))
    run = subprocess.run([sys.executable, str(ROOT / "tests" / "integration" / "qlsn_hdf5_test.py"), str(BIN / "qlsn")],
                         env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 1, run.stdout + run.stderr
    assert module in run.stderr and "scripts/deps.sh" in run.stderr


@not_sanitized
@pytest.mark.parametrize("module, test", [
    ("matplotlib", "test_package.py::test_plot_draws_a_png"),
    ("cffi", "test_loading.py"),
])
def test_package_tests_fail_without_their_dependencies(tmp_path, module, test):
    env = child_env()
    env["PYTHONPATH"] = missing(tmp_path, module) + ":" + env["PYTHONPATH"]
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-rs",
                          str(ROOT / "python" / "tests" / test)], env=env, capture_output=True, text=True,
                         timeout=300, cwd=tmp_path)
    assert run.returncode not in (0, 5), run.stdout + run.stderr
    assert "skipped" not in run.stdout, run.stdout


def test_ctest_registers_the_python_tests_without_a_way_to_skip():
    listed = subprocess.run(["ctest", "--test-dir", str(BUILD), "--show-only=json-v1"], capture_output=True,
                            text=True, timeout=120)
    assert listed.returncode == 0, listed.stderr
    tests = {t["name"]: {p["name"]: p["value"] for p in t.get("properties", [])}
             for t in json.loads(listed.stdout)["tests"]}
    wanted = ["qlsn_hdf5", "python_package", "docs_examples"]
    assert all(name in tests for name in wanted), sorted(tests)
    for name in wanted:
        assert "SKIP_RETURN_CODE" not in tests[name] and "SKIP_REGULAR_EXPRESSION" not in tests[name], name
