"""Running Debian's arm64 programs on this machine through qemu-aarch64 with the sysroot that
scripts/arm64/fetch-sysroot.sh makes (no binfmt registration: each program is started through
qemu by name)."""
import os, shutil, sys

EM_AARCH64 = 183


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
