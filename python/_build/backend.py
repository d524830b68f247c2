"""In-tree build backend: setuptools' own, taken from the interpreter.

pip builds in an isolated environment that hides the interpreter's
site-packages. This project lists no build requirements (so pip downloads
nothing) and uses the setuptools and wheel the interpreter already has
(Debian: python3-setuptools, python3-wheel).
"""

import site
import sys

try:
    from setuptools import build_meta as _setuptools
except ImportError:
    sys.path.extend(p for p in site.getsitepackages([sys.prefix, sys.base_prefix]) if p not in sys.path)
    try:
        from setuptools import build_meta as _setuptools
    except ImportError as exc:  # pragma: no cover - depends on the machine
        raise ImportError("building quelvorsn needs setuptools and wheel installed for this Python "
                          "(Debian: apt-get install python3-setuptools python3-wheel)") from exc

build_wheel = _setuptools.build_wheel
build_sdist = _setuptools.build_sdist
prepare_metadata_for_build_wheel = _setuptools.prepare_metadata_for_build_wheel

if hasattr(_setuptools, "build_editable"):
    build_editable = _setuptools.build_editable
    prepare_metadata_for_build_editable = _setuptools.prepare_metadata_for_build_editable


# Everything needed is already importable: nothing for pip to fetch.
def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []
