#!/usr/bin/env python3
"""What decoding costs the service itself on the bench computer, measured under qemu.

The same arm64 server that the package ships (build-arm64/quillmere-server) runs under
qemu-aarch64, beside the amd64 server (build/quillmere-server) natively, both decoding the
same real recording (default 20m_busy_test_02, a busy 20 m band: some two dozen messages a
cycle) streamed by the stand-in `arecord` in the same cycles. Both servers drive the host's own
`sox` and `jt9`, so their children do the same work and only the service differs; a child's
CPU time is not the service's and is not counted. A second arm64 server runs with a qemu plugin
that counts the guest instructions it executes (bench/qemu_insn_count.c; perf has no hardware
counters on this virtual machine), so that the plain one's CPU time carries no plugin cost.

Printed per decoded cycle, over the cycles after the first (capture, spectrum, cycle assembly,
the raw file, starting sox and jt9, parsing and storing, the roster): the service's own CPU time
(utime + stime of its process) on each side and the ratio arm64 under qemu / amd64; the arm64
instructions; the RSS while decoding (largest sample, VmHWM). The peer: `jt9`'s own CPU for the
same cycle (the WAV the service wrote), the host's jt9 natively and Debian's arm64 jt9 under
qemu, and the service's share of it on each side.

  bench/arm64_decode_cost.py [--cycles 4] [--recording 20m_busy_test_02]
                             [--arm64-build build-arm64] [--build build] [--sysroot DIR]
"""
import argparse, concurrent.futures, math, os, shutil, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "scripts", "arm64"))
import server_check  # noqa: E402
from qemu_support import DecodingServer, cycle_name, default_sysroot, emulated_program, qemu_command, run_jt9  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def own_cpu_seconds(pid):
    """utime + stime of the process itself (its children's times are apart)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def memory_kib(pid):
    """VmRSS and VmHWM of the process, in KiB."""
    found = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                found[key] = int(value.split()[0])
    return found.get("VmRSS", 0), found.get("VmHWM", 0)


def instructions(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


class Watched:
    """A decoding server with what is read of it each time it completes a cycle."""

    def __init__(self, server, counter=None):
        self.server = server
        self.counter = counter
        self.completed = 0
        self.marks = {}  # cycles completed -> (own CPU seconds, instructions)
        self.rss = []

    def poll(self):
        pid = self.server.proc.pid
        status, body = server_check.get_json(self.server.port, "/api/v1/decoder/status", 60)
        completed = body.get("cycles_completed", 0) if status == 200 else self.completed
        if completed != self.completed:
            self.completed = completed
            self.marks[completed] = (own_cpu_seconds(pid), instructions(self.counter) if self.counter else None)
        if completed >= 1:
            self.rss.append(memory_kib(pid))

    def per_cycle(self, first, last):
        cpu0, insn0 = self.marks[first]
        cpu1, insn1 = self.marks[last]
        cycles = last - first
        return (cpu1 - cpu0) / cycles, ((insn1 - insn0) / cycles if insn0 is not None and insn1 is not None else None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cycles", type=int, default=4)
    parser.add_argument("--recording", default="20m_busy_test_02")
    parser.add_argument("--recordings", default=os.environ.get("QUILLMERE_FT8_RECORDINGS") or
                        os.path.join(os.path.dirname(ROOT), "shared", "ft8-recordings"))
    parser.add_argument("--arm64-build", default=os.path.join(ROOT, "build-arm64"))
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--sysroot", default=default_sysroot())
    args = parser.parse_args()
    wav = os.path.join(args.recordings, args.recording + ".wav")
    for path in (wav, os.path.join(args.arm64_build, "quillmere-server"), os.path.join(args.build, "quillmere-server"),
                 os.path.join(args.build, "test-tools", "decoder_arecord"), os.path.join(args.sysroot, "usr/bin/jt9")):
        if not os.path.exists(path):
            sys.exit(f"arm64_decode_cost: missing {path} (scripts/build-arm64.sh and the native build make them)")

    work = tempfile.mkdtemp(prefix="quillmere-arm64-cost-")
    plugin = os.path.join(work, "qemu_insn_count.so")
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", plugin, os.path.join(ROOT, "bench", "qemu_insn_count.c"),
                    "-lpthread"], check=True)
    raw = os.path.join(work, "audio.raw")
    subprocess.run(["sox", wav, "-r", "48000", "-b", "16", "-c", "1", "-e", "signed-integer", "-t", "raw", raw],
                   check=True)
    # One bin directory for all: the host's stand-in arecord; sox and jt9 from PATH.
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    os.symlink(os.path.join(args.build, "test-tools", "decoder_arecord"), os.path.join(bin_dir, "arecord"))

    start = math.ceil((time.time() + 6) / 15) * 15
    counter = os.path.join(work, "instructions")
    arm_server = os.path.join(args.arm64_build, "quillmere-server")
    sides = {
        "amd64": Watched(DecodingServer("amd64", [os.path.join(args.build, "quillmere-server")], bin_dir, raw,
                                        start - 0.5, work)),
        "arm64": Watched(DecodingServer("arm64", qemu_command(args.sysroot) + [arm_server], bin_dir, raw,
                                        start - 0.5, work)),
        "arm64-counted": Watched(DecodingServer(
            "arm64-counted", qemu_command(args.sysroot) + ["-plugin", f"{plugin},out={counter}", arm_server], bin_dir,
            raw, start - 0.5, work), counter),
    }
    print(f"{args.recording}: {args.cycles} cycles after the first, from {time.strftime('%H:%M:%S', time.gmtime(start))} UTC",
          flush=True)
    last = 1 + args.cycles
    try:
        deadline = time.monotonic() + (start - time.time()) + 15 * (last + 3)
        while time.monotonic() < deadline and any(w.completed < last for w in sides.values()):
            for watched in sides.values():
                watched.poll()
            time.sleep(0.2)
        if any(w.completed < last for w in sides.values()):
            sys.exit(f"arm64_decode_cost: not every server decoded {last} cycles: "
                     + ", ".join(f"{k} {w.completed}" for k, w in sides.items()))
        answers = {k: server_check.get_json(w.server.port, "/api/v1/decodes?limit=200", 60)[1] for k, w in sides.items()}
    finally:
        for watched in sides.values():
            watched.server.stop()

    # The peer: jt9 on the last cycle's WAV, the host's natively and Debian's arm64 under qemu.
    last_cycle = sorted(os.listdir(os.path.join(sides["amd64"].server.data_dir, "decoder", "cycles")))[-1]
    cycle_wav = os.path.join(sides["amd64"].server.data_dir, "decoder", "cycles", last_cycle, last_cycle + ".wav")
    # The three runs at once (each one's CPU time is its own).
    jt9_insn_file = os.path.join(work, "jt9-instructions")
    runs = {"amd64": ["jt9"], "arm64": emulated_program(args.sysroot, "usr/bin/jt9"),
            "counted": qemu_command(args.sysroot) + ["-plugin", f"{plugin},out={jt9_insn_file}",
                                                     os.path.join(args.sysroot, "usr/bin/jt9")]}
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        done = {k: pool.submit(run_jt9, command, cycle_wav, os.path.join(work, "jt9-" + k)) for k, command in runs.items()}
    host_lines, host_jt9 = done["amd64"].result()
    arm_lines, arm_jt9 = done["arm64"].result()
    jt9_insn = instructions(jt9_insn_file)

    amd_cpu, _ = sides["amd64"].per_cycle(1, last)
    arm_cpu, _ = sides["arm64"].per_cycle(1, last)
    counted_cpu, arm_insn = sides["arm64-counted"].per_cycle(1, last)
    messages = {k: len([r for r in a["decodes"] if r["cycle_utc"] == a["decodes"][0]["cycle_utc"]]) if a["decodes"] else 0
                for k, a in answers.items()}

    def rss(watched):
        samples = [r for r, _ in watched.rss]
        return max(samples) / 1024, statistics.median(samples) / 1024, max(h for _, h in watched.rss) / 1024

    print(f"messages in the newest cycle: amd64 {messages['amd64']}, arm64 {messages['arm64']}, "
          f"arm64 counted {messages['arm64-counted']}; jt9 on the cycle {last_cycle}: {len(host_lines)} decodes (amd64), "
          f"{len(arm_lines)} (arm64)")
    print(f"service's own CPU per decoded cycle: amd64 {amd_cpu * 1000:.1f} ms, arm64 under qemu {arm_cpu * 1000:.1f} ms "
          f"(ratio {arm_cpu / amd_cpu:.1f}x); with the counting plugin {counted_cpu * 1000:.1f} ms")
    if arm_insn is not None:
        print(f"arm64 instructions per decoded cycle (the service): {arm_insn / 1e6:.1f} M; "
              f"jt9 on the cycle: {jt9_insn / 1e6:.1f} M" if jt9_insn else f"arm64 instructions per cycle: {arm_insn / 1e6:.1f} M")
    for side in ("amd64", "arm64"):
        peak, median, hwm = rss(sides[side])
        print(f"RSS while decoding, {side}{' (qemu and the guest)' if side == 'arm64' else ''}: "
              f"largest {peak:.1f} MB, median {median:.1f} MB, VmHWM {hwm:.1f} MB")
    print(f"peer, jt9's own CPU on the same cycle: amd64 {host_jt9:.2f} s, arm64 under qemu {arm_jt9:.2f} s "
          f"(ratio {arm_jt9 / host_jt9:.1f}x)")
    print(f"the service's share of jt9's cost: amd64 {100 * amd_cpu / host_jt9:.1f} %, arm64 under qemu "
          f"{100 * arm_cpu / arm_jt9:.1f} %" + (f", in instructions {100 * arm_insn / jt9_insn:.1f} %" if arm_insn and jt9_insn else ""))
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
