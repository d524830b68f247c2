#!/usr/bin/python3
"""Runs the shell examples of Markdown documents and compares their output.

    run_examples.py --bin DIR DOC.md [DOC.md ...]

The convention the documents follow:

- A fenced block with the info string `sh` is run. The `sh` blocks of one
  document run in order in one bash session (`set -euo pipefail`), in a fresh
  temporary directory, with DIR (the built programs) first on PATH; shell
  variables and files carry over from one block to the next, and background
  jobs are ended when the document is done.
- `sh no-run` marks a block that is shown but not run: commands that build,
  install, run the test suite, need root or hardware, or take minutes.
- A fenced block right after a paragraph that ends with "prints:" is the
  output of the `sh` block before it, standard output and standard error
  together, compared line for line. In it, `[...]` stands for any text within
  a line, and a line holding only `[...]` for any number of lines; blank lines
  at the end do not count.
- A paragraph that ends with "prints, for example:" introduces output that
  differs from run to run: it is shown, not compared.
- A command that is meant to fail is written `COMMAND || echo "exit status $?"`,
  so that its exit status is part of the shown output.
- A fenced block whose info string holds `file=NAME` (```cpp file=hello.cpp)
  is not run: it is written to NAME in the temporary directory, in its place
  among the `sh` blocks, so that the blocks after it can compile or read it.

Exit status 0 when every example ran and printed what its document shows.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

MARK = "@@qlsn-docs-block {}@@"
FENCE = re.compile(r"^(```+)\s*(.*)$")


class Block:
    def __init__(self, info, lines, line_no, intro):
        self.info = info.split()
        self.lines = lines
        self.line_no = line_no  # of the opening fence, 1-based
        self.intro = intro      # the last text line before the fence

    @property
    def runs(self):
        return self.info[:1] == ["sh"] and "no-run" not in self.info[1:] and self.file is None

    @property
    def file(self):
        """The NAME of `file=NAME` in the info string, or None."""
        for word in self.info[1:]:
            if word.startswith("file="):
                name = word[len("file="):]
                if not re.fullmatch(r"[A-Za-z0-9._-]+(/[A-Za-z0-9._-]+)*", name) or ".." in name.split("/"):
                    raise SystemExit("file={}: a relative path of letters, digits and ._- only".format(name))
                return name
        return None


def parse(path):
    """The fenced blocks of a Markdown file, with the text line before each."""
    blocks = []
    last_text = ""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            if lines[i].strip():
                last_text = lines[i].strip()
            i += 1
            continue
        fence, info = m.group(1), m.group(2)
        start = i
        body = []
        i += 1
        while i < len(lines) and lines[i].strip() != fence:
            body.append(lines[i])
            i += 1
        blocks.append(Block(info, body, start + 1, last_text))
        last_text = ""
        i += 1
    return blocks


def expectation(blocks, index):
    """The output block shown for the sh block at `index`: (lines or None, compared)."""
    if index + 1 >= len(blocks):
        return None, False
    nxt = blocks[index + 1]
    if nxt.info[:1] == ["sh"]:
        return None, False
    if nxt.intro.endswith("prints:"):
        return nxt.lines, True
    if nxt.intro.endswith("prints, for example:"):
        return nxt.lines, False
    return None, False


def pattern(expected):
    parts = []
    for line in expected:
        if line.strip() == "[...]":
            parts.append(r"(?:[^\n]*\n)*?")
        else:
            parts.append(".*".join(re.escape(p) for p in line.rstrip().split("[...]")) + r"[ \t]*\n")
    return re.compile("".join(parts))


def run_document(path, bin_dir, timeout):
    blocks = parse(path)
    runnable = [i for i, b in enumerate(blocks) if b.runs]
    if not runnable:
        return []
    script = ["set -euo pipefail", "exec 2>&1",
              "trap 'jobs -p | xargs -r kill 2>/dev/null || true; wait 2>/dev/null || true' EXIT"]
    n = 0
    for block in blocks:
        if block.file is not None:
            # Written where it stands, before the sh blocks after it run.
            script.append("mkdir -p \"$(dirname '{0}')\" && cat > '{0}' <<'QLSN_DOCS_FILE_END'".format(block.file))
            script.extend(block.lines)
            script.append("QLSN_DOCS_FILE_END")
        elif block.runs:
            script.append("printf '\\n%s\\n' '{}'".format(MARK.format(n)))
            script.extend(block.lines)
            n += 1
    script.append("printf '\\n%s\\n' '{}'".format(MARK.format(len(runnable))))
    work = tempfile.mkdtemp(prefix="qlsn-docs-")
    env = dict(os.environ)
    env["PATH"] = os.path.abspath(bin_dir) + os.pathsep + env.get("PATH", "")
    env["LC_ALL"] = "C"
    env.pop("QL_IO_LOG_ERRORS", None)
    failures = []
    try:
        # A session of its own, so that whatever the examples leave running
        # can be ended with it.
        p = subprocess.Popen(["bash", "-c", "\n".join(script)], cwd=work, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, start_new_session=True)
        try:
            raw, _ = p.communicate(timeout=timeout)
            status = p.returncode
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            raw, _ = p.communicate()
            status = "timeout after {} s".format(timeout)
        finally:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        out = raw.decode("utf-8", "replace")
        # Output of block n lies between marks n and n + 1.
        pieces = re.split(r"\n@@qlsn-docs-block (\d+)@@\n", "\n" + out)
        outputs = {int(pieces[k]): pieces[k + 1] for k in range(1, len(pieces) - 1, 2)}
        for n, i in enumerate(runnable):
            block = blocks[i]
            where = "{}:{}".format(path, block.line_no)
            if n + 1 not in outputs:
                got = outputs.get(n, "")
                failures.append("{}: the block failed (status {}); it printed:\n{}\n--- block:\n{}".format(
                    where, status, got, "\n".join(block.lines)))
                break
            expected, compared = expectation(blocks, i)
            got = outputs[n]
            # Blank lines at the end are no difference.
            got = got.rstrip("\n") + "\n" if got.strip("\n") else ""
            while expected and not expected[-1].strip():
                expected = expected[:-1]
            if compared and not pattern(expected).fullmatch(got):
                failures.append("{}: output differs.\n--- shown:\n{}\n--- printed:\n{}".format(
                    where, "\n".join(expected), got))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return failures


def main():
    ap = argparse.ArgumentParser(description="Runs the shell examples of Markdown documents.")
    ap.add_argument("--bin", required=True, help="directory of the built programs, put first on PATH")
    ap.add_argument("--timeout", type=float, default=120, help="seconds for one document")
    ap.add_argument("docs", nargs="+")
    args = ap.parse_args()
    failures = []
    for doc in args.docs:
        found = run_document(doc, args.bin, args.timeout)
        failures.extend(found)
        print("{}: {}".format(doc, "ok" if not found else "{} failed".format(len(found))))
    for f in failures:
        print("\n" + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
