"""Reads the library's tables out of its public C headers.

The result codes, device statuses, property codes, data types and buffer flags
each live in exactly one place: an X-macro table or a small switch in
``QuelvorSN.h``, ``QuelvorSNResult.h`` and ``QuelvorSNProperties.h``. This
module parses those tables so that the Python names can never drift from the C
names. It also extracts the C declarations of the exported functions and
records for cffi.

The headers come from ``quelvorsn/_data`` in an installed package (copied
there when the package is built) or from the repository's ``include/`` folder
when the package is used from a source checkout.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from pathlib import Path

_PACKAGE_DIR = Path(__file__).resolve().parent

HEADER_NAMES = ("QuelvorSN.h", "QuelvorSNResult.h", "QuelvorSNProperties.h")


def data_dir() -> Path:
    """The folder holding the three headers and VERSION.

    An installed package carries its own copy in ``_data``; a source checkout
    reads the repository's files (``include/`` and ``VERSION`` two levels up).
    """
    installed = _PACKAGE_DIR / "_data"
    if (installed / "QuelvorSN.h").is_file():
        return installed
    return _PACKAGE_DIR.parent.parent


def _header_path(name: str) -> Path:
    base = data_dir()
    for candidate in (base / name, base / "include" / name):
        if candidate.is_file():
            return candidate
    raise ImportError(f"quelvorsn: cannot find the header {name} (looked in {base} and {base / 'include'})")


def read_version() -> str:
    """The project's version, from the one VERSION file."""
    path = data_dir() / "VERSION"
    try:
        return path.read_text(encoding="ascii").split()[0]
    except (OSError, IndexError) as exc:
        raise ImportError(f"quelvorsn: cannot read the version from {path}: {exc}") from None


def _strip_comments(text: str) -> str:
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def _join_continuations(text: str) -> str:
    return re.sub(r"\\\s*\n", " ", text)


def _c_string(literals: str) -> str:
    """The value of adjacent C string literals ("a" "b" -> "ab"), simple escapes only."""
    parts = re.findall(r'"((?:[^"\\]|\\.)*)"', literals)
    text = "".join(parts)
    return re.sub(r'\\(["\\])', r"\1", text)


def _int(token: str) -> int:
    return int(token.rstrip("uUlL"), 0)


def _macro_body(text: str, name: str) -> str:
    """The replacement text of ``#define name(X) ...`` (continuation lines joined)."""
    match = re.search(r"#define\s+" + re.escape(name) + r"\(X\)(.*?)(?<!\\)\n", text, flags=re.S)
    if match is None:
        raise ImportError(f"quelvorsn: the table {name} is missing from the headers")
    return _join_continuations(match.group(0))


_STRING = r'((?:"(?:[^"\\]|\\.)*"\s*)+)'


def _x_entries(text: str, name: str, fields: int) -> list[tuple[str, ...]]:
    """Entries X(a, b, ..., "meaning") of an X-macro table; the last field is a string."""
    body = _macro_body(text, name)
    plain = r"\s*([^,()]+?)\s*,"
    pattern = r"X\(" + plain * (fields - 1) + r"\s*" + _STRING + r"\)"
    entries = []
    for match in re.finditer(pattern, body):
        values = [g.strip() for g in match.groups()[:-1]]
        entries.append((*values, _c_string(match.groups()[-1])))
    if not entries:
        raise ImportError(f"quelvorsn: the table {name} has no entries that can be read")
    return entries


@dataclass(frozen=True)
class ResultEntry:
    name: str
    value: int
    meaning: str


@dataclass(frozen=True)
class PropertyEntry:
    name: str
    code: int
    scope: str  # "device", "channel", "source" or "keyed"
    value_type: str  # QL_SN_DTYPE_ name
    access: str
    meaning: str


@dataclass(frozen=True)
class Tables:
    results: tuple[ResultEntry, ...]
    statuses: tuple[ResultEntry, ...]
    properties: tuple[PropertyEntry, ...]
    data_types: dict[str, int]  # QL_SN_DTYPE_INT32 -> 6
    type_sizes: dict[int, int]  # code -> bytes (0 for strings)
    type_names: dict[int, str]  # code -> "int32"
    defines: dict[str, int]  # plain numeric #defines (events, flags, scopes, ...)
    cdef: str  # declarations for cffi
    functions: tuple[str, ...]  # names of the exported functions


