#!/usr/bin/env python3
"""Writes the man page of a program from its own --help output.

help2man turns the program's top-level help into the page; every subcommand
the help lists (and theirs, recursively) gets a part of a SUBCOMMANDS section
built from that subcommand's --help, so the page names exactly the options the
program takes.

    make_manpage.py --program PATH --name qlsn --summary TEXT --version V
                    --output qlsn.1 [--see-also qlsn-devsim] [--help2man PATH]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile


def run_help(program, words):
    result = subprocess.run([program, *words, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, timeout=60, env=dict(os.environ, COLUMNS="80"))
    if result.returncode != 0:
        raise SystemExit(f"{program} {' '.join(words)} --help exited with {result.returncode}:\n{result.stdout}")
    return result.stdout


def subcommands(help_text):
    """Names listed under "Subcommands:" in a help text."""
    names = []
    inside = False
    for line in help_text.splitlines():
        if re.match(r"^\S.*:$", line):
            inside = line.strip().lower() == "subcommands:"
            continue
        match = re.match(r"^  (\S+)", line) if inside else None
        if match:
            names.append(match.group(1))
    return names


def roff_text(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def roff_help(help_text):
    """One subcommand's help as man markup: its summary, usage and option lists."""
    out = []
    lines = help_text.rstrip("\n").splitlines()
    item_open = False
    for index, line in enumerate(lines):
        if not line.strip():
            item_open = False
            continue
        if index == 0 and not line.startswith("Usage:"):
            out += [".PP", roff_text(line.strip())]
        elif line.startswith("Usage:"):
            out += [".PP", "Usage: \\fB" + roff_text(line[len("Usage:"):].strip()) + "\\fR"]
        elif re.match(r"^\S.*:$", line):
            out += [".PP", "\\fI" + roff_text(line.strip()) + "\\fR"]
            item_open = False
        elif re.match(r"^ {2}\S", line):
            # "  TERM   description" or a term alone, its description following.
            parts = re.split(r" {2,}", line.strip(), maxsplit=1)
            term, description = parts[0], parts[1] if len(parts) > 1 else ""
            out += [".TP", "\\fB" + roff_text(term) + "\\fR"]
            if description.strip():
                out.append(roff_text(description.strip()))
            item_open = True
        elif item_open:
            out.append(roff_text(line.strip()))
        else:
            out += [".PP", roff_text(line.strip())]
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--name", required=True)
    parser.add_argument("--summary", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--see-also", default="")
    parser.add_argument("--help2man", default="help2man")
    args = parser.parse_args()

    include = []
    pending = [[name] for name in subcommands(run_help(args.program, []))]
    if pending:
        include.append("[SUBCOMMANDS]")
    while pending:
        words = pending.pop(0)
        text = run_help(args.program, words)
        include.append('.SS "' + roff_text(" ".join([args.name, *words])) + '"')
        include += roff_help(text)
        pending[0:0] = [words + [name] for name in subcommands(text)]
    see_also = [name for name in args.see_also.split(",") if name]
    if see_also:
        include.append("[SEE ALSO]")
        include.append(",\n".join(".BR " + name + " (1)" for name in see_also))

    with tempfile.NamedTemporaryFile("w", suffix=".h2m", delete=False) as handle:
        handle.write("\n".join(include) + "\n")
        include_path = handle.name
    try:
        output = args.output + ".tmp"
        result = subprocess.run([args.help2man, "--no-info", "--section=1", "--version-string=" + args.version,
                                 "--name=" + args.summary, "--include=" + include_path, "--output=" + output,
                                 args.program], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                timeout=120)
        if result.returncode != 0 or not os.path.getsize(output):
            sys.exit(f"help2man failed for {args.program}:\n{result.stdout}")
        os.replace(output, args.output)
    finally:
        os.unlink(include_path)


if __name__ == "__main__":
    main()
