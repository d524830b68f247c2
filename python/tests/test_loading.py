"""Which library file is loaded, and what a wrong one gives."""

import subprocess
import sys

from conftest import BUILD, LIBRARY, ROOT, child_env


def run_import(**env):
    code = "import quelvorsn; print(quelvorsn.library_name, quelvorsn.version())"
    return subprocess.run([sys.executable, "-c", code], env=child_env(**env), capture_output=True, text=True,
                          timeout=60)


def test_missing_library_says_what_was_looked_for(tmp_path):
    missing = tmp_path / "libQuelvorSN.so"
    result = run_import(QUELVORSN_LIBRARY=str(missing))
    assert result.returncode != 0
    assert "ImportError" in result.stderr and str(missing) in result.stderr and "QUELVORSN_LIBRARY" in result.stderr


def test_wrong_library_names_the_missing_functions():
    # The transport library is a shared library, but not this one.
    result = run_import(QUELVORSN_LIBRARY=str(BUILD / "lib" / "libQuelvorIO.so"))
    assert result.returncode != 0
    assert "not the QuelvorSN library" in result.stderr and "QL_SN_Open" in result.stderr


def test_without_the_variable_the_system_loader_finds_the_library():
    env = child_env(LD_LIBRARY_PATH=str(LIBRARY.parent))
    del env["QUELVORSN_LIBRARY"]
    code = "import quelvorsn; print(quelvorsn.library_name)"
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    major = (ROOT / "VERSION").read_text().split(".")[0]
    assert result.stdout.strip() == f"libQuelvorSN.so.{major}"