def _switch_cases(text: str, function: str) -> dict[str, str]:
    """Maps each case label of a small switch function to the value it returns."""
    match = re.search(re.escape(function) + r"\s*\([^)]*\)\s*\{(.*?)\n\}", text, flags=re.S)
    if match is None:
        raise ImportError(f"quelvorsn: the function {function} is missing from the headers")
    result: dict[str, str] = {}
    pending: list[str] = []
    for token in re.finditer(r"case\s+(\w+)\s*:|return\s+([^;]+);", match.group(1)):
        if token.group(1):
            pending.append(token.group(1))
        else:
            for label in pending:
                result[label] = token.group(2).strip()
            pending = []
    return result


def _declarations(text: str) -> tuple[str, tuple[str, ...]]:
    """The record typedefs and function prototypes of QuelvorSN.h, for cffi's cdef."""
    code = _strip_comments(text)
    # Preprocessor lines, with their continuation lines, are no C declarations.
    code = re.sub(r"^\s*#(?:[^\n]*\\\n)*[^\n]*", "", code, flags=re.M)
    records = re.findall(r"typedef\s+struct\s+\w+\s*\{[^}]*\}\s*\w+\s*;", code)
    prototypes = re.findall(r"(?:const\s+)?\w+\s*\*?\s*QL_SN_\w+\s*\([^;{]*\)\s*;", code)
    names = tuple(re.search(r"(QL_SN_\w+)\s*\(", p).group(1) for p in prototypes)  # type: ignore[union-attr]
    if not records or not prototypes:
        raise ImportError("quelvorsn: QuelvorSN.h declares no records or functions that can be read")
    cdef = "\n".join(records + [" ".join(p.split()) for p in prototypes])
    return cdef, names


_SCOPES = {"QL_SN_SCOPE_DEVICE": "device", "QL_SN_SCOPE_CHANNEL": "channel",
           "QL_SN_SCOPE_SOURCE": "source", "QL_SN_SCOPE_KEYED": "keyed"}


def load_tables() -> Tables:
    texts = {name: _header_path(name).read_text(encoding="utf-8") for name in HEADER_NAMES}
    main, result_h, props_h = (texts[n] for n in HEADER_NAMES)
    main_joined = _join_continuations(main)
    props_joined = _join_continuations(props_h)

    results = tuple(ResultEntry(n, _int(v), m) for n, v, m in
                    _x_entries(main, "QL_SN_RESULT_CODES", 3) + _x_entries(result_h, "QL_SN_MORE_RESULT_CODES", 3))
    statuses = tuple(ResultEntry(n, _int(v), m) for n, v, m in _x_entries(props_h, "QL_SN_DEVICE_STATUSES", 3))
    properties = []
    for table in ("QL_SN_DEVICE_PROPERTIES", "QL_SN_LIBRARY_KEYS"):
        for name, code, scope, vtype, access, meaning in _x_entries(props_h, table, 6):
            if scope not in _SCOPES:
                raise ImportError(f"quelvorsn: property {name} has the unknown scope {scope}")
            properties.append(PropertyEntry(name, _int(code), _SCOPES[scope], vtype, _c_string(access), meaning))

    enum = re.search(r"enum\s+QL_SN_DataType\s*\{(.*?)\}", _strip_comments(main), flags=re.S)
    if enum is None:
        raise ImportError("quelvorsn: enum QL_SN_DataType is missing from QuelvorSN.h")
    data_types = {n: _int(v) for n, v in re.findall(r"(QL_SN_DTYPE_\w+)\s*=\s*(\w+)", enum.group(1))}

    sizes = _switch_cases(_strip_comments(props_h), "QL_SN_DataTypeSize")
    type_sizes = {code: 0 for code in data_types.values()}
    type_sizes.update({data_types[label]: _int(value) for label, value in sizes.items() if label in data_types})
    names = _switch_cases(_strip_comments(props_h), "QL_SN_DataTypeName")
    type_names = {data_types[label]: _c_string(value) for label, value in names.items() if label in data_types}

    defines: dict[str, int] = {}
    for text in (main_joined, props_joined, _join_continuations(result_h)):
        for name, value in re.findall(r"^\s*#define\s+(QL_SN_\w+)\s+(0x[0-9A-Fa-f]+u?|\d+u?)\b", text, flags=re.M):
            defines[name] = _int(value)

    cdef, functions = _declarations(main)
    return Tables(results, statuses, tuple(properties), data_types, type_sizes, type_names, defines, cdef, functions)
