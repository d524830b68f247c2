"""Build step of the quelvorsn package: the version comes from the project's
one VERSION file, and the library's public headers travel with the package
(quelvorsn reads its tables of names from them at import)."""

import shutil
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist

HERE = Path(__file__).resolve().parent
FILES = ["VERSION", "include/QuelvorSN.h", "include/QuelvorSNResult.h", "include/QuelvorSNProperties.h"]


def sources():
    """The data files: from the repository around this folder, or, in an
    unpacked source archive, from the copy it carries."""
    repo = HERE.parent
    if all((repo / f).is_file() for f in FILES):
        return [repo / f for f in FILES]
    copy = HERE / "quelvorsn" / "_data"
    found = [copy / Path(f).name for f in FILES]
    missing = [str(f) for f in found if not f.is_file()]
    if missing:
        raise SystemExit(f"quelvorsn: cannot find {', '.join(missing)} (build from the QuelvorSN repository)")
    return found


def copy_data(target: Path):
    target.mkdir(parents=True, exist_ok=True)
    for path in sources():
        if path.resolve() != (target / path.name).resolve():
            shutil.copyfile(path, target / path.name)


class BuildPy(build_py):
    def run(self):
        super().run()
        copy_data(Path(self.build_lib) / "quelvorsn" / "_data")


class SDist(sdist):
    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        copy_data(Path(base_dir) / "quelvorsn" / "_data")


VERSION = next(p for p in sources() if p.name == "VERSION").read_text(encoding="ascii").split()[0]

setup(version=VERSION, cmdclass={"build_py": BuildPy, "sdist": SDist})
