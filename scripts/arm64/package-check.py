#!/usr/bin/env python3
"""Checks the arm64 Debian packages that scripts/build-arm64.sh --package makes.

  - `dpkg-deb -I` of each says "Architecture: arm64", and its programs are arm64 programs;
  - every dependency (each alternative of an "a | b" group) names a package of Debian's arm64
    archive (the Packages index the sysroot was fetched with, Provides included) in a version
    that satisfies it, or the other package built here; the server's dependencies name the
    libraries it links (libc, libstdc++, Boost.URL, SQLite, OpenSSL, ICU, PortAudio) and the
    programs it drives;
  - the package names of the dependencies are those of the amd64 package (build/, packed here
    with cpack when it has no package yet);
  - the systemd unit, the example settings and every static file are the same bytes as in the
    amd64 package, and both packages hold the same files.

  scripts/arm64/package-check.py [--build build-arm64] [--amd64-build build] [--cache DIR]
Prints one line per check and "N passed, N failed"; exits 1 on any failure.
"""
import argparse, glob, hashlib, os, re, shutil, subprocess, sys, tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "scripts", "arm64"))
import server_check  # noqa: E402
from server_check import check  # noqa: E402
from qemu_support import EM_AARCH64, default_sysroot, elf_machine  # noqa: E402

# Packages the server's dependencies must name (what it links and what it drives).
SERVER_NEEDS = ["libc6", "libstdc++6", "libboost-url1.81.0", "libsqlite3-0", "libssl3", "libicu72",
                "libportaudio2", "sox", "alsa-utils", "wsjtx", "hamradio-files"]


