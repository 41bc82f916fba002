#!/usr/bin/env python3
"""Load, fault and hostile-input suite against the real server and Hamlib's dummy rig.

Starts build/quillmere-server with its own data directory and a real `rigctld -m 1`, sends
traffic to 127.0.0.1 only, and prints figures. Every loop is bounded in count and time.
Exits 1 when a rule is broken (a hostile input not refused as it should be, a crash, a store
that is not whole after a kill); figures against goals are printed, not judged.

  bench/load_suite.py --short            the quick form run by ctest (about half a minute)
  bench/load_suite.py                    the long form: wrk at 64/256 connections against
                                         nginx, 200 live clients for 60 s, RSS figures,
                                         half-sent headers from one and from 64 addresses,
                                         live clients that never read, hung and restarted
                                         daemons, arecord dying, jt9 crashing and hanging,
                                         a page's fetch loops on a 200,000-QSO logbook,
                                         60 exports at once
"""
import argparse, base64, json, os, shutil, signal, socket, sqlite3, subprocess, sys, tempfile, threading, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
failures = []


def check(ok, what):
    print(("  ok    " if ok else "  FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


class Server:
    def __init__(self, build, work, rig_port, extra_env=None):
        self.build, self.work, self.rig_port = build, work, rig_port
        self.data = os.path.join(work, "data")
        self.extra_env = extra_env or {}
        self.proc = None
        self.start()

    def start(self):
        env = dict(os.environ, FT8_DATA_DIR=self.data, FT8_DECODER_ENABLED="0", FT8_RIGCTLD_PORT=str(self.rig_port),
                   FT8_AUDIO_DEVICE="plughw:CARD=NONE,DEV=0", FT8_ADMIN_TOKEN="load-suite-token-0123456789")
        env.update(self.extra_env)
        self.err = open(os.path.join(self.work, "server.err"), "ab")
        self.proc = subprocess.Popen([os.path.join(self.build, "quillmere-server"), "--port", "0"], env=env,
                                     stdout=subprocess.PIPE, stderr=self.err)
        line = self.proc.stdout.readline().decode()
        if "listening" not in line:
            raise RuntimeError("server did not start: " + line)
        self.port = int(line.strip().rsplit(":", 1)[1])

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.kill()

    def alive(self):
        return self.proc.poll() is None


def connect(port, timeout=10.0, sndbuf=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    if sndbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, sndbuf)
    return s


def read_all(s, limit=1 << 20):
    data = bytearray()
    try:
        while len(data) < limit:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return bytes(data)


def raw(port, request, timeout=10.0, limit=1 << 20):
    s = connect(port, timeout)
    try:
        s.sendall(request)
    except (BrokenPipeError, ConnectionResetError):
        pass  # answered before the whole body was sent (a refusal decided from the header)
    answer = read_all(s, limit)
    s.close()
    return answer


def status_of(answer):
    try:
        return int(answer.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return 0


def request(port, method, path, body=b"", headers=None, timeout=30.0, limit=1 << 20):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
    for k, v in (headers or {}).items():
        head += f"{k}: {v}\r\n"
    if body or method in ("POST", "PUT"):
        head += f"Content-Length: {len(body)}\r\n"
    answer = raw(port, head.encode() + b"\r\n" + body, timeout, limit)
    header, _, payload = answer.partition(b"\r\n\r\n")
    return status_of(answer), header.decode(errors="replace"), payload


class Feed:
    """A minimal WebSocket client of the live feed: text frames from the server, unmasked."""

    def __init__(self, port, timeout=10.0):
        self.s = connect(port, timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.s.sendall((f"GET /api/v1/live HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                        f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.s.recv(4096)
            if not chunk:
                raise ConnectionError("closed during the handshake")
            head += chunk
        self.status = status_of(head)
        self.buffer = head.split(b"\r\n\r\n", 1)[1]

    def _need(self, n):
        while len(self.buffer) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk

    def frame(self):
        """(opcode, payload) of the next frame other than a ping (pings are answered, as a
        browser does; the server drops a client that leaves them unanswered)."""
        while True:
            opcode, payload = self._frame()
            if opcode != 9:
                return opcode, payload
            self._send(0x8A, payload)

    def _frame(self):
        self._need(2)
        opcode, length = self.buffer[0] & 0x0F, self.buffer[1] & 0x7F
        at = 2
        if length == 126:
            self._need(4)
            length, at = int.from_bytes(self.buffer[2:4], "big"), 4
        elif length == 127:
            self._need(10)
            length, at = int.from_bytes(self.buffer[2:10], "big"), 10
        self._need(at + length)
        payload, self.buffer = self.buffer[at:at + length], self.buffer[at + length:]
        return opcode, payload

    def send_text(self, payload):
        self._send(0x81, payload)

    def _send(self, first_byte, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([first_byte]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big")
                                      if n < 65536 else bytes([0x80 | 127]) + n.to_bytes(8, "big"))
        self.s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def close(self):
        try:
            self.s.close()
        except OSError:
            pass


def adif_file(tag, count):
    records = []
    for i in range(count):
        call = f"K{tag % 10}{chr(65 + tag // 10 % 26)}{chr(65 + i // 676 % 26)}{chr(65 + i // 26 % 26)}{chr(65 + i % 26)}"
        records.append(f"<CALL:{len(call)}>{call}<QSO_DATE:8>2024{1 + i % 12:02d}{1 + i % 28:02d}<TIME_ON:4>"
                       f"{i % 24:02d}{i % 60:02d}<BAND:3>20m<MODE:3>FT8<EOR>\n")
    return ("Quillmere load suite\n<EOH>\n" + "".join(records)).encode()


# ---------------------------------------------------------------------------------------------

def hostile_inputs(srv):
    print("Hostile inputs", flush=True)
    port = srv.port
    head = f"POST /api/v1/log/adif/import HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nTransfer-Encoding: chunked\r\n\r\n".encode()
    for name, prefix, filler in (("endless chunk extension", b"5;ext=", b"a" * 4096),
                                 ("endless trailers", b"5\r\nhello\r\n0\r\n", b"X-T: " + b"b" * 4000 + b"\r\n")):
        before = rss_mb(srv.proc.pid)
        s = connect(port, 5, sndbuf=65536)
        s.sendall(head + prefix)
        s.setblocking(False)
        sent, answer, deadline = 0, b"", time.time() + 10
        while sent < (64 << 20) and time.time() < deadline and not answer:
            try:
                sent += s.send(filler)
            except (BlockingIOError, BrokenPipeError, ConnectionResetError):
                time.sleep(0.001)
            try:
                answer = s.recv(4096)
            except BlockingIOError:
                pass
            except ConnectionResetError:
                break
        s.close()
        check(status_of(answer) == 413 and sent < (2 << 20),
              f"{name}: answered {status_of(answer)} after {sent / 1024:.0f} KiB sent, RSS {before:.1f} -> {rss_mb(srv.proc.pid):.1f} MB")
    answer = raw(port, head + b"10000000000000000\r\n")
    check(status_of(answer) == 400, f"chunk size 2^64: {status_of(answer)}")
    for host, why in ((b"Host: evil.example\r\n", "rebinding Host"), (b"Host: 127.0.0.1\r\nHost: evil.example\r\n", "two Hosts")):
        answer = raw(port, b"POST /api/v1/radio/mode?mode=USB HTTP/1.1\r\n" + host + b"Content-Length: 0\r\nConnection: close\r\n\r\n")
        check(status_of(answer) == 400 and b"Host not allowed" in answer, f"{why}: {status_of(answer)}")
    answer = raw(port, f"HEAD /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /api/v1/decoder/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    check(answer.count(b"HTTP/1.1 200") == 2 and answer.split(b"\r\n\r\n")[1].startswith(b"HTTP/1.1 200"),
          "HEAD /api/v1/status has no body (the next answer follows the header at once)")
    feed = Feed(port)
    feed.send_text(b"x" * (64 * 1024))
    code = None
    try:
        for _ in range(50):
            opcode, payload = feed.frame()
            if opcode == 8:
                code = int.from_bytes(payload[:2], "big")
                break
    except (ConnectionError, socket.timeout, OSError):
        pass
    feed.close()
    check(code == 1009, f"64 KiB WebSocket message from a client: close code {code}")
    check(srv.alive(), "server still running")


def one_import_at_a_time(srv, attempts):
    print(f"ADIF imports: {attempts} at once, 1 MiB each", flush=True)
    results = []
    files = [adif_file(i, 12000) for i in range(attempts)]

    def one(i):
        st, hdr, _ = request(srv.port, "POST", "/api/v1/log/adif/import", files[i], timeout=60)
        results.append((st, "retry-after" in hdr.lower()))
    threads = [threading.Thread(target=one, args=(i,)) for i in range(attempts)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    ok = sum(1 for st, _ in results if st == 200)
    busy = sum(1 for st, ra in results if st == 503 and ra)
    check(ok >= 1 and ok + busy == attempts, f"{ok} imported, {busy} answered 503 with Retry-After, "
                                             f"{attempts - ok - busy} otherwise")


def kill_during_writes(srv, rounds):
    print(f"SIGKILL during ADIF imports and setup applies, {rounds} rounds", flush=True)
    per_file = 20000
    in_flight = []  # per round: the import had not answered when the server was killed
    for r in range(rounds):
        body = adif_file(100 + r, per_file)  # calls of round r start with K{r}K
        answer = []
        t = threading.Thread(target=lambda: answer.append(
            request(srv.port, "POST", "/api/v1/log/adif/import", body, timeout=30)[0]))
        setup = json.dumps({"model_id": 1, "manufacturer": "Hamlib", "model_name": "Dummy", "connection_type": "network",
                            "rig_port": f"127.0.0.1:{srv.rig_port}"}).encode()
        u = threading.Thread(target=lambda: request(srv.port, "POST", "/api/v1/radio/setup/apply", setup,
                                                    {"Content-Type": "application/json",
                                                     "Authorization": "Bearer load-suite-token-0123456789"}, timeout=30))
        t.start()
        u.start()
        if r % 2 == 0:
            time.sleep(0.05)  # in the middle of the import (it takes a few tenths of a second)
        else:
            t.join(30)  # after one import finished, while the next writes may run
            u.join(30)
        in_flight.append(not answer)
        srv.kill()
        t.join(30)
        u.join(30)
        srv.start()
    srv.stop()
    db = sqlite3.connect(os.path.join(srv.data, "quillmere.db"))
    integrity = db.execute("PRAGMA integrity_check").fetchone()[0]
    stored = [db.execute("SELECT COUNT(*) FROM adif_records WHERE call LIKE ?", (f"K{r}K%",)).fetchone()[0]
              for r in range(rounds)]
    db.close()
    check(integrity == "ok", f"PRAGMA integrity_check: {integrity}")
    print("  QSOs stored per round: " + ", ".join(f"{n} ({'killed during the import' if f else 'import answered'})"
                                                  for n, f in zip(stored, in_flight)))
    check(all(n in (0, per_file) for n in stored), f"each import all or nothing (files of {per_file})")
    check(any(in_flight), "at least one kill came while an import was in flight")
    queue = os.path.join(srv.data, "radio-setup")
    whole = True
    for name in (os.listdir(queue) if os.path.isdir(queue) else []):
        if name.endswith(".json"):
            try:
                json.load(open(os.path.join(queue, name)))
            except ValueError:
                whole = False
    check(whole, "each queue file whole")
    srv.start()


def live_clients(srv, count, seconds, idle=0, imports=0):
    print(f"{count} live clients for {seconds} s, {idle} idle connections, {imports} import attempts", flush=True)
    rss = {"before": rss_mb(srv.proc.pid), "peak": 0.0}
    idle_socks = []
    for _ in range(idle):
        try:
            idle_socks.append(connect(srv.port))
        except OSError:
            break
    gaps, lost, stop = [], [0], time.time() + seconds
    lock = threading.Lock()

    def client():
        try:
            feed = Feed(srv.port, timeout=5)
            if feed.status != 101:
                with lock:
                    lost[0] += 1
                return
            last, largest = time.time(), 0.0
            while time.time() < stop:
                feed.frame()
                now = time.time()
                largest, last = max(largest, now - last), now
            feed.close()
            with lock:
                gaps.append(largest)
        except (OSError, ConnectionError):
            with lock:
                lost[0] += 1
    threads = [threading.Thread(target=client) for _ in range(count)]
    for t in threads:
        t.start()
    if imports:
        one_import_at_a_time(srv, imports)
    while time.time() < stop:
        rss["peak"] = max(rss["peak"], rss_mb(srv.proc.pid))
        time.sleep(0.2)
    for t in threads:
        t.join(seconds + 15)
    for s in idle_socks:
        s.close()
    ended = time.time()
    while time.time() < ended + 10:
        time.sleep(0.5)
    rss["after"] = rss_mb(srv.proc.pid)
    print(f"  live clients served: {len(gaps)}, refused or lost: {lost[0]}")
    if gaps:
        print(f"  largest gap between two messages of one client: {max(gaps):.2f} s (goal < 1.5 s)")
    print(f"  RSS before {rss['before']:.1f} MB, peak {rss['peak']:.1f} MB (goal < 100), "
          f"10 s after {rss['after']:.1f} MB (goal < 30)")
    check(srv.alive(), "server still running")


def half_headers(srv, attackers, seconds, addresses):
    """Connections that send one byte of a request header and then nothing, reconnecting as
    the server closes them, from one loopback address or spread over `addresses` of them,
    while a client asks for /api/v1/decoder/status four times a second. Its figures are set
    beside the same client's in the same run with no attack (the peer)."""
    port = srv.port

    def client(stop, out):
        while time.time() < stop:
            began = time.time()
            try:
                st = request(port, "GET", "/api/v1/decoder/status", timeout=5)[0]
            except OSError:
                st = 0
            out.append((st, time.time() - began))
            time.sleep(max(0.0, 0.25 - (time.time() - began)))

    def summary(out):
        times = sorted(t for st, t in out if st == 200)
        served = len(times)
        median = times[served // 2] * 1000 if times else float("nan")
        worst = times[-1] * 1000 if times else float("nan")
        return served, len(out) - served, median, worst

    calm = []
    client(time.time() + min(seconds, 5), calm)
    c_served, c_failed, c_median, c_worst = summary(calm)
    print(f"Half-sent headers: {attackers} connections of one byte each for {seconds} s, "
          f"from {addresses} address{'es' if addresses > 1 else ''}", flush=True)
    print(f"  without the attack (peer): {c_served} served, {c_failed} not, median {c_median:.1f} ms, max {c_worst:.1f} ms")

    stop = time.time() + seconds
    opened = [0]

    def attack(share, first):
        socks = []

        def one(i):
            s = socket.socket()
            s.settimeout(5)
            try:
                if addresses > 1:
                    s.bind((f"127.0.0.{2 + (first + i) % addresses}", 0))
                s.connect(("127.0.0.1", port))
                s.sendall(b"G")
                s.setblocking(False)
                opened[0] += 1
                return s
            except OSError:
                s.close()
                return None
        socks = [one(i) for i in range(share)]
        while time.time() < stop:
            for i, s in enumerate(socks):
                closed = s is None
                if s is not None:
                    try:
                        closed = s.recv(4096) == b""
                    except BlockingIOError:
                        pass
                    except OSError:
                        closed = True
                if closed:
                    if s is not None:
                        s.close()
                    socks[i] = one(i)
            time.sleep(0.02)
        for s in socks:
            if s is not None:
                s.close()
    groups = 4
    threads = [threading.Thread(target=attack, args=(attackers // groups, g * (attackers // groups))) for g in range(groups)]
    for t in threads:
        t.start()
    time.sleep(0.5)  # the attack is in place
    attacked = []
    client(stop, attacked)
    for t in threads:
        t.join(10)
    a_served, a_failed, a_median, a_worst = summary(attacked)
    print(f"  under the attack: {a_served} served, {a_failed} not, median {a_median:.1f} ms, max {a_worst:.1f} ms; "
          f"{opened[0]} attacking connections opened")
    check(a_served > 0 and a_failed == 0, "every request served while half-sent headers hold the connections")
    check(srv.alive(), "server still running")


def silent_feeds(srv, count):
    """Live-feed clients that never read: the server drops them (after 30 s without an
    answered ping), so their places come free."""
    print(f"{count} live-feed clients that never read", flush=True)
    feeds = []
    for _ in range(count):
        try:
            feeds.append(Feed(srv.port, timeout=5))
        except (OSError, ConnectionError):
            break
    held = sum(1 for f in feeds if f.status == 101)
    began = time.time()
    admitted = None
    while time.time() < began + 60:
        try:
            probe = Feed(srv.port, timeout=5)
            ok = probe.status == 101
            probe.close()
            if ok:
                admitted = time.time() - began
                break
        except (OSError, ConnectionError):
            pass
        time.sleep(1)
    for f in feeds:
        f.close()
    print(f"  {held} silent clients held places; a new client was admitted after "
          f"{'%.1f s' % admitted if admitted is not None else 'more than 60 s'} (goal: about 30 s)")
    check(admitted is not None and admitted < 45, "silent live-feed clients are dropped")
def fill_logbook(srv, qsos):
    """Imports `qsos` QSOs in files of at most 10,000 (each about 1 MiB)."""
    for n, start in enumerate(range(0, qsos, 10000)):
        st, _, body = request(srv.port, "POST", "/api/v1/log/adif/import", adif_file(200 + n, min(10000, qsos - start)),
                              timeout=120)
        if st != 200:
            raise RuntimeError(f"filling the logbook: import answered {st} {body[:200]!r}")


def percentiles(values):
    values = sorted(values)
    if not values:
        return "no answers"
    return (f"p50 {values[len(values) // 2] * 1000:.1f} ms, p99 {values[int(len(values) * 0.99)] * 1000:.1f} ms, "
            f"max {values[-1] * 1000:.1f} ms")


def page_loop(build, work, qsos, seconds):
    """What a page's fetch loops do to the service: six clients loop on /log/worked and /decodes
    while another process commits a QSO four times a second; meanwhile the de-key (against a
    dummy rig without -P RIG, which answers it at once) and decoder/status are timed, beside
    the same requests on the quiet server. Returns the server (filled) for the export flood."""
    print(f"Page loop: 6 clients on /log/worked and /decodes, {qsos} QSOs, an outside writer, {seconds} s", flush=True)
    rig_port = free_port()
    rig = subprocess.Popen(["rigctld", "-m", "1", "-T", "127.0.0.1", "-t", str(rig_port)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.makedirs(os.path.join(work, "page-loop"), exist_ok=True)
    time.sleep(0.3)
    srv = Server(build, os.path.join(work, "page-loop"), rig_port)
    srv.rig = rig
    fill_logbook(srv, qsos)
    token = {"Authorization": "Bearer load-suite-token-0123456789"}

    def probe(stop):
        dekey, status, failed = [], [], 0
        while time.time() < stop:
            t0 = time.time()
            st1 = request(srv.port, "POST", "/api/v1/tx/stop", headers=token)[0]
            t1 = time.time()
            st2 = request(srv.port, "GET", "/api/v1/decoder/status")[0]
            dekey.append(t1 - t0)
            status.append(time.time() - t1)
            failed += (st1 != 200) + (st2 != 200)
            time.sleep(0.05)
        return dekey, status, failed
    quiet = probe(time.time() + seconds)
    stop = time.time() + seconds + 1
    answers, lock = [], threading.Lock()

    def client(c):
        i = c
        while time.time() < stop:
            t0 = time.time()
            st = request(srv.port, "GET", "/api/v1/decodes" if i % 2 else "/api/v1/log/worked", timeout=60,
                         limit=64 << 20)[0]
            with lock:
                answers.append((st, time.time() - t0))
            i += 1
    commits = [0]

    def writer():
        db = sqlite3.connect(os.path.join(srv.data, "quillmere.db"), timeout=10)
        while time.time() < stop:
            db.execute("INSERT INTO adif_records (record_key, call, qso_date, time_on, band, mode, adif) VALUES "
                       "(lower(hex(randomblob(32))), 'OUTS', '20240101', '1200', '20M', 'FT8', "
                       "'<CALL:4>OUTS<QSO_DATE:8>20240101<TIME_ON:4>1200<EOR>')")
            db.commit()
            commits[0] += 1
            time.sleep(0.25)
        db.close()
    threads = [threading.Thread(target=client, args=(c,)) for c in range(6)] + [threading.Thread(target=writer)]
    for t in threads:
        t.start()
    time.sleep(1)
    loaded = probe(stop - 0.5)
    for t in threads:
        t.join(90)
    print(f"  quiet (peer):  de-key {percentiles(quiet[0])}; decoder/status {percentiles(quiet[1])}")
    print(f"  loaded:        de-key {percentiles(loaded[0])}; decoder/status {percentiles(loaded[1])} (goal p99 < 50 ms)")
    ok = sum(1 for st, _ in answers if st == 200)
    print(f"  the clients: {ok} answered 200, {len(answers) - ok} otherwise, {percentiles([s for _, s in answers])}; "
          f"{commits[0]} outside commits")
    check(quiet[2] == 0 and loaded[2] == 0 and srv.alive(), "every de-key and status answered 200, server still running")
    return srv


def export_flood(srv, count):
    """Many downloads of the export at once (as a page's <img> tags would ask for them): one
    streams, the others are refused with Retry-After; memory stays bounded and comes back."""
    print(f"Export flood: {count} downloads at once", flush=True)
    before, peak = rss_mb(srv.proc.pid), [0.0]
    results, lock = [], threading.Lock()

    def one():
        t0 = time.time()
        st, hdr, body = request(srv.port, "GET", "/api/v1/log/adif/export", timeout=120, limit=256 << 20)
        with lock:
            results.append((st, "retry-after" in hdr.lower(), len(body), time.time() - t0))
    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        peak[0] = max(peak[0], rss_mb(srv.proc.pid))
        time.sleep(0.05)
    time.sleep(10)
    after = rss_mb(srv.proc.pid)
    streamed = [r for r in results if r[0] == 200]
    busy = sum(1 for st, ra, _, _ in results if st == 503 and ra)
    size = max((n for _, _, n, _ in streamed), default=0)
    print(f"  {len(streamed)} streamed ({size / 1e6:.1f} MB, {max((s for *_, s in streamed), default=0):.2f} s), "
          f"{busy} answered 503 with Retry-After; RSS {before:.1f} MB before, peak {peak[0]:.1f} MB, "
          f"{after:.1f} MB 10 s after")
    check(len(streamed) >= 1 and len(streamed) + busy == count and peak[0] - before < 50,
          "one export at a time, the rest refused with Retry-After, peak growth under 50 MB")


def wrk_figures(srv, work, seconds):
    if not shutil.which("wrk") or not shutil.which("nginx"):
        print("wrk or nginx missing: throughput skipped")
        return
    www = os.path.join(work, "www")
    os.makedirs(www, exist_ok=True)
    for path in ("/api/v1/decoder/status", "/api/v1/decodes"):
        _, _, body = request(srv.port, "GET", path)
        open(os.path.join(www, path.rsplit("/", 1)[1] + ".json"), "wb").write(body)
    nport = free_port()
    conf = os.path.join(work, "nginx.conf")
    open(conf, "w").write(f"worker_processes 1; pid {work}/nginx.pid; error_log {work}/nginx.err; daemon on;\n"
                          f"events {{ worker_connections 1024; }}\nhttp {{ access_log off; server {{ listen 127.0.0.1:{nport};"
                          f" location / {{ root {www}; default_type application/json; }} }} }}\n")
    subprocess.run(["nginx", "-c", conf, "-p", work], check=True)
    time.sleep(0.3)

    def rps(url, conns):
        out = subprocess.run(["wrk", "-t2", f"-c{conns}", f"-d{seconds}s", url], capture_output=True, text=True).stdout
        return float(next((l.split()[1] for l in out.splitlines() if l.startswith("Requests/sec")), "0"))
    try:
        for path in ("/api/v1/decoder/status", "/api/v1/decodes"):
            for conns in (64, 256):
                q = rps(f"http://127.0.0.1:{srv.port}{path}", conns)
                n = rps(f"http://127.0.0.1:{nport}/{path.rsplit('/', 1)[1]}.json", conns)
                print(f"  wrk -c{conns} {path}: quillmere {q:.0f} req/s, nginx same file {n:.0f} req/s, "
                      f"ratio {q / n if n else 0:.2f} (goal >= 0.5)", flush=True)
    finally:
        subprocess.run(["kill", open(f"{work}/nginx.pid").read().strip()])


def hung_daemon(build, work, seconds):
    print(f"Hung daemon: 24 status pollers, non-radio latency for {seconds} s", flush=True)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(128)
    held = []
    done = [False]

    def accept():
        listener.settimeout(0.5)
        while not done[0]:
            try:
                held.append(listener.accept()[0])
            except socket.timeout:
                pass
    threading.Thread(target=accept, daemon=True).start()
    os.makedirs(os.path.join(work, "hung"), exist_ok=True)
    srv = Server(build, os.path.join(work, "hung"), listener.getsockname()[1])
    stop = time.time() + seconds

    def poller():
        while time.time() < stop:
            request(srv.port, "GET", "/api/v1/status", timeout=30)
    pollers = [threading.Thread(target=poller) for _ in range(24)]
    for t in pollers:
        t.start()
    lat = []
    while time.time() < stop:
        t0 = time.time()
        request(srv.port, "GET", "/api/v1/decoder/status", timeout=30)
        lat.append(time.time() - t0)
        time.sleep(0.02)
    lat.sort()
    print(f"  decoder/status: {len(lat)} answers, median {lat[len(lat) // 2] * 1000:.0f} ms, "
          f"p99 {lat[int(len(lat) * 0.99)] * 1000:.0f} ms (goal < 50 ms)")
    done[0] = True
    for t in pollers:
        t.join(60)
    check(srv.alive(), "server still running with a hung daemon")
    srv.stop()
    for s in held:
        s.close()
    listener.close()


def daemon_restart(srv, rig, start_rig):
    print("Daemon dies and comes back", flush=True)
    st, _, before = request(srv.port, "GET", "/api/v1/status")
    rig.kill()
    rig.wait()
    st_down, _, down = request(srv.port, "GET", "/api/v1/status")
    rig = start_rig()
    time.sleep(0.5)
    st_up, _, up = request(srv.port, "GET", "/api/v1/status")
    print(f"  status with daemon {st}, without {st_down}, again {st_up}")
    check(st == 200 and st_down == 200 and st_up == 200 and b"145000000" in up, "status answers throughout and reads "
                                                                                 "the radio again after the restart")
    return rig


def decoder_faults(build, work, rig_port):
    """The capture program dies every few seconds, then jt9 crashes, then hangs past its time
    limit, then works again: the service keeps answering, the decoder reports each failure and
    recovers. Stand-ins on PATH: the tests' fake arecord and a jt9 that obeys a mode file."""
    print("Decoder faults: arecord dying, jt9 crashing and hanging", flush=True)
    base = os.path.join(work, "decoder-faults")
    bin_dir = os.path.join(base, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    mode = os.path.join(base, "mode")
    starts = os.path.join(base, "arecord.log")
    real_jt9 = shutil.which("jt9")
    fake = os.path.join(build, "test-tools", "fake_arecord")
    if not real_jt9 or not shutil.which("sox") or not os.path.exists(fake):
        print("  jt9, sox or the test tools are missing: skipped")
        return
    open(os.path.join(bin_dir, "arecord"), "w").write(
        f"#!/bin/sh\ncase \"$(cat {mode})\" in arecord-dies) export FAKE_ARECORD_FRAMES=40 ;; esac\n"
        f"exec {fake} \"$@\"\n")
    open(os.path.join(bin_dir, "jt9"), "w").write(
        f"#!/bin/sh\ncase \"$(cat {mode})\" in\n  jt9-crashes) kill -SEGV $$ ;;\n  jt9-hangs) exec sleep 120 ;;\n"
        f"esac\nexec {real_jt9} \"$@\"\n")
    for name in ("arecord", "jt9"):
        os.chmod(os.path.join(bin_dir, name), 0o755)
    open(mode, "w").write("arecord-dies")
    srv = Server(build, base, rig_port, {"FT8_DECODER_ENABLED": "1", "FT8_AUDIO_DEVICE": "plughw:CARD=FAKE,DEV=0",
                                         "PATH": bin_dir + os.pathsep + os.environ.get("PATH", ""),
                                         "FAKE_ARECORD_LOG": starts})
    slowest = [0.0]
    answers = {"ok": 0, "other": 0}

    def status():
        t0 = time.time()
        st, _, body = request(srv.port, "GET", "/api/v1/decoder/status", timeout=10)
        st2, _, _ = request(srv.port, "GET", "/api/v1/decodes?limit=5", timeout=10)
        slowest[0] = max(slowest[0], time.time() - t0)
        answers["ok" if st == 200 and st2 == 200 else "other"] += 1
        try:
            return json.loads(body)
        except ValueError:
            return {}

    def watch(seconds, until):
        end, seen = time.time() + seconds, None
        while time.time() < end:
            s = status()
            if until(s):
                return s
            seen = s
            time.sleep(0.25)
        return seen or {}
    try:
        watch(12, lambda s: False)
        restarts = sum(1 for _ in open(starts)) if os.path.exists(starts) else 0
        seen_down = watch(6, lambda s: not s.get("capture_connected", True) or s.get("last_error"))
        check(restarts >= 3 and (not seen_down.get("capture_connected", True) or bool(seen_down.get("last_error"))),
              f"arecord dying every ~3.4 s: started {restarts} times in 12 s, the decoder reported "
              f"{seen_down.get('state')!r} / {seen_down.get('last_error')!r}")
        open(mode, "w").write("jt9-crashes")
        crashed = watch(50, lambda s: "jt9" in str(s.get("last_error") or ""))
        check("jt9" in str(crashed.get("last_error") or ""), f"jt9 crashing: reported {crashed.get('last_error')!r}")
        open(mode, "w").write("jt9-hangs")
        before = crashed.get("cycles_completed")
        errors = set()

        def noting(s):
            if s.get("last_error"):
                errors.add(s["last_error"])
            return s
        hung = watch(40, lambda s: noting(s).get("last_cycle_utc") != crashed.get("last_cycle_utc"))
        later = watch(45, lambda s: noting(s).get("last_cycle_utc") != hung.get("last_cycle_utc"))
        check(later.get("last_cycle_utc") != hung.get("last_cycle_utc"),
              f"jt9 hanging: cut off at its time limit, the decoder went on from {hung.get('last_cycle_utc')} to "
              f"{later.get('last_cycle_utc')}; errors seen: {sorted(errors)}")
        open(mode, "w").write("working")
        recovered = watch(75, lambda s: s.get("last_error") is None and s.get("cycles_completed", 0) != before
                          and s.get("state") != "error")
        check(recovered.get("last_error") is None and recovered.get("state") != "error",
              f"decoder recovers with a working jt9: state {recovered.get('state')!r}, "
              f"{recovered.get('cycles_completed')} cycles completed")
        print(f"  {answers['ok']} status and decodes answers, {answers['other']} otherwise, slowest pair "
              f"{slowest[0] * 1000:.0f} ms")
        check(answers["other"] == 0 and srv.alive(), "the service answered throughout")
    finally:
        srv.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--short", action="store_true")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="quillmere-load-")
    rig_port = free_port()

    def start_rig():
        return subprocess.Popen(["rigctld", "-m", "1", "-T", "127.0.0.1", "-t", str(rig_port), "-P", "RIG"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    rig = start_rig()
    srv = None
    try:
        time.sleep(0.3)
        srv = Server(args.build, work, rig_port)
        hostile_inputs(srv)
        if args.short:
            one_import_at_a_time(srv, 6)
            live_clients(srv, 20, 4, idle=32)
            half_headers(srv, 300, 4, addresses=1)
            kill_during_writes(srv, 2)
            loop = page_loop(args.build, work, 20000, 3)
            export_flood(loop, 20)
            loop.stop()
            loop.rig.kill()
            loop.rig.wait()
        else:
            wrk_figures(srv, work, 10)
            live_clients(srv, 200, 60, idle=256, imports=20)
            half_headers(srv, 300, 30, addresses=1)
            half_headers(srv, 300, 30, addresses=64)
            silent_feeds(srv, 200)
            rig = daemon_restart(srv, rig, start_rig)
            kill_during_writes(srv, 5)
            hung_daemon(args.build, work, 20)
            decoder_faults(args.build, work, rig_port)
            loop = page_loop(args.build, work, 200000, 20)
            export_flood(loop, 60)
            loop.stop()
            loop.rig.kill()
            loop.rig.wait()
        trace = open(os.path.join(work, "server.err"), errors="replace").read()
        check("load-suite-token" not in trace, "no token in the server's standard error")
    finally:
        if srv:
            srv.stop()
        rig.kill()
        rig.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("FAILED: " + "; ".join(failures) if failures else "all rules held")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
