#!/usr/bin/env python3
"""Decodes a real off-air recording through the arm64 server under qemu, beside the amd64 server.

Both servers capture the same recording in the same cycle through the stand-in `arecord`
(tests/tools/decoder_arecord.cpp, which plays it aligned to the UTC 15-second cycle in real
time): the arm64 server, its stand-in, and Debian's arm64 `sox` and `jt9` from the sysroot all
run under qemu-aarch64; the amd64 server (build/) runs the host's programs. Checked:

  - each server's cycle holds the recording sample for sample at its true time (one constant
    placement within 10 ms);
  - the arm64 `sox` turns that audio into the same 12 kHz WAV as the host's `sox` does (both
    without dither; the arm64 server's own WAV, dithered, lies within one step of it);
  - Debian's arm64 `jt9`, run as the service runs it, prints the same decode lines (time,
    SNR, DT, audio frequency, message) on that WAV as the host's `jt9`;
  - the arm64 decodes carry the same messages as the amd64 server's records of the cycle;
  - on a busy band's recording (some two dozen messages) both jt9s print the same lines.

Under emulation `jt9` takes far longer than the service's default 20-second limit for one
cycle (30-60 s here), so the arm64 server runs with FT8_JT9_TIME_LIMIT_SECONDS raised to
JT9_LIMIT_UNDER_QEMU and its own records are compared.

  scripts/arm64/decode-check.py [--build build-arm64] [--sysroot DIR] [--amd64-build build]
                                [--recording 191111_110115] [--busy 20m_busy_test_02] [--recordings DIR]
Prints one line per check and "N passed, N failed"; exits 1 on any failure.
"""
import argparse, array, math, os, shutil, subprocess, sys, tempfile, threading, time

# jt9's time limit for the arm64 server under emulation, in seconds.
JT9_LIMIT_UNDER_QEMU = 600

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "scripts", "arm64"))
import server_check  # noqa: E402
from server_check import check  # noqa: E402
from qemu_support import (DecodingServer, cycle_name, cycle_utc, default_sysroot, emulated_program,  # noqa: E402
                          qemu_command, run_jt9, write_launcher)

RATE = 48000
WINDOW = 15 * RATE


def recordings_default():
    return os.environ.get("QUILLMERE_FT8_RECORDINGS") or os.path.join(os.path.dirname(ROOT), "shared", "ft8-recordings")


def sample(audio, at):
    k = at % WINDOW
    return audio[2 * k:2 * k + 2] if 2 * k + 2 <= len(audio) else b"\0\0"


def placement(window, source):
    """How many samples late the cycle's window holds the stream, found on a stretch in the
    middle of the window; None when no offset within 10 ms fits."""
    probe = WINDOW // 2
    stretch = window[2 * probe:2 * (probe + 4096)]
    for offset in range(-480, 481):
        if b"".join(sample(source, at - offset) for at in range(probe, probe + 4096)) == stretch:
            return offset
    return None


def misplaced(window, source, offset):
    """Samples of the window (less the last two frames) that are not the stream at `offset`."""
    end = WINDOW - 2 * 4096
    expected = b"".join(sample(source, at - offset) for at in range(end))
    return sum(1 for k in range(end) if window[2 * k:2 * k + 2] != expected[2 * k:2 * k + 2])


def cycle_over(station, start):
    """Whether the server is done with the cycle: its jt9 output is written (decoder.txt), or
    its decoder has gone on to a later cycle (a jt9 cut off at the service's limit leaves none)."""
    if station.finished(start):
        return True
    status, body = server_check.get_json(station.port, "/api/v1/decoder/status", 30)
    return status == 200 and (body.get("last_cycle_utc") or "") > cycle_utc(start)


