#!/usr/bin/env python3
"""CAT commands per status read and per band change, as the radio sees them.

Starts Hamlib's simulators of real radios (shared/tools/hamlib-simulators beside the
repository, or QUILLMERE_HAMLIB_SIMULATORS; built into a temporary folder), each behind
rigctld with the radio's backend, and counts the CAT commands each simulator receives for the
rigctld commands of one status read and of one band change, sent two ways:

  one connection per command   the plain form, one command, half-close, read to the close
  one connection               the extended form ("+f"), every answer read to its RPRT line

rigctld asks the radio for its power state on every new connection, so the first way costs
the radio more commands. Each figure is the median of --rounds runs.

Usage: bench/cat_traffic.py [--rounds N] [--radios simts890,simelecraftk4,simelecraft,simic705]
(also simic7300, simft991, simftdx101)
"""

import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
RADIOS = {  # simulator: (rigctld model, radio)
    "simts890": (2041, "TS-890S"),
    "simelecraftk4": (2047, "K4"),
    "simelecraft": (2029, "K3"),
    "simic705": (3085, "IC-705"),
    "simic7300": (3073, "IC-7300"),
    "simft991": (1035, "FT-991"),
    "simftdx101": (1040, "FTDX-101D"),
}
ATTEMPTS = 3  # a command the daemon drops is sent again, as the service does
STATUS = ["f", "l SWR", "l ALC", "l RFPOWER_METER_WATTS", "l VD_METER", "l ID_METER"]
# Before: the mode and its read-back, the frequency and its read-back.
BAND_BEFORE = ["M PKTUSB 3000", "m", "F 7074000", "f"]
# Now: the same with the daemon's cache off for the read-backs, and the mode read again.
BAND_NOW = ["\\get_cache", "\\set_cache 0", "M PKTUSB 3000", "m", "F 7074000", "f", "m", "\\set_cache 200"]


def simulators_source():
    return Path(os.environ.get("QUILLMERE_HAMLIB_SIMULATORS", REPO.parent / "shared" / "tools" / "hamlib-simulators"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cat_commands(text, simulator):
    """The commands a simulator printed as received."""
    if simulator.startswith("simic"):
        # CI-V frames from the controller (to the radio, from e0), some lines time-stamped
        return re.findall(r"(?:^|:)fe fe [0-9a-f]{2} e0 ", text, re.M)
    return re.findall(r'Cmd:"?([^",\n]*)', text)


class Radio:
    def __init__(self, binaries, simulator):
        self.simulator = simulator
        model, self.name = RADIOS[simulator]
        self.log = tempfile.NamedTemporaryFile(prefix=simulator, suffix=".out", delete=False)
        self.sim = subprocess.Popen(["stdbuf", "-oL", str(binaries / simulator)], stdout=self.log,
                                    stderr=subprocess.STDOUT)
        pts = None
        for _ in range(100):
            found = re.search(r"^name=(\S+)", Path(self.log.name).read_text(errors="replace"), re.M)
            if found:
                pts = found.group(1)
                break
            time.sleep(0.05)
        if not pts:
            raise RuntimeError(simulator + " printed no pseudo-terminal")
        self.port = free_port()
        self.rigctld = subprocess.Popen(["rigctld", "-m", str(model), "-r", pts, "-T", "127.0.0.1", "-t",
                                         str(self.port), "-C", "cache_timeout=200"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("rigctld did not start for " + simulator)

    def stop(self):
        for p in (self.rigctld, self.sim):
            p.terminate()
            p.wait(5)
        os.unlink(self.log.name)

    def received(self):
        return cat_commands(Path(self.log.name).read_text(errors="replace"), self.simulator)

    def one_per_command(self, commands):
        for command in commands:
            for _ in range(ATTEMPTS):
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
                        s.sendall((command + "\n").encode())
                        s.shutdown(socket.SHUT_WR)
                        answered = b""
                        while True:
                            data = s.recv(4096)
                            if not data:
                                break
                            answered += data
                    if answered:
                        break
                except ConnectionResetError:
                    continue

    def one_connection(self, commands):
        done, attempts = 0, 0
        while done < len(commands) and attempts < ATTEMPTS:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
                    answers = s.makefile("rb")
                    while done < len(commands):
                        s.sendall(("+" + commands[done] + "\n").encode())
                        while True:
                            line = answers.readline()
                            if not line:
                                raise ConnectionResetError("closed")
                            if line.startswith(b"RPRT"):
                                break
                        done, attempts = done + 1, 0
                    s.shutdown(socket.SHUT_WR)
                    while s.recv(4096):
                        pass
            except ConnectionResetError:
                attempts += 1
                if attempts == ATTEMPTS:
                    done, attempts = done + 1, 0

    def count(self, send, commands):
        time.sleep(0.3)  # past the daemon's cache time, and the simulator's output is in
        before = len(self.received())
        send(commands)
        time.sleep(0.3)
        return len(self.received()) - before


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--radios", default="simts890,simelecraftk4,simelecraft,simic705")
    args = parser.parse_args()
    if not (simulators_source() / "build.sh").exists():
        sys.exit("no Hamlib simulators at %s" % simulators_source())
    binaries = Path(tempfile.mkdtemp(prefix="hamlib-simulators-"))
    subprocess.run(["bash", str(simulators_source() / "build.sh"), str(binaries)], check=True,
                   stdout=subprocess.DEVNULL)
    print("CAT commands the radio receives (median of %d runs; Hamlib %s)" % (
        args.rounds, subprocess.run(["rigctl", "--version"], capture_output=True, text=True).stdout.strip()))
    print("%-8s %-26s %22s %16s %8s" % ("radio", "operation", "one per command", "one connection", "saved"))
    for simulator in args.radios.split(","):
        radio = Radio(binaries, simulator)
        try:
            for name, commands, before in (("status read", STATUS, STATUS),
                                           ("band change", BAND_NOW, BAND_BEFORE)):
                apart = [radio.count(radio.one_per_command, commands) for _ in range(args.rounds)]
                joined = [radio.count(radio.one_connection, commands) for _ in range(args.rounds)]
                a, j = statistics.median(apart), statistics.median(joined)
                saved = "%7.0f%%" % (100.0 * (a - j) / a) if a else "      -"
                print("%-8s %-26s %22s %16s %s" % (radio.name, name, "%g" % a, "%g" % j, saved))
                if before is not commands:
                    old = statistics.median(radio.count(radio.one_per_command, before) for _ in range(args.rounds))
                    print("%-8s %-26s %22s" % (radio.name, "  band change as before", "%g" % old))
        except OSError as e:
            print("%-8s rigctld stopped answering (%s)" % (radio.name, e))
        finally:
            radio.stop()


if __name__ == "__main__":
    main()
