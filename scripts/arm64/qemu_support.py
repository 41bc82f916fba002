"""Running Debian's arm64 programs on this machine through qemu-aarch64 with the sysroot that
scripts/arm64/fetch-sysroot.sh makes (no binfmt registration: each program is started through
qemu by name), and servers that decode a recording streamed by the stand-in `arecord`."""
import os, shutil, signal, subprocess, sys
from datetime import datetime, timezone

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import server_check  # noqa: E402

EM_AARCH64 = 183
JT9_DATA = "/usr/share/wsjtx"


def default_sysroot():
    cache = os.environ.get("QUILLMERE_ARM64_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "quillmere-arm64")
    return os.path.join(cache, "sysroot")


def qemu_command(sysroot):
    """The emulator's command words; a program's path and arguments follow."""
    qemu = shutil.which("qemu-aarch64")
    if not qemu:
        sys.exit("qemu-aarch64 is not installed (scripts/build-arm64.sh installs qemu-user)")
    return [qemu, "-L", sysroot]


def emulated_program(sysroot, relative):
    """The command words that run the sysroot's program `relative` (e.g. usr/bin/jt9)."""
    return qemu_command(sysroot) + [os.path.join(sysroot, relative)]


def elf_machine(path):
    """The ELF e_machine field of a little-endian program, or None."""
    with open(path, "rb") as f:
        head = f.read(20)
    if head[:4] != b"\x7fELF" or head[5] != 1:
        return None
    return int.from_bytes(head[18:20], "little")


def cycle_name(start):
    """The directory name the service gives the cycle starting at `start` (UTC)."""
    return datetime.fromtimestamp(start, timezone.utc).strftime("%y%m%d_%H%M%S")


def cycle_utc(start):
    return datetime.fromtimestamp(start, timezone.utc).isoformat()


class DecodingServer:
    """A server (`command`: its program and any emulator before it) that decodes the raw 48 kHz
    audio `raw`, streamed by the `arecord` in `bin_dir` from the wall-clock time `capture_at`;
    its data directory and standard error are kept under `work`."""

    def __init__(self, label, command, bin_dir, raw, capture_at, work, env_extra=None):
        self.label = label
        self.data_dir = os.path.join(work, label + "-data")
        self.log = open(os.path.join(work, label + ".err"), "wb")
        env = dict(os.environ, FT8_DATA_DIR=self.data_dir, FT8_DECODER_ENABLED="1",
                   FT8_AUDIO_DEVICE="plughw:CARD=FAKE,DEV=0", FT8_RIGCTLD_PORT=str(server_check.free_port()),
                   DECODER_ARECORD_CYCLE_FILE=raw, DECODER_ARECORD_START_AT=repr(capture_at),
                   PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""), **(env_extra or {}))
        self.proc = subprocess.Popen(command + ["--host", "127.0.0.1", "--port", "0"], env=env,
                                     stdout=subprocess.PIPE, stderr=self.log)
        self.port = server_check.wait_listening(self.proc, label)

    def cycle_dir(self, start):
        return os.path.join(self.data_dir, "decoder", "cycles", cycle_name(start))

    def finished(self, start):
        return os.path.exists(os.path.join(self.cycle_dir(start), "decoder.txt"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return f"still running after 60 s ({self.proc.wait()})"
        finally:
            self.log.close()


def jt9_arguments(jt9, directory, wav):
    data = os.path.join(directory, "check-data")
    os.makedirs(data, exist_ok=True)
    return jt9 + ["-8", "-p", "15", "-a", data, "-r", JT9_DATA, "-t", directory,
                  "-d", "3", "-m", "3", "-L", "200", "-H", "3500", wav]


def run_jt9(jt9, wav, work):
    """jt9 as the service runs it (its own data directory, HOME there), no time limit: its
    decode lines (without the closing line) and the CPU seconds of its process."""
    os.makedirs(work, exist_ok=True)
    out_path = os.path.join(work, "jt9.out")
    with open(out_path, "wb") as out, open(os.path.join(work, "jt9.err"), "wb") as err:
        proc = subprocess.Popen(jt9_arguments(jt9, work, wav), cwd=work, stdout=out, stderr=err,
                                env=dict(os.environ, HOME=work))
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"jt9 failed on {wav}: " + open(os.path.join(work, "jt9.err")).read())
    lines = sorted(" ".join(line.split()) for line in open(out_path, encoding="utf-8", errors="replace")
                   if line.strip() and not line.startswith("<DecodeFinished>"))
    return lines, usage.ru_utime + usage.ru_stime


def write_launcher(path, command):
    """A host script at `path` that runs `command` with the script's arguments."""
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec " + " ".join(f'"{w}"' for w in command) + ' "$@"\n')
    os.chmod(path, 0o755)
