#!/usr/bin/env python3
"""Checks that the README's C code is the code of the example programs (which
other tests compile and run), and that examples/make_journal.py's own
instructions regenerate the example journals byte for byte.

    check_examples.py SOURCE_DIR
"""
import pathlib
import re
import shlex
import subprocess
import sys

src = pathlib.Path(sys.argv[1])
failures = []

# Every ```c block of the README, line by line, inside one example program.
readme = (src / "README.md").read_text()
programs = {p.name: p.read_text() for p in (src / "examples").glob("*.c")}
blocks = re.findall(r"```c\n(.*?)```", readme, re.S)
if not blocks:
    failures.append("README.md has no C code blocks")
for block in blocks:
    lines = [l for l in block.splitlines() if l.strip() and l.strip() != "..."]
    if not any(all(l in text for l in lines) for text in programs.values()):
        missing = next(l for l in lines if not any(l in t for t in programs.values()))
        failures.append("README C block not in any examples/*.c program; first missing line: " + missing)

# The regeneration commands in make_journal.py's docstring.
script = src / "examples" / "make_journal.py"
doc = re.search(r'"""(.*?)"""', script.read_text(), re.S).group(1)
commands = re.findall(r"^\s*(python3 examples/make_journal\.py.*?)$", doc.replace("\\\n", " "), re.M)
if len(commands) < 2:
    failures.append("make_journal.py documents fewer than two commands")
for command in commands:
    args, target = command.split(">", 1)
    argv = shlex.split(args)
    argv[0] = sys.executable
    out = subprocess.run(argv, cwd=src, capture_output=True, check=True).stdout
    if out != (src / target.strip()).read_bytes():
        failures.append("'" + command.strip() + "' does not reproduce " + target.strip())

for f in failures:
    print(f, file=sys.stderr)
sys.exit(1 if failures else 0)
