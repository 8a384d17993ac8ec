#!/usr/bin/python3
"""`make test`'s output: runs CTest in BUILD_DIR and prints one line per test
as it ends ("PASS name (1.2 s)"), then why each skipped test skipped
(GoogleTest's GTEST_SKIP message, pytest's reasons, also for the tests a
passing pytest file skipped), every failure's output in full, how long the
run took, and one summary line. Exits with CTest's status.

Usage: test-report.py BUILD_DIR JOBS [CTEST ARGS...]
"""

import collections
import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

# "  3/412 Test  #17: name .......***Failed  Required regular ...   0.52 sec";
# a parameterised GoogleTest case's name is followed by its parameter
# ("# GetParam() = ..."), which may hold dots of its own: the status is the
# first of CTest's words after a run of padding.
RESULT = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (\S+).*?\s\.*\s*\**"
                    r"((?:Passed|Failed|Skipped|Not Run|Timeout|Exception|Subprocess|Child|\*)\b.*?)"
                    r"\s+([0-9.]+) sec\s*$")
# CTest's own lines that the summary here replaces.
QUIET = re.compile(r"^\s*(Start\s+\d+: |Test project |\d+% tests passed|Total Test time"
                   r"|The following tests (FAILED|did not run):|\d+ - \S+ \(|Errors while running CTest"
                   r"|Output from these tests are in:|Use \"--rerun-failed|$)")
# pytest's summary (-rs) per test: "SKIPPED [3] test_x.py:98: reason";
# a whole file that stopped before any test: "Exit: skipped: reason".
PYTEST_SKIPPED = re.compile(r"^SKIPPED \[(\d+)\] [^ ]*: (.*)$")
PYTEST_EXIT = re.compile(r"^Exit: skipped: (.*)$")
# GoogleTest: "file.cpp:497: Skipped", the message, then "[  SKIPPED ] Suite.Name".
GTEST_SKIPPED = re.compile(r"^[^\s].*: Skipped$")
GTEST_SKIPPED_END = re.compile(r"^\[  SKIPPED \] ")


def seconds_text(seconds):
    seconds = int(round(seconds))
    if seconds < 60:
        return f"{seconds} s"
    return f"{seconds // 60} min {seconds % 60} s"


def gtest_reason(output):
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if GTEST_SKIPPED.match(line):
            message = []
            for rest in lines[i + 1:]:
                if GTEST_SKIPPED_END.match(rest):
                    break
                if rest.strip():
                    message.append(rest.strip())
            return " ".join(message) or "GTEST_SKIP() without a message"
    return None


def skip_reasons(output):
    """(count, reason) pairs for the skips that the output of one test
    (a GoogleTest case or a pytest file) names."""
    found = []
    for line in output.splitlines():
        m = PYTEST_SKIPPED.match(line)
        if m:
            found.append((int(m.group(1)), m.group(2)))
            continue
        m = PYTEST_EXIT.match(line)
        if m:
            found.append((0, m.group(1)))
    reason = gtest_reason(output)
    if reason:
        found.append((1, reason))
    return found


def read_junit(path):
    """name -> (status, output) from CTest's JUnit file."""
    cases = {}
    try:
        tree = ET.parse(path)
    except (OSError, ET.ParseError) as error:
        print(f"test-report: cannot read {path}: {error}", file=sys.stderr)
        return cases
    for case in tree.iter("testcase"):
        out = case.find("system-out")
        # Keyed as the result lines name it: without a parameter's text.
        cases[case.get("name", "").split(" ")[0]] = (case.get("status", ""), (out.text or "") if out is not None else "")
    return cases


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    build, jobs = sys.argv[1], sys.argv[2]
    junit = os.path.join(os.path.abspath(build), "Testing", "junit.xml")
    # Large output limits: a passing pytest file's skip summary sits at the
    # end of its output, and a failure is shown whole.
    argv = ["ctest", "-j", jobs, "--output-junit", junit, "--test-output-size-passed", "4000000",
            "--test-output-size-failed", "16000000", *sys.argv[3:]]
    started = time.monotonic()
    results = []  # (name, word, detail)
    ctest = subprocess.Popen(argv, cwd=build, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, errors="replace", bufsize=1)
    for line in ctest.stdout:
        line = line.rstrip("\n")
        m = RESULT.match(line)
        if m:
            name, status, secs = m.group(1), m.group(2).lstrip("*"), float(m.group(3))
            if status == "Passed":
                word = "PASS"
            elif status.startswith("Skipped") or status.startswith("Not Run (Disabled)"):
                word = "SKIP"
            else:
                word = "FAIL"
            results.append((name, word, status))
            detail = f": {status}" if word == "FAIL" else ""
            print(f"{word} {name} ({secs:.1f} s){detail}", flush=True)
        elif not QUIET.match(line):
            print(line, flush=True)
    status = ctest.wait()
    elapsed = time.monotonic() - started

    cases = read_junit(junit) if results else {}
    skipped = collections.Counter()  # (what, reason) -> count
    for i, (name, word, status_text) in enumerate(results):
        output = cases.get(name, ("", ""))[1]
        reasons = skip_reasons(output)
        # A GoogleTest case that skipped is a skip, whatever CTest made of it.
        if word == "PASS" and gtest_reason(output):
            word = "SKIP"
            results[i] = (name, word, status_text)
        if word == "SKIP":
            named = [r for _, r in reasons]
            for reason in named or ["(the test gave no reason)"]:
                skipped[(name, reason)] += 1
        elif word == "PASS":
            # A pytest file that passed may still have skipped some of its tests.
            for count, reason in reasons:
                skipped[(f"{name}: {count} of its tests", reason)] += 1

    failed = [(name, detail) for name, word, detail in results if word == "FAIL"]
    if skipped:
        print(f"\nSkipped ({len(skipped)}):")
        for (what, reason), _ in sorted(skipped.items()):
            print(f"  {what}: {reason}")
    for name, detail in failed:
        print(f"\n==== FAIL {name}: {detail} ====")
        print(cases.get(name, ("", "(no output recorded)"))[1].rstrip())
        print(f"==== end of {name} ====")
    if failed:
        print("\nFailed: " + " ".join(name for name, _ in failed))
    counts = collections.Counter(word for _, word, _ in results)
    print(f"\n{len(results)} tests in {seconds_text(elapsed)} ({jobs} at a time)")
    print(f"tests: {counts['PASS']} passed, {counts['FAIL']} failed, {counts['SKIP']} skipped")
    if status != 0 and not failed:
        print(f"test-report: ctest exited {status}", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
