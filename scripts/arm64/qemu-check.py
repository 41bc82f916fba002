#!/usr/bin/env python3
"""Checks the arm64 server program under qemu from the host, over HTTP.

Runs build-arm64/quillmere-server through qemu-aarch64 with the arm64 sysroot (no binfmt
registration needed) and checks (scripts/server_check.py): that the program is an arm64 one;
the status with no radio and the country file (Debian's, read from the host through qemu), then
with Hamlib's dummy rig on the host ("receive_only"); the
default profiles; an ADIF import and export round trip; the page; the live feed; a clean stop
on SIGTERM (exit 0 and the stop event in the store). Only 127.0.0.1 is contacted.

  scripts/arm64/qemu-check.py [--build build-arm64] [--sysroot DIR]
Prints one line per check and "N passed, N failed"; exits 1 on any failure.
"""
import argparse, os, signal, subprocess, sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "scripts", "arm64"))
import server_check  # noqa: E402
from qemu_support import EM_AARCH64, default_sysroot, elf_machine, qemu_command  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build-arm64"))
    parser.add_argument("--sysroot", default=default_sysroot())
    args = parser.parse_args()
    program = os.path.join(args.build, "quillmere-server")
    server_check.check(elf_machine(program) == EM_AARCH64, "quillmere-server is an arm64 program",
                       f"ELF machine {elf_machine(program)}")

    def start_server(data_dir, rig_port, log):
        env = dict(os.environ, FT8_DATA_DIR=data_dir, FT8_RIGCTLD_PORT=str(rig_port), FT8_DECODER_ENABLED="0")
        proc = subprocess.Popen(qemu_command(args.sysroot) + [program, "--host", "127.0.0.1", "--port", "0"],
                                env=env, stdout=subprocess.PIPE, stderr=log)
        return proc, server_check.wait_listening(proc, "under qemu")

    failed = server_check.check_server(start_server, "arm64 quillmere-server under qemu", signal.SIGTERM, "SIGTERM",
                                       "/cty.csv")
    print(f"qemu: {server_check.results.count(True)} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
