#!/usr/bin/env python3
"""Checks the Windows server program under Wine from the host, over HTTP.

Starts quillmere-server.exe under wine64 with a data directory of its own (a path with a
blank and a non-ASCII letter), reads its listening line, and checks: the status with no
radio ("disconnected") and the country file beside the program, then with Hamlib's dummy rig (rigctld -m 1 on the host) reached from
the server under Wine ("receive_only"); the default profiles; an ADIF import and export
round trip (a second import of the export adds nothing); the page at /; the live feed (a
WebSocket upgrade and its first status message); a clean stop on Ctrl-C (exit 0 and the
stop event in the store). Only 127.0.0.1 is contacted; every wait is bounded.

  scripts/windows/wine-check.py [--build build-windows] [--exe PATH]
Prints one line per check and "N passed, N failed"; exits 1 on any failure.
"""
import argparse, base64, http.client, json, os, shutil, signal, socket, sqlite3, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
results = []


def check(ok, what, detail=""):
    results.append(bool(ok))
    print(("  ok    " if ok else "  FAIL  ") + what + ("" if ok or not detail else f"  ({detail})"), flush=True)
    return ok


def wine64():
    for candidate in (shutil.which("wine64"), "/usr/lib/wine/wine64", shutil.which("wine")):
        if candidate and os.path.exists(candidate):
            return candidate
    sys.exit("wine64 is not installed (scripts/build-windows.sh installs it)")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def request(port, method, path, body=None, headers=None, timeout=20):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request(method, path, body=body, headers=headers or {})
    answer = conn.getresponse()
    data = answer.read()
    conn.close()
    return answer.status, dict(answer.getheaders()), data


def get_json(port, path):
    status, _, data = request(port, "GET", path)
    return status, json.loads(data) if data else None


