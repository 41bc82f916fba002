#!/usr/bin/env python3
"""Installs the Windows installer silently under Wine and checks the installed launcher.

A fresh Wine prefix whose user is named "Jörg Test" (a blank and a non-ASCII letter in the
profile path), the installer run with /S, then: the programs, the page and the Start-menu
entry are in place; the installed quillmere-desktop.exe, started with no settings of ours,
serves the page and the status on its private loopback port, keeps its data under
%LOCALAPPDATA%\\Quillmere, finds "jt9" as jt9.exe in QUILLMERE_RUNTIME_DIR (a folder with a
blank in its name; decoding is then on), and stops cleanly on Ctrl-C. The system browser is switched off
in the prefix (winebrowser), so the launcher only reports that it could not open it.

  scripts/windows/installer-check.py build-windows/Quillmere-VERSION-win64.exe
Prints one line per check and "N passed, N failed"; exits 1 on any failure.
"""
import glob, http.client, os, shutil, signal, sqlite3, subprocess, sys, tempfile, time

results = []
USER = "J\u00f6rg Test"


def check(ok, what, detail=""):
    results.append(bool(ok))
    print(("  ok    " if ok else "  FAIL  ") + what + ("" if ok or not detail else f"  ({detail})"), flush=True)
    return ok


def wine64():
    for candidate in (shutil.which("wine64"), "/usr/lib/wine/wine64"):
        if candidate and os.path.exists(candidate):
            return candidate
    sys.exit("wine64 is not installed (scripts/build-windows.sh installs it)")


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    conn.request("GET", path)
    answer = conn.getresponse()
    data = answer.read()
    conn.close()
    return answer.status, data


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    installer = os.path.abspath(sys.argv[1])
    prefix = tempfile.mkdtemp(prefix="quillmere-wine-prefix-")
    env = {k: v for k, v in os.environ.items() if not k.startswith("FT8_") and not k.startswith("QUILLMERE_")}
    env.update(WINEPREFIX=prefix, WINEDEBUG="-all", USER=USER, LOGNAME=USER,
               WINEDLLOVERRIDES="winealsa.drv=d;winemenubuilder.exe=d;winebrowser.exe=d;mscoree=d;mshtml=d")
    wine = wine64()
    launcher = None
    try:
        started = time.monotonic()
        subprocess.run([wine, "wineboot", "--init"], env=env, check=True, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([wine, installer, "/S"], env=env, timeout=300, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([os.path.join(os.path.dirname(wine), "wineserver"), "-w"], env=env, timeout=120)
        print(f"installed into a fresh Wine prefix in {time.monotonic() - started:.1f} s")
        drive_c = os.path.join(prefix, "drive_c")
        home = os.path.join(drive_c, "Program Files", "Quillmere")
        check(all(os.path.isfile(os.path.join(home, f)) for f in
                  ("quillmere-server.exe", "quillmere-desktop.exe", "static/index.html", "cty.csv", "cty-copyright.txt")),
              "programs, page and country file installed under C:\\Program Files\\Quillmere",
              str(os.listdir(home) if os.path.isdir(home) else "no folder"))
        links = [p for p in glob.glob(os.path.join(drive_c, "**", "Start Menu", "**", "*.lnk"), recursive=True)
                 if "Quillmere" in p]
        check(any(os.path.basename(p) == "Quillmere.lnk" for p in links), "Start-menu entry for the launcher", str(links))

        # A stand-in jt9.exe (any program will do: no audio, so no cycle is ever decoded).
        runtime = os.path.join(drive_c, "Quillmere Runtime")
        os.makedirs(runtime, exist_ok=True)
        shutil.copy(os.path.join(home, "quillmere-server.exe"), os.path.join(runtime, "jt9.exe"))
        launcher = subprocess.Popen([wine, os.path.join(home, "quillmere-desktop.exe")],
                                    env=dict(env, QUILLMERE_RUNTIME_DIR="C:\\Quillmere Runtime"),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = launcher.stdout.readline().decode("utf-8", "replace").strip()
        marker = "Quillmere is running at http://127.0.0.1:"
        port = int(line[len(marker):].split()[0]) if line.startswith(marker) else None
        check(port is not None, "the installed launcher starts the service on a loopback port", repr(line))
        if port:
            status, page = get(port, "/")
            check(status == 200 and b"<html" in page.lower(), "the page answers", f"{status}")
            status, body = get(port, "/api/v1/status")
            check(status == 200 and b'"radio_state":"disconnected"' in body, "the status answers", f"{status} {body[:120]}")
            check(b'"country_file_error":null' in body, "the installed country file is read", f"{body[-240:]}")
    finally:
        code = None
        if launcher:
            if launcher.poll() is None:
                launcher.send_signal(signal.SIGINT)
            try:
                code = launcher.wait(timeout=20)
            except subprocess.TimeoutExpired:
                launcher.kill()
                launcher.wait()
                code = "still running after 20 s"
        subprocess.run([os.path.join(os.path.dirname(wine), "wineserver"), "-k"], env=env, timeout=60)
    check(code == 0, "the launcher stops on Ctrl-C with exit code 0", f"{code}")
    data = glob.glob(os.path.join(prefix, "drive_c", "users", USER, "AppData", "Local", "Quillmere", "quillmere.db"))
    events, started_detail = [], ""
    if data:
        with sqlite3.connect(data[0]) as c:
            rows = list(c.execute("SELECT event_type, detail FROM event_log ORDER BY id"))
        events = [row[0] for row in rows]
        started_detail = next((row[1] for row in rows if row[0] == "service_started"), "")
    check('"decoder_enabled": true' in started_detail, "jt9.exe found in QUILLMERE_RUNTIME_DIR: decoding on",
          started_detail)
    check(bool(data) and events[-1:] == ["service_stopped"],
          f"data under %LOCALAPPDATA%\\Quillmere of the user \"{USER}\", stop sequence ran", f"{data} {events}")
    failed = results.count(False)
    if not failed:
        shutil.rmtree(prefix, ignore_errors=True)
    else:
        print(f"Wine prefix kept: {prefix}")
    print(f"wine: {results.count(True)} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
