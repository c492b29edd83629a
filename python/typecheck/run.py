"""Checks the stub with mypy: usage.py type-checks under --strict, and each
line of misuse.py whose comment says "refused" gives an error, no other line.
Run with MYPYPATH naming the directory that holds korveth_ulv.pyi."""
import os
import re
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))


def mypy(name: str) -> "subprocess.CompletedProcess[str]":
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", os.devnull, os.path.join(here, name)],
                          capture_output=True, text=True)


def main() -> int:
    failed = False
    usage = mypy("usage.py")
    if usage.returncode != 0:
        print("usage.py does not type-check:\n" + usage.stdout + usage.stderr)
        failed = True
    misuse = mypy("misuse.py")
    with open(os.path.join(here, "misuse.py")) as f:
        wanted = {n for n, line in enumerate(f, 1) if re.search(r"#\s*refused", line)}
    found = {int(m.group(1)) for m in re.finditer(r"misuse\.py:(\d+): error:", misuse.stdout)}
    if found != wanted:
        print("misuse.py: errors expected on lines %s, found on %s\n%s" %
              (sorted(wanted), sorted(found), misuse.stdout))
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
