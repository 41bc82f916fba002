#!/usr/bin/env python3
"""Checks the Windows server program under Wine from the host, over HTTP.

Starts quillmere-server.exe under wine64 with a data directory of its own (a path with a
blank and a non-ASCII letter), reads its listening line, and checks (scripts/server_check.py):
the status with no radio ("disconnected") and the country file beside the program, then with
Hamlib's dummy rig (rigctld -m 1 on the host) reached from the server under Wine
("receive_only"); the default profiles; an ADIF import and export round trip (a second import
of the export adds nothing); the page at /; the live feed (a WebSocket upgrade and its first
status message); a clean stop on Ctrl-C (exit 0 and the stop event in the store). Only
127.0.0.1 is contacted; every wait is bounded.

  scripts/windows/wine-check.py [--build build-windows] [--exe PATH]
Prints one line per check and "N passed, N failed"; exits 1 on any failure.
"""
import argparse, os, shutil, signal, subprocess, sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import server_check  # noqa: E402


def wine64():
    for candidate in (shutil.which("wine64"), "/usr/lib/wine/wine64", shutil.which("wine")):
        if candidate and os.path.exists(candidate):
            return candidate
    sys.exit("wine64 is not installed (scripts/build-windows.sh installs it)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build-windows"))
    parser.add_argument("--exe")
    args = parser.parse_args()
    exe = args.exe or os.path.join(args.build, "quillmere-server.exe")

    def start_server(data_dir, rig_port, log):
        env = dict(os.environ, WINEDEBUG="-all", WINEDLLOVERRIDES="winealsa.drv=d;winemenubuilder.exe=d",
                   FT8_DATA_DIR=data_dir, FT8_RIGCTLD_PORT=str(rig_port))
        env.pop("FT8_DECODER_ENABLED", None)
        proc = subprocess.Popen([wine64(), exe, "--host", "127.0.0.1", "--port", "0"], env=env,
                                stdout=subprocess.PIPE, stderr=log)
        return proc, server_check.wait_listening(proc, "under Wine")

    # Wine turns SIGINT into the console's Ctrl-C.
    failed = server_check.check_server(start_server, "quillmere-server.exe under Wine", signal.SIGINT, "Ctrl-C",
                                       "\\cty.csv")
    print(f"wine: {server_check.results.count(True)} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
