#!/usr/bin/env python3
"""The short form of the independent contract run: Schemathesis (../shared/tools/schemathesis
beside the repository) against the real server and Hamlib's dummy rig, given nothing but the
API description, with all its checks, once with the administrator token and once without it
on the guarded operations.

Every finding must be one that the README's API conventions explain (the table EXPLAINED
below, one row per convention); anything else fails the test and is printed whole.

  tests/contract/schemathesis_short.py --build BUILD_DIR [--examples N]

Exits 77 (skipped) when the tool or rigctld is not there.
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# The tool beside the repository (or beside the folder of worktrees), or where
# QUILLMERE_SCHEMATHESIS names it.
CANDIDATES = [os.environ.get("QUILLMERE_SCHEMATHESIS", "")] + [
    os.path.join(up, "shared", "tools", "schemathesis", "st")
    for up in (os.path.dirname(ROOT), os.path.dirname(os.path.dirname(ROOT)))]
TOOL = next((c for c in CANDIDATES if c and os.access(c, os.X_OK)), CANDIDATES[1])
TOKEN = "contract-run-admin-token-0123456789"
SKIP = 77

# Findings the README's conventions explain: (finding title, operation regex, status, body
# regex, convention). A finding is explained when its operation, its status and its body (or
# the "Invalid component" line) match a row of its title.
EXPLAINED = [
    ("API rejected schema-compliant request", r"POST /api/v1/radio/setup/apply", 400,
     r"Complete the hardware checks|not available in this Hamlib installation",
     "400: the hardware checks or the installed catalog refuse the setup"),
    ("API rejected schema-compliant request", r"PUT /api/v1/profiles/\{profile_id\}", 400, r"Profile ID mismatch",
     "400: the body's id must be the path's profile_id"),
    ("API rejected schema-compliant request", r"POST /api/v1/log/adif/import", 400, r"ADIF|<EOR>",
     "400: an upload that holds no readable ADIF"),
    ("API rejected schema-compliant request", r"POST /api/v1/radio/setup/(probe|apply)", 422,
     r"Network address must use host:port|Select a detected serial device",
     "422: the form of rig_port depends on connection_type (if/then/else in the schema)"),
    ("API rejected schema-compliant request", r"GET /api/v1/spots", 422,
     r"Should be an ISO 8601 UTC time|Should not be before since",
     "422: a time of the right form but an impossible date (2026-02-30, hour 24), or until before since"),
    ("API accepted schema-violating request", r".*", 200, r"in query - object with unexpected properties",
     "query parameters the route does not define are ignored"),
    ("API accepted schema-violating request", r".*", 200, r"parameter `(use_data|swr_bypass|tuning)` in query - "
     r"incorrect type", "boolean parameters also take 1/0, yes/no, on/off in any letter case"),
    ("API rejected schema-compliant request", r".*", 400, r"Malformed request",
     "400 Malformed request: a header value with control characters is not HTTP"),
    ("Undocumented HTTP status code", r".*", 400, r"Malformed request",
     "400 Malformed request: a header value with control characters is not HTTP"),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(build, work, rig_port):
    env = dict(os.environ, FT8_ADMIN_TOKEN=TOKEN, FT8_RIGCTLD_PORT=str(rig_port),
               FT8_DATA_DIR=os.path.join(work, "data"), FT8_DECODER_ENABLED="0",
               FT8_AUDIO_DEVICE="plughw:CARD=Missing,DEV=0")
    out = open(os.path.join(work, "server.out"), "w+")
    server = subprocess.Popen([os.path.join(build, "quillmere-server"), "--port", "0"], env=env, stdout=out,
                              stderr=open(os.path.join(work, "server.err"), "w"))
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        out.seek(0)
        match = re.search(r"listening on http://127\.0\.0\.1:(\d+)\n", out.read())
        if match:
            return server, int(match.group(1))
        if server.poll() is not None:
            break
        time.sleep(0.05)
    server.kill()
    sys.exit("quillmere-server did not start: " + open(os.path.join(work, "server.err")).read())


def findings(report_dir):
    """(operation, message) of every failure in the JUnit reports."""
    out = []
    for name in os.listdir(report_dir):
        if name.endswith(".xml"):
            for case in ET.parse(os.path.join(report_dir, name)).getroot().iter("testcase"):
                for failure in list(case.iter("failure")) + list(case.iter("error")):
                    out.append((case.get("name"), failure.get("message", "")))
    return out


def unexplained(operation, message):
    """The titles of one failure that no row explains."""
    # The report's attribute holds the text with its line breaks turned into blanks: a title
    # is "- Title" followed by the indented lines of its details. A failure may hold several
    # numbered test cases ("1. Test Case ID: ..."), each judged by its own status and body.
    cases = re.split(r"(?:^|\s)\d+\. Test Case ID:", message)
    cases = [c for c in cases if c.strip()] or [message]
    titles = []
    left = []
    for case in cases:
        case_titles = re.findall(r"(?:^|\s)- ([A-Z][\w -]+?)(?=\s{2,}|$)", case)
        titles += case_titles
        status = re.search(r"\[(\d{3})\] [A-Z]", case)
        status = int(status.group(1)) if status else None
        for title in case_titles:
            if not any(t == title and re.fullmatch(op, operation) and code == status and re.search(body, case)
                       for t, op, code, body, _ in EXPLAINED):
                left.append(title)
    return left if titles else ["(no finding title)"]


def run(server_port, work, name, extra, examples):
    report = os.path.join(work, name)
    base = f"http://127.0.0.1:{server_port}"
    command = [TOOL, "run", f"{base}/api/v1/openapi.json", "--url", base, "--checks", "all",
               "--max-examples", str(examples), "--seed", "1", "--report", "junit", "--report-dir", report,
               "--output-sanitize", "false"] + extra
    done = subprocess.run(command, capture_output=True, text=True, timeout=600, cwd=work)  # its cache stays there
    if not os.path.isdir(report):
        sys.exit(f"{name}: Schemathesis wrote no report (exit {done.returncode}):\n{done.stdout}\n{done.stderr}")
    problems = []
    for operation, message in findings(report):
        left = unexplained(operation, message)
        if left:
            problems.append(f"{operation}: {', '.join(left)}\n{message}")
    summary = re.search(r"Test cases:\n\s+(.+)", done.stdout)
    print(f"{name}: {summary.group(1) if summary else '?'}; {len(findings(report))} finding(s), "
          f"{len(problems)} not explained")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--examples", type=int, default=5)
    args = parser.parse_args()
    rigctld = shutil.which("rigctld")
    if not os.access(TOOL, os.X_OK) or not rigctld:
        print(f"skipped: needs {TOOL} and rigctld")
        return SKIP
    with tempfile.TemporaryDirectory(prefix="quillmere-contract.") as work:
        rig_port = free_port()
        rig = subprocess.Popen([rigctld, "-m", "1", "-P", "RIG", "-T", "127.0.0.1", "-t", str(rig_port)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server, port = start_server(args.build, work, rig_port)
        try:
            problems = run(port, work, "with-token", ["-H", f"Authorization: Bearer {TOKEN}"], args.examples)
            problems += run(port, work, "without-token",
                            ["--include-operation-id-regex", "^(put_profiles_profile_id|post_tx_stop|"
                                                             "post_tx_preflight|put_watchlist)$"],
                            max(1, args.examples // 2))
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait(timeout=20)
            rig.terminate()
            rig.wait(timeout=10)
    for problem in problems:
        print("NOT EXPLAINED BY THE README'S CONVENTIONS:", problem, sep="\n", end="\n\n")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
