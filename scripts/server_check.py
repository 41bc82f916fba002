"""The check of a cross-built server running under an emulator, from the host over HTTP.

Shared by scripts/windows/wine-check.py (the Windows server under Wine) and
scripts/arm64/qemu-check.py (the arm64 server under qemu). `check_server` starts the server
with a data directory of its own (a path with a blank and a non-ASCII letter) and checks: the
status with no radio ("disconnected") and the country file it read (a portable call's DXCC
entity), then with Hamlib's dummy rig (rigctld -m 1 on the host)
reached from the emulated server ("receive_only"); the default profiles; an ADIF import and
export round trip (a second import of the export adds nothing); the page at /; the live feed (a
WebSocket upgrade and its first status message); a clean stop on the given signal (exit 0 and
the stop event in the store). Only 127.0.0.1 is contacted; every wait is bounded.
"""
import base64, http.client, json, os, shutil, socket, sqlite3, subprocess, sys, tempfile, time

results = []


def check(ok, what, detail=""):
    results.append(bool(ok))
    print(("  ok    " if ok else "  FAIL  ") + what + ("" if ok or not detail else f"  ({detail})"), flush=True)
    return ok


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


def get_json(port, path, timeout=20):
    status, _, data = request(port, "GET", path, timeout=timeout)
    return status, json.loads(data) if data else None


def websocket_first_message(port, timeout=15):
    """Upgrades /api/v1/live and returns (status line, opcode, first message)."""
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


ADIF = """Quillmere server check
<ADIF_VER:5>3.1.4 <EOH>
<CALL:5>K1ABC <QSO_DATE:8>20240601 <TIME_ON:6>120000 <BAND:3>20m <FREQ:9>14.074000 <MODE:3>FT8 <RST_SENT:3>-10 <EOR>
<CALL:6>DL1JOE <QSO_DATE:8>20240601 <TIME_ON:6>121500 <BAND:3>40m <FREQ:8>7.074000 <MODE:3>FT8 <GRIDSQUARE:4>JO62 <EOR>
"""

LISTENING = "Quillmere listening on http://127.0.0.1:"


def wait_listening(proc, what):
    """Reads the server's listening line; its port."""
    line = proc.stdout.readline().decode("utf-8", "replace").strip()
    if not line.startswith(LISTENING):
        proc.kill()
        proc.wait()
        raise SystemExit(f"the server did not start {what}: {line!r}")
    return int(line[len(LISTENING):])


def stored_events(data_dir):
    db = os.path.join(data_dir, "quillmere.db")
    if not os.path.exists(db):
        return []
    with sqlite3.connect(db) as c:
        return [row[0] for row in c.execute("SELECT event_type FROM event_log ORDER BY id")]


def check_country_file(port, status_body, path_end, timeout=20):
    """The status names the country file the server read (its path ends with `path_end`) and a
    portable call's DXCC entity is found in it."""
    country = status_body.get("country_file") or {}
    check(str(country.get("path", "")).lower().endswith(path_end) and country.get("entities", 0) > 300,
          "the country file is read", f"{status_body.get('country_file')} {status_body.get('country_file_error')}")
    status, body = get_json(port, "/api/v1/dxcc?call=EA8%2FDL1ABC", timeout)
    check(status == 200 and body.get("dxcc") == 29 and body.get("entity") == "Canary Islands",
          "a portable call's DXCC entity", f"{status} {body}")