def fields(deb):
    """The control fields of a package, as `dpkg-deb -I` shows them."""
    text = subprocess.run(["dpkg-deb", "-I", deb], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in text.splitlines():
        m = re.match(r"^ ([A-Za-z-]+): (.*)$", line)
        if m:
            found[m.group(1)] = m.group(2)
    return found


def relations(text):
    """"a (>= 1), b | c" as [[("a", ">=", "1")], [("b", None, None), ("c", None, None)]]."""
    groups = []
    for group in filter(None, (g.strip() for g in (text or "").split(","))):
        alternatives = []
        for alt in group.split("|"):
            m = re.match(r"^\s*([a-z0-9][a-z0-9+.-]*)(?::[a-z0-9]+)?\s*(?:\(\s*([<>=]+)\s*([^)\s]+)\s*\))?\s*$", alt)
            if not m:
                raise SystemExit(f"package-check: cannot read the relation {alt!r}")
            alternatives.append((m.group(1), m.group(2), m.group(3)))
        groups.append(alternatives)
    return groups


def archive_index(cache):
    """Package name -> versions in the arm64 Packages indexes (Provides give their own version
    when they carry one)."""
    lists = glob.glob(os.path.join(cache, "apt", "lists", "*binary-arm64_Packages*"))
    if not lists:
        raise SystemExit(f"package-check: no arm64 Packages index under {cache}/apt/lists (scripts/build-arm64.sh fetches it)")
    versions = {}
    for path in lists:
        # apt may keep its lists compressed (.lz4, .gz, ...); its helper reads any of them.
        text = subprocess.run(["/usr/lib/apt/apt-helper", "cat-file", path], check=True, capture_output=True).stdout
        for stanza in text.decode("utf-8", "replace").split("\n\n"):
            info = dict(re.findall(r"^([A-Za-z-]+): (.*)$", stanza, re.M))
            if "Package" not in info or info.get("Architecture") not in ("arm64", "all"):
                continue
            versions.setdefault(info["Package"], set()).add(info["Version"])
            for provided in relations(info.get("Provides", "")):
                name, _, version = provided[0]
                versions.setdefault(name, set()).add(version or info["Version"])
    return versions


def satisfied(version, op, wanted):
    if op is None:
        return True
    if version is None:
        return False
    deb_op = {"=": "eq", ">=": "ge", "<=": "le", ">>": "gt", "<<": "lt"}[op]
    return subprocess.run(["dpkg", "--compare-versions", version, deb_op, wanted]).returncode == 0


def contents(deb, into):
    """Unpacks the package into `into`; {path: sha256} of its regular files."""
    subprocess.run(["dpkg-deb", "-x", deb, into], check=True)
    files = {}
    for base, _, names in os.walk(into):
        for name in names:
            path = os.path.join(base, name)
            if os.path.isfile(path) and not os.path.islink(path):
                files["/" + os.path.relpath(path, into)] = hashlib.sha256(open(path, "rb").read()).hexdigest()
    return files


def amd64_packages(build, work):
    found = sorted(glob.glob(os.path.join(build, "quillmere_*_amd64.deb")))
    if found:
        return found[-1]
    if not os.path.exists(os.path.join(build, "quillmere-server")):
        raise SystemExit(f"package-check: no amd64 build in {build} to compare with (cmake --build build)")
    subprocess.run(["cpack", "-G", "DEB", "-B", work], cwd=build, check=True, stdout=subprocess.DEVNULL)
    return sorted(glob.glob(os.path.join(work, "quillmere_*_amd64.deb")))[-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build-arm64"))
    parser.add_argument("--amd64-build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--cache", default=os.path.dirname(default_sysroot()))
    args = parser.parse_args()
    debs = sorted(glob.glob(os.path.join(args.build, "quillmere*_arm64.deb")))
    server = [d for d in debs if os.path.basename(d).startswith("quillmere_")]
    if not server:
        sys.exit(f"package-check: no quillmere_*_arm64.deb in {args.build} (scripts/build-arm64.sh --package)")
    index = archive_index(args.cache)
    work = tempfile.mkdtemp(prefix="quillmere-package-")
    own = {fields(d)["Package"]: fields(d)["Version"] for d in debs}

    for deb in debs:
        info = fields(deb)
        name = info["Package"]
        print(f"{os.path.basename(deb)}: Depends: {info.get('Depends')}", flush=True)
        check(info.get("Architecture") == "arm64", f"{name}: Architecture: arm64", info.get("Architecture"))
        files = contents(deb, os.path.join(work, name))
        programs = [p for p in files if p.startswith("/usr/bin/")]
        check(programs and all(elf_machine(os.path.join(work, name) + p) == EM_AARCH64 for p in programs),
              f"{name}: its programs are arm64 programs ({', '.join(programs)})")
        unmet = []
        for group in relations(info.get("Depends")) + relations(info.get("Recommends")):
            def met(alt):
                pkg, op, version = alt
                if pkg in own:
                    return satisfied(own[pkg], op, version)
                return any(satisfied(v, op, version) for v in index.get(pkg, ()))
            if not any(met(alt) for alt in group):
                unmet.append(" | ".join(a[0] + (f" ({a[1]} {a[2]})" if a[1] else "") for a in group))
        check(not unmet, f"{name}: every dependency is in Debian's arm64 archive or built here", f"unmet: {unmet}")

    info = fields(server[0])
    named = {alt[0] for group in relations(info.get("Depends")) for alt in group}
    missing = [p for p in SERVER_NEEDS if p not in named]
    check(not missing, "quillmere: depends on the libraries it links and the programs it drives", f"missing: {missing}")

    amd = amd64_packages(args.amd64_build, os.path.join(work, "amd64-package"))
    amd_info = fields(amd)
    amd_named = {alt[0] for group in relations(amd_info.get("Depends")) for alt in group}
    check(named == amd_named, "quillmere: the same dependencies by name as the amd64 package",
          f"only arm64: {sorted(named - amd_named)}, only amd64: {sorted(amd_named - named)}")
    arm_files = contents(server[0], os.path.join(work, "arm64-server"))
    amd_files = contents(amd, os.path.join(work, "amd64-server"))
    check(sorted(arm_files) == sorted(amd_files), "quillmere: the same files as the amd64 package",
          f"only arm64: {sorted(set(arm_files) - set(amd_files))}, only amd64: {sorted(set(amd_files) - set(arm_files))}")
    shared = ["/usr/lib/systemd/system/quillmere.service", "/etc/quillmere/quillmere.env.example"]
    for path in shared:
        check(path in arm_files and arm_files.get(path) == amd_files.get(path), f"quillmere: {path} is the amd64 package's")
    static = sorted(p for p in amd_files if p.startswith("/usr/share/quillmere/static/"))
    differ = [p for p in static if arm_files.get(p) != amd_files[p]]
    check(static and not differ, f"quillmere: the {len(static)} static files are the amd64 package's", f"differ: {differ}")

    failed = server_check.results.count(False)
    shutil.rmtree(work, ignore_errors=True)
    print(f"package: {server_check.results.count(True)} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
