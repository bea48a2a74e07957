#!/usr/bin/env python3
"""Sorts the failed tests of one ctest pass into those whose process failed
to start and those that really failed, for scripts/windows.

Usage: ctest_start_failures.py BUILD_DIR

Reads ctest's Testing/Temporary/LastTestsFailed.log and LastTest.log. A
test counts as not started when it printed nothing at all (a test program
prints at least GoogleTest's banner) and ended within START_SECONDS: what
Wine now and then does to a process under load. Prints the names of those,
one a line, on stdout, and exits 0 when every failure was of that kind;
otherwise it names the real failures on stderr and exits 1.
"""

import os
import re
import sys

START_SECONDS = 0.5


def main():
    temporary = os.path.join(sys.argv[1], "Testing", "Temporary")
    with open(os.path.join(temporary, "LastTestsFailed.log"), encoding="utf-8", errors="replace") as f:
        failed = [line.split(":", 1)[1].strip() for line in f if ":" in line]
    with open(os.path.join(temporary, "LastTest.log"), encoding="utf-8", errors="replace") as f:
        log = f.read()
    # One block per test: "N/M Testing: NAME" ... "Output:" ... "<end of
    # output>" "Test time = S sec".
    blocks = {}
    for m in re.finditer(r"^\d+/\d+ Testing: (.+?)\n.*?^Output:\n-+\n(.*?)<end of output>\nTest time =\s*([\d.]+) sec",
                         log, re.S | re.M):
        blocks[m.group(1).strip()] = (m.group(2), float(m.group(3)))
    not_started, real = [], []
    for name in failed:
        output, seconds = blocks.get(name, ("?", 0.0))
        (not_started if not output.strip() and seconds < START_SECONDS else real).append((name, output, seconds))
    for name, output, seconds in real:
        said = "printed nothing" if not output.strip() else "printed output"
        print(f"failed (not a start failure: {said}, {seconds:.2f} s): {name}", file=sys.stderr)
    for name, _, _ in not_started:
        print(name)
    return 1 if real else 0


if __name__ == "__main__":
    sys.exit(main())