def check_server(start_server, label, stop_signal, stop_name, country_file_end, status_timeout=20):
    """Runs every check on a server started by start_server(data_dir, rig_port, log), which
    returns (process, port); `label` names it in the output; the country file it reads has a
    path ending with `country_file_end`. Returns the number of failed checks."""
    rigctld = shutil.which("rigctld")
    if not rigctld:
        sys.exit("rigctld is not installed (libhamlib-utils)")

    work = tempfile.mkdtemp(prefix="quillmere check ")
    data_dir = os.path.join(work, "Jörg station data")
    rig_port = free_port()
    log = open(os.path.join(work, "server.err"), "wb")
    rig = None
    started = time.monotonic()
    proc, port = start_server(data_dir, rig_port, log)
    try:
        print(f"{label} on port {port} (started in {time.monotonic() - started:.1f} s)")
        status, body = get_json(port, "/api/v1/status", status_timeout)
        check(status == 200 and body["radio_state"] == "disconnected" and body["dial_frequency_hz"] == 14074000,
              "status with no radio reads disconnected", f"{status} {body}")
        check_country_file(port, body, country_file_end, status_timeout)

        status, body = get_json(port, "/api/v1/profiles", status_timeout)
        ids = [p.get("id") for p in body] if isinstance(body, list) else []
        check(status == 200 and ids[:2] == ["ic705-demo", "ic7300-demo"] and body[0]["name"] == "IC-705 \u2014 New Station",
              "the two default profiles, names in UTF-8", f"{status} {ids}")

        status, _, data = request(port, "POST", "/api/v1/log/adif/import", ADIF.encode(),
                                  {"Content-Type": "application/octet-stream"}, status_timeout)
        summary = json.loads(data) if data.startswith(b"{") else {}
        check(status == 200 and summary.get("imported") == 2, "ADIF import of two QSOs", f"{status} {summary}")
        status, headers, exported = request(port, "GET", "/api/v1/log/adif/export", timeout=status_timeout)
        text = exported.decode("utf-8", "replace")
        check(status == 200 and "<CALL:5>K1ABC" in text and "<CALL:6>DL1JOE" in text and "<EOH>" in text.upper(),
              "ADIF export holds both QSOs", f"{status} {text[:200]!r}")
        status, _, data = request(port, "POST", "/api/v1/log/adif/import", exported,
                                  {"Content-Type": "application/octet-stream"}, status_timeout)
        again = json.loads(data) if data.startswith(b"{") else {}
        check(status == 200 and again.get("imported") == 0, "importing the export again adds nothing (same SHA-256 keys)",
              f"{status} {again}")

        status, headers, page = request(port, "GET", "/", timeout=status_timeout)
        check(status == 200 and headers.get("Content-Type", "").startswith("text/html") and b"<html" in page.lower(),
              "the page at /", f"{status} {headers.get('Content-Type')}")

        status_line, opcode, message = websocket_first_message(port, status_timeout)
        first = json.loads(message) if message.startswith("{") else {}
        check(status_line.startswith("HTTP/1.1 101") and opcode == 1 and "radio_state" in json.dumps(first),
              "live feed: WebSocket upgrade and a first status message", f"{status_line} {message[:120]!r}")

        rig = subprocess.Popen([rigctld, "-m", "1", "-T", "127.0.0.1", "-t", str(rig_port), "-P", "RIG"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        body = {}
        for _ in range(50):
            status, body = get_json(port, "/api/v1/status", status_timeout)
            if body.get("radio_state") == "receive_only":
                break
            time.sleep(0.2)
        check(body.get("radio_state") == "receive_only" and body.get("dial_frequency_hz") == 145000000,
              "status with Hamlib's dummy rig on the host reads receive_only", f"{body}")
    finally:
        if proc.poll() is None:
            proc.send_signal(stop_signal)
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
    check(code == 0, f"clean stop on {stop_name}: exit code 0", f"exit code {code}")
    events = stored_events(data_dir)
    check(events[-1:] == ["service_stopped"] and "service_started" in events,
          "the stop sequence ran (service_stopped is the last event) in the non-ASCII data directory", f"{events}")
    failed = results.count(False)
    if failed:
        print("server's standard error:\n" + open(os.path.join(work, "server.err"), "rb").read().decode("utf-8", "replace"))
    else:
        shutil.rmtree(work, ignore_errors=True)
    return failed
