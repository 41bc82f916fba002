#!/usr/bin/env python3
"""Prints what scripts/test.sh found, at the end of its output, short enough that the last
screen of a long CI log tells which stage failed and why.

  scripts/test-summary.py STAGES_FILE BUILD_DIR

STAGES_FILE holds one line per stage: name, "ok" or "failed", seconds and the stage's log,
separated by tabs. For the C++ tests the failed tests are read from CTest's own records in
BUILD_DIR/Testing/Temporary (each with its failure messages and the end of its output); for
the browser tests the "not ok" entries of the node test runner's TAP output with their error
lines; for the other stages the lines that report a failed check, or the end of the log.
"""
import os
import re
import sys

PER_TEST_CHARS = 1800
TOTAL_CHARS = 7000


def clip(text, limit):
    return text if len(text) <= limit else "…" + text[-(limit - 1):]


def ctest_outputs(build_dir):
    """The output of each test in CTest's last run, by test name."""
    path = os.path.join(build_dir, "Testing", "Temporary", "LastTest.log")
    outputs = {}
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return outputs
    for m in re.finditer(r"^\d+/\d+ Test: (.+?)\n.*?^Output:\n-+\n(.*?)(?:<end of output>|\Z)", text, re.M | re.S):
        outputs[m.group(1).strip()] = m.group(2)
    return outputs


def failed_ctest_names(build_dir):
    path = os.path.join(build_dir, "Testing", "Temporary", "LastTestsFailed.log")
    try:
        lines = open(path, encoding="utf-8", errors="replace").read().splitlines()
    except OSError:
        return []
    return [line.split(":", 1)[1] for line in lines if ":" in line]


def gist_of_test_output(output):
    """The failure messages (gtest's "Failure" blocks, Python tracebacks' last lines) and the
    output's end."""
    lines = output.splitlines()
    picked = []
    for i, line in enumerate(lines):
        if re.search(r"(: Failure$|^\s*FAIL\b|Error:|error:|Traceback)", line) and len(picked) < 24:
            picked.extend(lines[i:i + 6])
    tail = lines[-12:]
    gist = picked + (["  ..."] if picked else []) + [l for l in tail if l not in picked]
    return clip("\n".join(gist), PER_TEST_CHARS)


def ctest_details(build_dir):
    names = failed_ctest_names(build_dir)
    if not names:
        return ["  (CTest recorded no failed test: the build or CTest itself failed; see its log)"]
    outputs = ctest_outputs(build_dir)
    out = [f"  {len(names)} failed: " + ", ".join(names)]
    for name in names:
        out.append(f"  --- {name}")
        out.extend("    " + l for l in gist_of_test_output(outputs.get(name, "(no output recorded)")).splitlines())
    return out


def tap_details(log_text):
    """Each "not ok" entry with its error message and where it was thrown."""
    lines = log_text.splitlines()
    out = []
    for i, line in enumerate(lines):
        if not re.match(r"\s*not ok \d+ - ", line):
            continue
        out.append("  " + line.strip())
        block = []
        for follow in lines[i + 1:i + 40]:
            if re.match(r"\s*(ok|not ok) \d+ - ", follow) or follow.strip() == "...":
                break
            block.append(follow)
        for j, follow in enumerate(block):
            key = follow.strip()
            if key.startswith("error:"):
                message = [key] + [b.strip() for b in block[j + 1:j + 6] if not re.match(r"\s*\w+:( |$)", b)]
                out.extend("    " + m[:300] for m in message)
            elif key.startswith("location:"):
                out.append("    " + key[:300])
    return out or ["  (no failed test in the runner's output; see the end of the log)"]


def check_details(log_text):
    lines = log_text.splitlines()
    fails = [("  " + l.strip())[:300] for l in lines if l.strip().startswith("FAIL")]
    return fails or ["  the end of its log:"] + ["    " + l[:300] for l in lines[-15:]]


def main():
    stages_file, build_dir = sys.argv[1], sys.argv[2]
    stages = []
    for line in open(stages_file, encoding="utf-8"):
        parts = line.rstrip("\n").split("\t")
        if len(parts) == 4:
            stages.append(parts)
    report = ["", "==== scripts/test.sh: summary ===="]
    for name, result, seconds, _ in stages:
        report.append(f"{name:.<34} {result} ({seconds} s)")
    details = []
    for name, result, _, log in stages:
        if result == "ok":
            continue
        try:
            log_text = open(log, encoding="utf-8", errors="replace").read()
        except OSError:
            log_text = ""
        details.append(f"{name} failed:")
        if name == "C++ tests":
            details.extend(ctest_details(build_dir))
        elif name == "browser tests":
            details.extend(tap_details(log_text))
        else:
            details.extend(check_details(log_text))
    print("\n".join(report))
    if details:
        text = "\n".join(details)
        if len(text) > TOTAL_CHARS:
            text = text[:TOTAL_CHARS] + "\n… (the rest is in the logs above)"
        print("\n" + text)


if __name__ == "__main__":
    main()