def stored_decodes(station, start):
    """The server's /decodes once the cycle's records are stored (they follow decoder.txt within
    moments; under emulation a little later), or as it is after 20 s."""
    deadline = time.monotonic() + 20
    while True:
        _, answer = server_check.get_json(station.port, "/api/v1/decodes?limit=200", 30)
        if any(r["cycle_utc"] == cycle_utc(start) for r in answer["decodes"]) or time.monotonic() > deadline:
            return answer
        time.sleep(0.25)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build-arm64"))
    parser.add_argument("--sysroot", default=default_sysroot())
    parser.add_argument("--amd64-build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--recording", default="191111_110115")
    parser.add_argument("--busy", default="20m_busy_test_02")
    parser.add_argument("--recordings", default=recordings_default())
    args = parser.parse_args()
    wav = os.path.join(args.recordings, args.recording + ".wav")
    for path, what in ((wav, "the recording"), (os.path.join(args.recordings, args.busy + ".wav"), "the busy recording"),
                       (os.path.join(args.sysroot, "usr/bin/jt9"), "the arm64 jt9"),
                       (os.path.join(args.sysroot, "usr/bin/sox"), "the arm64 sox"),
                       (os.path.join(args.build, "test-tools", "decoder_arecord"), "the arm64 stand-in arecord"),
                       (os.path.join(args.amd64_build, "quillmere-server"), "the amd64 server (build it first)"),
                       (os.path.join(args.amd64_build, "test-tools", "decoder_arecord"), "the amd64 stand-in arecord")):
        if not os.path.exists(path):
            sys.exit(f"decode-check: {what} is missing: {path}")
    for tool in ("sox", "jt9"):
        if not shutil.which(tool):
            sys.exit(f"decode-check: the host's {tool} is missing (scripts/install-deps.sh)")

    work = tempfile.mkdtemp(prefix="quillmere-decode-")
    # Meanwhile, both jt9s on a busy band's recording itself (some two dozen messages).
    busy = {}
    busy_wav = os.path.join(args.recordings, args.busy + ".wav")
    busy_thread = threading.Thread(target=lambda: busy.update(
        arm64=run_jt9(emulated_program(args.sysroot, "usr/bin/jt9"), busy_wav, os.path.join(work, "busy-arm64")),
        amd64=run_jt9(["jt9"], busy_wav, os.path.join(work, "busy-amd64"))), daemon=True)
    busy_thread.start()
    raw = os.path.join(work, args.recording + ".raw")
    subprocess.run(["sox", wav, "-r", str(RATE), "-b", "16", "-c", "1", "-e", "signed-integer", "-t", "raw", raw],
                   check=True)
    source = open(raw, "rb").read()

    # The arm64 side: the stand-in arecord (built for arm64, started through qemu by its host
    # script) and Debian's arm64 sox and jt9, each through qemu with the sysroot.
    arm_bin = os.path.join(work, "arm64-bin")
    os.makedirs(arm_bin)
    os.symlink(os.path.join(args.build, "test-tools", "decoder_arecord"), os.path.join(arm_bin, "arecord"))
    for tool in ("sox", "jt9"):
        write_launcher(os.path.join(arm_bin, tool), emulated_program(args.sysroot, "usr/bin/" + tool))
    amd_bin = os.path.join(work, "amd64-bin")
    os.makedirs(amd_bin)
    os.symlink(os.path.join(args.amd64_build, "test-tools", "decoder_arecord"), os.path.join(amd_bin, "arecord"))

    # Both capture from half a second before the same cycle.
    start = math.ceil((time.time() + 6) / 15) * 15
    arm = DecodingServer("arm64", qemu_command(args.sysroot) + [os.path.join(args.build, "quillmere-server")], arm_bin, raw,
                  start - 0.5, work, {"FT8_JT9_TIME_LIMIT_SECONDS": str(JT9_LIMIT_UNDER_QEMU)})
    amd = DecodingServer("amd64", [os.path.join(args.amd64_build, "quillmere-server")], amd_bin, raw, start - 0.5, work)
    print(f"{args.recording}: arm64 server under qemu on port {arm.port}, amd64 server on port {amd.port}, "
          f"cycle {cycle_utc(start)}", flush=True)
    # Each server is stopped once its cycle is decoded (it keeps only its newest cycles).
    codes = {}
    answers = {}
    try:
        deadline = time.monotonic() + (start - time.time()) + 15 + JT9_LIMIT_UNDER_QEMU + 60
        while time.monotonic() < deadline and len(codes) < 2:
            for station in (arm, amd):
                if station.label in codes or not cycle_over(station, start):
                    continue
                answers[station.label] = stored_decodes(station, start)
                codes[station.label] = station.stop()
            time.sleep(0.25)
    finally:
        for station in (arm, amd):
            if station.label not in codes:
                codes[station.label] = station.stop()
    for station in (arm, amd):
        check(codes[station.label] == 0, f"{station.label} server: clean stop on SIGTERM", f"exit code {codes[station.label]}")
    if len(answers) < 2:
        check(False, "both servers decoded the cycle in time", f"decoded: {sorted(answers)}")
        return finish(work)

    # The cycle's audio on each side: the recording at its true time.
    windows = {}
    for station in (arm, amd):
        directory = station.cycle_dir(start)
        path = os.path.join(directory, cycle_name(start) + "-48k.raw")
        if not check(os.path.exists(path), f"{station.label} server kept its cycle's audio", path):
            continue
        windows[station.label] = open(path, "rb").read()
        offset = placement(windows[station.label], source)
        if check(offset is not None, f"{station.label} cycle holds the recording within 10 ms of its time"):
            wrong = misplaced(windows[station.label], source, offset)
            check(wrong == 0, f"{station.label} cycle is the recording sample for sample (offset {offset} samples)",
                  f"{wrong} samples out of place")
    if len(windows) < 2:
        return finish(work)

    # sox: the arm64 one and the host's make the same 12 kHz audio of the arm64 cycle. sox
    # dithers its 16-bit output with a time-seeded generator (two runs on one machine differ by
    # a step), so both are compared without dither (-D), and the WAV the arm64 server's sox
    # made, with dither, lies within one step of that.
    arm_dir = arm.cycle_dir(start)
    arm_wav = os.path.join(arm_dir, cycle_name(start) + ".wav")
    if not check(os.path.exists(arm_wav), "the arm64 sox run by the arm64 server wrote the cycle's 12 kHz WAV", arm_wav):
        return finish(work)
    undithered = {}
    for label, sox in (("arm64", emulated_program(args.sysroot, "usr/bin/sox")), ("amd64", ["sox"])):
        undithered[label] = os.path.join(work, f"{label}-sox.wav")
        subprocess.run(sox + ["-D", "-q", "-t", "raw", "-r", str(RATE), "-e", "signed-integer", "-b", "16", "-c", "1",
                              os.path.join(arm_dir, cycle_name(start) + "-48k.raw"), "-r", "12000", "-c", "1", "-b",
                              "16", undithered[label], "pad", "0", "15", "trim", "0", "15"],
                       check=True, stderr=subprocess.DEVNULL)
    plain = open(undithered["amd64"], "rb").read()
    check(open(undithered["arm64"], "rb").read() == plain, "arm64 sox and the host's sox make the same WAV (no dither)")
    served = open(arm_wav, "rb").read()
    steps = max(abs(x - y) for x, y in zip(array.array("h", served[44:]), array.array("h", plain[44:])))
    check(len(served) == len(plain) and served[:44] == plain[:44] and steps <= 1,
          "the arm64 server's WAV is that audio with sox's dither (at most one step off)", f"largest step {steps}")

    # jt9: the arm64 one and the host's print the same decode lines on the arm64 server's WAV.
    arm_lines, arm_cpu = run_jt9(emulated_program(args.sysroot, "usr/bin/jt9"), arm_wav, os.path.join(work, "jt9-arm64"))
    host_lines, host_cpu = run_jt9(["jt9"], arm_wav, os.path.join(work, "jt9-amd64"))
    print(f"  jt9 on the cycle: arm64 under qemu {arm_cpu:.1f} s CPU, amd64 {host_cpu:.1f} s CPU; "
          f"{len(arm_lines)} decodes", flush=True)
    check(arm_lines and arm_lines == host_lines, "arm64 jt9 prints the same decode lines as the host's jt9",
          f"arm64 {arm_lines} amd64 {host_lines}")

    # The records: the arm64 server's own against the amd64 server's of the same cycle.
    utc = cycle_utc(start)
    arm_records = sorted(r["message"] for r in answers["arm64"]["decodes"] if r["cycle_utc"] == utc)
    amd_records = sorted(r["message"] for r in answers["amd64"]["decodes"] if r["cycle_utc"] == utc)
    check(amd_records, "the amd64 server stored records of the cycle", f"{answers['amd64']['status']}")
    check(arm_records, "the arm64 server stored records of the cycle", f"{answers['arm64']['status']}")
    same_audio = windows["arm64"] == windows["amd64"]
    check(arm_records == amd_records,
          "the arm64 server's records have the same messages as the amd64 server's"
          + ("" if same_audio else " (the two cycles' audio sits a few samples apart)"),
          f"arm64 {arm_records} amd64 {amd_records}")
    for line in arm_lines:
        print("    " + line)

    busy_thread.join()
    if not check(len(busy) == 2, f"both jt9s decoded {args.busy}.wav"):
        return finish(work)
    (arm_busy, arm_busy_cpu), (amd_busy, amd_busy_cpu) = busy["arm64"], busy["amd64"]
    print(f"  jt9 on {args.busy}.wav: arm64 under qemu {arm_busy_cpu:.1f} s CPU, amd64 {amd_busy_cpu:.1f} s CPU; "
          f"{len(amd_busy)} decodes", flush=True)
    check(len(amd_busy) >= 10 and arm_busy == amd_busy,
          f"on the busy band ({args.busy}) arm64 jt9 prints the same decode lines as the host's jt9",
          f"only arm64: {sorted(set(arm_busy) - set(amd_busy))}, only amd64: {sorted(set(amd_busy) - set(arm_busy))}")
    return finish(work)


def finish(work):
    failed = server_check.results.count(False)
    if failed:
        print(f"  (files kept in {work})")
    else:
        shutil.rmtree(work, ignore_errors=True)
    print(f"decode: {server_check.results.count(True)} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