def websocket_first_message(port, timeout=15):
    """Upgrades /api/v1/live and returns (status line, first text message)."""
    key = base64.b64encode(os.urandom(16)).decode()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall((f"GET /api/v1/live HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        status_line = head.split(b"\r\n")[0].decode()
        buf = rest

        def need(n):
            nonlocal buf
            while len(buf) < n:
                chunk = s.recv(65536)
                if not chunk:
                    raise ConnectionError("closed before a whole message")
                buf += chunk

        need(2)
        length = buf[1] & 0x7F
        offset = 2
        if length == 126:
            need(4)
            length, offset = int.from_bytes(buf[2:4], "big"), 4
        elif length == 127:
            need(10)
            length, offset = int.from_bytes(buf[2:10], "big"), 10
        need(offset + length)
        return status_line, buf[0] & 0x0F, buf[offset:offset + length].decode()


ADIF = """Quillmere Wine check
<ADIF_VER:5>3.1.4 <EOH>
<CALL:5>K1ABC <QSO_DATE:8>20240601 <TIME_ON:6>120000 <BAND:3>20m <FREQ:9>14.074000 <MODE:3>FT8 <RST_SENT:3>-10 <EOR>
<CALL:6>DL1JOE <QSO_DATE:8>20240601 <TIME_ON:6>121500 <BAND:3>40m <FREQ:8>7.074000 <MODE:3>FT8 <GRIDSQUARE:4>JO62 <EOR>
"""


def start_server(exe, data_dir, rig_port, log):
    env = dict(os.environ, WINEDEBUG="-all", WINEDLLOVERRIDES="winealsa.drv=d;winemenubuilder.exe=d",
               FT8_DATA_DIR=data_dir, FT8_RIGCTLD_PORT=str(rig_port))
    env.pop("FT8_DECODER_ENABLED", None)
    proc = subprocess.Popen([wine64(), exe, "--host", "127.0.0.1", "--port", "0"], env=env,
                            stdout=subprocess.PIPE, stderr=log)
    line = proc.stdout.readline().decode("utf-8", "replace").strip()
    prefix = "Quillmere listening on http://127.0.0.1:"
    if not line.startswith(prefix):
        proc.kill()
        proc.wait()
        raise SystemExit(f"the server did not start under Wine: {line!r}")
    return proc, int(line[len(prefix):])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build-windows"))
    parser.add_argument("--exe")
    args = parser.parse_args()
    exe = args.exe or os.path.join(args.build, "quillmere-server.exe")
    rigctld = shutil.which("rigctld")
    if not rigctld:
        sys.exit("rigctld is not installed (libhamlib-utils)")

    work = tempfile.mkdtemp(prefix="quillmere wine ")
    data_dir = os.path.join(work, "Jörg station data")
    rig_port = free_port()
    log = open(os.path.join(work, "server.err"), "wb")
    rig = None
    started = time.monotonic()
    proc, port = start_server(exe, data_dir, rig_port, log)
    try:
        print(f"quillmere-server.exe under Wine on port {port} (started in {time.monotonic() - started:.1f} s)")
        status, body = get_json(port, "/api/v1/status")
        check(status == 200 and body["radio_state"] == "disconnected" and body["dial_frequency_hz"] == 14074000,
              "status with no radio reads disconnected", f"{status} {body}")
        country = body.get("country_file") or {}
        check(str(country.get("path", "")).lower().endswith("\\cty.csv") and country.get("entities", 0) > 300,
              "the country file beside the program is read", f"{body.get('country_file')} {body.get('country_file_error')}")
        status, body = get_json(port, "/api/v1/dxcc?call=EA8%2FDL1ABC")
        check(status == 200 and body.get("dxcc") == 29 and body.get("entity") == "Canary Islands",
              "a portable call's DXCC entity", f"{status} {body}")

        status, body = get_json(port, "/api/v1/profiles")
        ids = [p.get("id") for p in body] if isinstance(body, list) else []
        check(status == 200 and ids[:2] == ["ic705-demo", "ic7300-demo"] and body[0]["name"] == "IC-705 \u2014 New Station",
              "the two default profiles, names in UTF-8", f"{status} {ids}")

        status, _, data = request(port, "POST", "/api/v1/log/adif/import", ADIF.encode(),
                                  {"Content-Type": "application/octet-stream"})
        summary = json.loads(data) if data.startswith(b"{") else {}
        check(status == 200 and summary.get("imported") == 2, "ADIF import of two QSOs", f"{status} {summary}")
        status, headers, exported = request(port, "GET", "/api/v1/log/adif/export")
        text = exported.decode("utf-8", "replace")
        check(status == 200 and "<CALL:5>K1ABC" in text and "<CALL:6>DL1JOE" in text and "<EOH>" in text.upper(),
              "ADIF export holds both QSOs", f"{status} {text[:200]!r}")
        status, _, data = request(port, "POST", "/api/v1/log/adif/import", exported,
                                  {"Content-Type": "application/octet-stream"})
        again = json.loads(data) if data.startswith(b"{") else {}
        check(status == 200 and again.get("imported") == 0, "importing the export again adds nothing (same SHA-256 keys)",
              f"{status} {again}")

        status, headers, page = request(port, "GET", "/")
        check(status == 200 and headers.get("Content-Type", "").startswith("text/html") and b"<html" in page.lower(),
              "the page at /", f"{status} {headers.get('Content-Type')}")

        status_line, opcode, message = websocket_first_message(port)
        first = json.loads(message) if message.startswith("{") else {}
        check(status_line.startswith("HTTP/1.1 101") and opcode == 1 and "radio_state" in json.dumps(first),
              "live feed: WebSocket upgrade and a first status message", f"{status_line} {message[:120]!r}")

        rig = subprocess.Popen([rigctld, "-m", "1", "-T", "127.0.0.1", "-t", str(rig_port), "-P", "RIG"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        body = {}
        for _ in range(50):
            status, body = get_json(port, "/api/v1/status")
            if body.get("radio_state") == "receive_only":
                break
            time.sleep(0.2)
        check(body.get("radio_state") == "receive_only" and body.get("dial_frequency_hz") == 145000000,
              "status with Hamlib's dummy rig on the host reads receive_only", f"{body}")
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)  # Wine turns it into the console's Ctrl-C
        try:
            code = proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            code = proc.wait()
            code = f"still running after 20 s ({code})"
        if rig:
            rig.terminate()
            rig.wait(timeout=10)
        log.close()
    check(code == 0, "clean stop on Ctrl-C: exit code 0", f"exit code {code}")
    db = os.path.join(data_dir, "quillmere.db")
    events = []
    if os.path.exists(db):
        with sqlite3.connect(db) as c:
            events = [row[0] for row in c.execute("SELECT event_type FROM event_log ORDER BY id")]
    check(events[-1:] == ["service_stopped"] and "service_started" in events,
          "the stop sequence ran (service_stopped is the last event) in the non-ASCII data directory", f"{events}")
    failed = results.count(False)
    if failed:
        print("server's standard error:\n" + open(os.path.join(work, "server.err"), "rb").read().decode("utf-8", "replace"))
    else:
        shutil.rmtree(work, ignore_errors=True)
    print(f"wine: {results.count(True)} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
