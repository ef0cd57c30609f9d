"""-upload <URL>: every whole dump goes to a crash pipeline as a
multipart/form-data POST. A receiver of the test's own on 127.0.0.1 parses
what it gets with the standard library's MIME parser and answers on a
script (a Sentry-like, a Backtrace-like and a Breakpad-like collector,
transient failures, a final refusal, a server that never answers, a port
where nothing listens). Checked: the received file is the dump on disk
byte for byte, the form fields, the line and the retries of each answer,
the key (the query string) nowhere in the output or the logs, and that no
request the line calls uploaded arrived half-sent."""

import email.parser
import email.policy
import hashlib
import http.server
import shutil
import re
import socket
import ssl
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import BUILD, STAMP, TIMING, text, to_windows_path, wine_temp_folder

KEY = "sentry_key=5ECRE7K3Y0a1b2c3&sentry_version=7"
SECRET = "5ECRE7K3Y0a1b2c3"
# How long one request may hold the receiver at most (a never-answering
# script waits for the test's release, never longer than this).
REQUEST_BOUND_S = 60
# A body larger than this is not kept: its digest, start and end are.
KEPT_BODY_BYTES = 16 << 20


class Received:
    """One request as the receiver parsed it."""

    def __init__(self, path, query, headers, body, complete, length=None, digest=None, start=b"", end=b""):
        self.path = path
        self.query = query
        self.headers = headers
        self.body = body
        self.complete = complete
        self.length = len(body) if length is None else length
        self.digest = digest
        self.start = start
        self.end = end
        self.at = time.monotonic()
        self.fields = {}
        self.files = {}
        self.parsed = False
        if complete and body is not None:
            message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + headers.get("Content-Type", "").encode() + b"\r\n\r\n" + body)
            if message.is_multipart():
                self.parsed = not message.defects
                for part in message.iter_parts():
                    name = part.get_param("name", header="content-disposition")
                    filename = part.get_filename()
                    payload = part.get_payload(decode=True)
                    if filename is not None:
                        self.files[name] = (filename, part.get_content_type(), payload)
                    else:
                        self.fields[name] = payload.decode("utf-8")


class Receiver:
    """An HTTP server on 127.0.0.1 that answers on a script. Each answer is
    ("status", code, body, headers), ("held", code, body, headers): the
    same once release() was called, or ("hang",): read the request, then
    answer nothing until release() or the request bound."""

    def __init__(self, tls_context=None):
        self.script = []
        self.received = []
        self.release_event = threading.Event()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                self.connection.settimeout(REQUEST_BOUND_S)
                length = int(self.headers.get("Content-Length", "0"))
                keep = length <= KEPT_BODY_BYTES
                body = bytearray()
                digest = hashlib.sha256()
                start = b""
                end = b""
                got_bytes = 0
                try:
                    while got_bytes < length:
                        chunk = self.rfile.read(min(1 << 20, length - got_bytes))
                        if not chunk:
                            break
                        got_bytes += len(chunk)
                        if keep:
                            body += chunk
                        else:
                            digest.update(chunk)
                            if len(start) < 65536:
                                start += chunk[:65536 - len(start)]
                            end = (end + chunk)[-65536:]
                except (OSError, socket.timeout):
                    pass
                path, _, query = self.path.partition("?")
                if keep:
                    got = Received(path, query, dict(self.headers), bytes(body), got_bytes == length)
                else:
                    got = Received(path, query, dict(self.headers), None, got_bytes == length, got_bytes,
                                   digest.hexdigest(), start, end)
                receiver.received.append(got)
                answer = receiver.script.pop(0) if receiver.script else ("status", 200, b"", {})
                if answer[0] == "hang":
                    receiver.release_event.wait(REQUEST_BOUND_S)
                    self.close_connection = True
                    return
                if answer[0] == "held":
                    receiver.release_event.wait(REQUEST_BOUND_S)
                _, code, payload, headers = answer
                try:
                    self.send_response(code)
                    for name, value in headers.items():
                        self.send_header(name, value)
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                except OSError:
                    pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if tls_context is not None:
            self.server.socket = tls_context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path="/api/42/minidump/", scheme="http", host="127.0.0.1"):
        return f"{scheme}://{host}:{self.port}{path}?{KEY}"

    def shown(self, path="/api/42/minidump/", scheme="http", host="127.0.0.1"):
        return f"{scheme}://{host}:{self.port}{path}"

    def release(self):
        self.release_event.set()

    def wait_for_requests(self, count, timeout=60):
        deadline = time.time() + timeout
        while len(self.received) < count:
            assert time.time() < deadline, f"{len(self.received)} requests of {count}"
            time.sleep(0.05)

    def stop(self):
        self.release()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


@pytest.fixture
def receiver():
    r = Receiver()
    yield r
    r.stop()


def refused_port():
    """A port on 127.0.0.1 where nothing listens (bound, then let go)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def upload_lines(out, number=1):
    return re.findall(rf"^{STAMP}Dump {number} upload: (.*)$", out, re.M)


def single_dump(folder: Path) -> Path:
    dumps = sorted(folder.glob("*.dmp"))
    assert len(dumps) == 1, dumps
    return dumps[0]


def contains(data: bytes, needle: str) -> bool:
    """Whether raw bytes hold the text in UTF-8 or UTF-16LE."""
    return needle.encode() in data or needle.encode("utf-16-le") in data


def assert_key_hidden(result, folder: Path, shown: str):
    """The key is in no output, in neither the run log in the dump folder
    nor the file log (-log), whose upload entries name the address as shown,
    and not in the dump (its comment records the command line)."""
    assert SECRET not in result.stdout and SECRET not in result.stderr
    run_logs = [p for p in folder.iterdir() if p.suffix.lower() == ".log"]
    assert len(run_logs) == 1, list(folder.iterdir())
    run_log = run_logs[0].read_bytes()
    assert contains(run_log, "Dump 1 upload: ") and contains(run_log, shown) and not contains(run_log, SECRET)
    file_log = (wine_temp_folder() / "corvane.log").read_bytes()
    assert contains(file_log, f"to {shown}, attempt 1: ") and not contains(file_log, SECRET)
    for dump in folder.glob("*.dmp"):
        data = dump.read_bytes()
        assert not contains(data, SECRET) and contains(data, "?<key removed>"), dump


def check_upload(received: Received, dump: Path, target_pid: int, kind="Mini", prod="idle_target.exe"):
    assert received.complete and received.parsed, received.headers
    assert received.path == "/api/42/minidump/"
    assert received.query == KEY
    assert received.headers["Content-Type"].startswith("multipart/form-data; boundary=")
    name, content_type, payload = received.files["upload_file_minidump"]
    assert name == dump.name and content_type == "application/octet-stream"
    assert payload == dump.read_bytes()
    fields = received.fields
    assert fields["prod"] == prod
    assert re.fullmatch(r"\d+\.\d+\.\d+\.\d+", fields["ver"]), fields
    assert fields["process_id"] == str(target_pid)
    assert fields["machine_name"]
    assert fields["dump_kind"] == kind
    assert fields["trigger"] == "*** Manual dump"
    assert fields["corvane_version"] == "1.0"


SENTRY_ID = "fc6d8c0c43fc4630ad850ee518f1b9d0"
BACKTRACE_ID = "01000000-5e1f-0c00-0000-000000000000"
SOCORRO_ID = "bp-a1b2c3d4-e5f6-4789-abcd-ef0123220103"

# (name, script, expected final text, expected attempts, expected retry texts)
ANSWERS = [
    ("sentry", [("status", 200, ('{"id":"%s"}' % SENTRY_ID).encode(), {"Content-Type": "application/json"})],
     rf"uploaded to {{shown}}, status 200, event id {SENTRY_ID}; the file stays at {{path}}", 1, []),
    ("backtrace", [("status", 200, ('{"response":"ok","fingerprint":{"a":[1,2]},"_rxid":"%s"}'
                                    % BACKTRACE_ID).encode(), {"Content-Type": "application/json"})],
     rf"uploaded to {{shown}}, status 200, event id {BACKTRACE_ID}; the file stays at {{path}}", 1, []),
    ("socorro", [("status", 200, ("CrashID=%s\n" % SOCORRO_ID).encode(), {"Content-Type": "text/plain"})],
     rf"uploaded to {{shown}}, status 200, event id {SOCORRO_ID}; the file stays at {{path}}", 1, []),
    ("503-twice", [("status", 503, b"busy", {}), ("status", 503, b"busy", {}), ("status", 200, b"", {})],
     r"uploaded to {shown}, status 200; the file stays at {path}", 3,
     [r"attempt 1 of 4: status 503; trying again in 1 seconds", r"attempt 2 of 4: status 503; trying again in 2 seconds"]),
    ("429-retry-after", [("status", 429, b"", {"Retry-After": "1"}), ("status", 200, b'{"id":"abc"}', {})],
     r"uploaded to {shown}, status 200, event id abc; the file stays at {path}", 2,
     [r"attempt 1 of 4: status 429; trying again in 1 seconds"]),
    ("413", [("status", 413, b"too large", {})],
     r"not uploaded to {shown}: status 413; the file stays at {path}", 1, []),
]


@pytest.mark.parametrize("name,script,final,attempts,retries", ANSWERS, ids=[a[0] for a in ANSWERS])
def test_each_answer_gives_its_line_and_retries(wine, receiver, tmp_path, name, script, final, attempts, retries):
    receiver.script = list(script)
    target = wine.target("idle_target")
    result = wine.run("-log", "-upload", receiver.url(), target.pid, to_windows_path(tmp_path),
                      timeout=120)
    assert result.returncode == 1, result
    dump = single_dump(tmp_path)
    out = text(result)
    lines = upload_lines(out)
    expected = final.format(shown=re.escape(receiver.shown()), path=re.escape(to_windows_path(dump)))
    assert len(lines) == len(retries) + 1, out
    for line, retry in zip(lines, retries):
        assert re.fullmatch(retry, line), (line, out)
    assert re.fullmatch(expected, lines[-1]), (lines[-1], out)
    assert len(receiver.received) == attempts
    for got in receiver.received:
        check_upload(got, dump, target.pid)
    if name == "429-retry-after":
        assert receiver.received[1].at - receiver.received[0].at >= 0.9
    # The upload's line comes after the dump's completion and hold lines.
    assert out.index("Dump 1 complete:") < out.index("Dump 1 held:") < out.index("Dump 1 upload:")
    assert dump.read_bytes() == receiver.received[-1].files["upload_file_minidump"][2]
    assert_key_hidden(result, tmp_path, receiver.shown())


def test_a_server_that_never_answers_is_given_up_after_its_time_out(wine, receiver, tmp_path):
    # The answer time-out (10 s) is retried once, after 1 s.
    receiver.script = [("hang",), ("hang",)]
    target = wine.target("idle_target")
    result = wine.run("-upload", receiver.url(), target.pid, to_windows_path(tmp_path), timeout=120)
    assert result.returncode == 1, result
    dump = single_dump(tmp_path)
    lines = upload_lines(text(result))
    assert lines == [
        "attempt 1 of 4: time-out: the server did not answer in time; trying again in 1 seconds",
        f"not uploaded to {receiver.shown()}: time-out: the server did not answer in time; "
        f"the file stays at {to_windows_path(dump)}"], text(result)
    assert len(receiver.received) == 2
    for got in receiver.received:
        check_upload(got, dump, target.pid)


def test_a_port_where_nothing_listens_is_tried_four_times(wine, tmp_path):
    port = refused_port()
    target = wine.target("idle_target")
    url = f"http://127.0.0.1:{port}/submit?{KEY}"
    started = time.monotonic()
    result = wine.run("-upload", url, target.pid, to_windows_path(tmp_path), timeout=120)
    assert result.returncode == 1, result
    dump = single_dump(tmp_path)
    reason = "no connection: the server cannot be reached"
    lines = upload_lines(text(result))
    assert lines == [f"attempt {n} of 4: {reason}; trying again in {wait} seconds" for n, wait in ((1, 1), (2, 2), (3, 4))] + [
        f"not uploaded to http://127.0.0.1:{port}/submit: {reason}; the file stays at {to_windows_path(dump)}"], text(result)
    # The growing waits (1 + 2 + 4 s) were waited.
    assert time.monotonic() - started >= 7
    assert SECRET not in result.stdout + result.stderr


@pytest.mark.xdist_group(TIMING)
@pytest.mark.parametrize("stop", ["ctrl-c", "cancel event"])
def test_a_stop_during_an_upload_ends_the_run_at_once(wine, receiver, tmp_path, stop):
    receiver.script = [("hang",)]
    target = wine.target("idle_target")
    run = wine.start("-upload", receiver.url(), target.pid, to_windows_path(tmp_path))
    receiver.wait_for_requests(1)
    dump = single_dump(tmp_path)
    size = dump.stat().st_size
    stopped = time.monotonic()
    if stop == "ctrl-c":
        run.interrupt()
    else:
        assert wine.run("-cancel", target.pid).returncode == 255
    run.wait(timeout=30)
    took = time.monotonic() - stopped
    print(f"{stop}: the run ended {took:.2f} s after the stop")
    assert took < 5, took
    out = text(run)
    assert upload_lines(out) == [
        f"not uploaded to {receiver.shown()}: stopped with the run (Ctrl+C or the cancel event); "
        f"the file stays at {to_windows_path(dump)}"], out
    # The file is whole and counted.
    assert run.returncode == 1, out
    assert dump.stat().st_size == size and dump.read_bytes() == receiver.received[0].files["upload_file_minidump"][2]
    assert target.running()


def test_a_refused_address_ends_the_command_line(wine):
    cases = [
        ("ftp://127.0.0.1/x?" + KEY, "only http:// and https:// addresses are supported."),
        ("127.0.0.1:8080/submit", "only http:// and https:// addresses are supported."),
        ("http://user:" + SECRET + "@127.0.0.1/x",
         "a user name or password in the address is not supported (the key goes into the query string)."),
        ("http://127.0.0.1:99999/x?" + KEY, "its port is not a number from 1 to 65535."),
        ("https:///x?" + KEY, "it names no host."),
    ]
    for url, reason in cases:
        result = wine.run("-upload", url, "1234")
        assert result.returncode == 255, result
        out = text(result)
        assert out.strip() == f"The upload address (-upload) is refused: {reason}", out
        assert SECRET not in result.stdout + result.stderr


FAKE_DBGHELP = BUILD / "fakes" / "dbghelp" / "dbghelp.dll"


def peak_resident_kb(pid: int) -> int:
    """VmHWM of a running process (the peak of its resident memory); the
    Wine process started for corvane.exe is the program itself."""
    assert "corvane.exe" in Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace").lower()
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError(f"no VmHWM for {pid}")


def upload_with_padding(wine, receiver, folder: Path, exe: Path, megabytes: int):
    """One dump of `megabytes` MB of memory written by the stand-in library,
    uploaded; returns Corvane's peak resident memory (KB) once the receiver
    has the whole body, before it answers, and the run."""
    dumps = folder / f"dumps-{megabytes}"
    dumps.mkdir()
    receiver.received.clear()
    receiver.release_event.clear()
    receiver.script = [("held", 200, b'{"id":"big"}', {})]
    target = wine.target("idle_target")
    env = {"WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d;dbghelp=n,b",
           "CORVANE_FAKE_DBGHELP": f"pad={megabytes}"}
    run = wine.start("-upload", receiver.url(), target.pid, to_windows_path(dumps), exe=exe, env=env)
    receiver.wait_for_requests(1, timeout=120)
    peak = peak_resident_kb(run.popen.pid)
    receiver.release()
    run.wait(timeout=60)
    return peak, run, single_dump(dumps)


def test_a_large_dump_is_streamed_from_disk(wine, receiver, tmp_path):
    if not FAKE_DBGHELP.exists():
        pytest.fail(f"the stand-in dbghelp is not built: {FAKE_DBGHELP}")
    tool = tmp_path / "tool"
    tool.mkdir()
    shutil.copy(BUILD / "corvane.exe", tool / "corvane.exe")
    shutil.copy(FAKE_DBGHELP, tool / "dbghelp.dll")

    small_peak, small_run, small_dump = upload_with_padding(wine, receiver, tmp_path, tool / "corvane.exe", 0)
    assert small_run.returncode == 1, text(small_run)
    assert receiver.received[0].complete
    large_peak, large_run, dump = upload_with_padding(wine, receiver, tmp_path, tool / "corvane.exe", 512)
    out = text(large_run)
    assert large_run.returncode == 1, out
    size = dump.stat().st_size
    assert size > 512 << 20
    assert upload_lines(out) == [f"uploaded to {receiver.shown()}, status 200, event id big; "
                                 f"the file stays at {to_windows_path(dump)}"], out

    # The body is the form's head, the file as it is on disk, the tail.
    got = receiver.received[0]
    assert got.complete and got.body is None
    boundary = got.headers["Content-Type"].split("boundary=", 1)[1].encode()
    head_end = got.start.index(b"Content-Type: application/octet-stream\r\n\r\n") + 42
    head = got.start[:head_end]
    tail = b"\r\n--" + boundary + b"--\r\n"
    assert got.end.endswith(tail)
    assert got.length == len(head) + size + len(tail)
    digest = hashlib.sha256(head)
    with open(dump, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    digest.update(tail)
    assert got.digest == digest.hexdigest()
    # Its fields, read by the MIME parser with a stand-in for the file.
    form = Received(got.path, got.query, got.headers, head + b"MDMP" + tail, True)
    assert form.parsed and form.fields["dump_kind"] == "Mini" and form.fields["prod"] == "idle_target.exe"
    assert form.files["upload_file_minidump"][0] == dump.name

    # Sending 512 MB costs no more memory than sending a few KB.
    print(f"peak resident memory: {small_peak} KB with a {small_dump.stat().st_size}-byte dump, "
          f"{large_peak} KB with a {size}-byte dump")
    assert large_peak - small_peak < 4096, (small_peak, large_peak)


AEDEBUG = r"HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\AeDebug"


def test_a_post_mortem_registration_uploads_each_crash(wine, receiver, private_prefix, tmp_path):
    """-i ... -upload: the registered command carries the address as given
    (percent escapes doubled for the platform's formatting), and the dump of
    a real crash reaches the receiver."""
    penv = {"WINEPREFIX": private_prefix}
    folder = tmp_path / "crash dumps"
    folder.mkdir()
    receiver.script = [("status", 200, b'{"id":"postmortem"}', {})]
    url = receiver.url() + "&note=a%20b"
    installed = wine.run("-i", to_windows_path(folder), "-mm", "-upload", url, env=penv)
    try:
        assert installed.returncode == 0, installed
        assert SECRET not in installed.stdout + installed.stderr
        assert f"-upload {receiver.shown()}?<key removed> -j" in text(installed), text(installed)
        query = wine.run("query", AEDEBUG, "/v", "Debugger", exe="reg", env=penv)
        registered = url.replace("%", "%%")
        assert (f'"{to_windows_path(BUILD / "corvane.exe")}" -mm -upload {registered} '
                f'-j "{to_windows_path(folder)}" %ld %ld %p') in text(query), text(query)

        crasher = wine.target("crasher", "aedebug", env=penv)
        crasher.wait(timeout=150)
        dump = single_dump(folder)
        receiver.wait_for_requests(1, timeout=30)
        got = receiver.received[0]
        assert got.complete and got.parsed
        assert got.query == KEY + "&note=a%20b"
        assert got.fields["prod"] == "crasher.exe" and got.fields["process_id"] == str(crasher.pid)
        assert got.fields["trigger"].startswith("*** Just-In-Time debugger. PID: ")
        assert got.files["upload_file_minidump"] == (dump.name, "application/octet-stream", dump.read_bytes())
        # The dump's comment records the command line without the key.
        data = dump.read_bytes()
        assert SECRET.encode("utf-16-le") not in data
        assert "<key removed>".encode("utf-16-le") in data
    finally:
        removed = wine.run("-u", env=penv)
        assert removed.returncode == 0, removed


@pytest.mark.parametrize("bitness", [32, 64])
def test_the_32_bit_image_uploads(wine, receiver, tmp_path, bitness):
    """The 32-bit image uploads what it dumps itself (a 32-bit target) and
    what it hands to the 64-bit image (a 64-bit target)."""
    tool = tmp_path / "tool"
    tool.mkdir()
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    shutil.copy(BUILD / "x86" / "corvane.exe", tool / "corvane.exe")
    receiver.script = [("status", 200, ('{"id":"%s"}' % SENTRY_ID).encode(), {})]
    exe = BUILD / "x86" / "targets" / "idle_target.exe" if bitness == 32 else None
    target = wine.target("idle_target", exe=exe)
    result = wine.run("-upload", receiver.url(), target.pid, to_windows_path(dumps), exe=tool / "corvane.exe",
                      timeout=120)
    assert result.returncode == 1, result
    dump = single_dump(dumps)
    assert upload_lines(text(result)) == [
        f"uploaded to {receiver.shown()}, status 200, event id {SENTRY_ID}; the file stays at {to_windows_path(dump)}"]
    assert len(receiver.received) == 1
    check_upload(receiver.received[0], dump, target.pid)
    assert SECRET not in result.stdout + result.stderr


ROOT_CERTIFICATES = r"HKLM\Software\Microsoft\SystemCertificates\Root\Certificates"


def make_certificate(folder: Path):
    """A self-signed certificate for 127.0.0.1 (a CA of its own), its key,
    and its DER bytes."""
    key, cert = folder / "key.pem", folder / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, stdin=subprocess.DEVNULL, capture_output=True)
    der = ssl.PEM_cert_to_DER_cert(cert.read_text())
    return key, cert, der


def trust_in_prefix(wine, penv, der: bytes):
    """Puts the certificate into the registry's Root store of the prefix,
    where the platform's certificate library finds it: the value Blob of
    the key named by its SHA-1 holds it as a serialized store element (the
    certificate property, 32, with its DER bytes)."""
    thumbprint = hashlib.sha1(der).hexdigest().upper()
    blob = struct.pack("<III", 32, 1, len(der)) + der
    added = wine.run("add", ROOT_CERTIFICATES + "\\" + thumbprint, "/v", "Blob", "/t", "REG_BINARY",
                     "/d", blob.hex().upper(), "/f", exe="reg", env=penv)
    assert added.returncode == 0, added


@pytest.fixture
def tls_receiver(tmp_path):
    key, cert, der = make_certificate(tmp_path)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(cert), str(key))
    r = Receiver(tls_context=context)
    r.der = der
    yield r
    r.stop()


def test_https_with_a_certificate_trusted_only_in_the_tests_prefix(wine, tls_receiver, private_prefix, tmp_path):
    penv = {"WINEPREFIX": private_prefix}
    receiver = tls_receiver
    url = receiver.url(scheme="https")

    # Not trusted yet: the certificate check refuses the server, nothing is sent.
    target = wine.target("idle_target", env=penv)
    refused_dumps = tmp_path / "refused"
    refused_dumps.mkdir()
    result = wine.run("-upload", url, target.pid, to_windows_path(refused_dumps), env=penv, timeout=120)
    assert result.returncode == 1, result
    dump = single_dump(refused_dumps)
    lines = upload_lines(text(result))
    assert len(lines) == 1 and lines[0].startswith(f"not uploaded to {receiver.shown(scheme='https')}: "
                                                   "the secure connection failed (error "), text(result)
    assert lines[0].endswith(f"; the file stays at {to_windows_path(dump)}")
    assert receiver.received == []

    trust_in_prefix(wine, penv, receiver.der)
    receiver.script = [("status", 200, ('{"id":"%s"}' % SENTRY_ID).encode(), {})]
    dumps = tmp_path / "trusted"
    dumps.mkdir()
    result = wine.run("-upload", url, target.pid, to_windows_path(dumps), env=penv, timeout=120)
    assert result.returncode == 1, result
    dump = single_dump(dumps)
    assert upload_lines(text(result)) == [
        f"uploaded to {receiver.shown(scheme='https')}, status 200, event id {SENTRY_ID}; "
        f"the file stays at {to_windows_path(dump)}"], text(result)
    check_upload(receiver.received[0], dump, target.pid)


def test_uploads_go_in_order_and_never_hold_up_the_next_dump(wine, receiver, tmp_path):
    receiver.script = [("held", 200, b'{"id":"first"}', {}), ("status", 200, b'{"id":"second"}', {})]
    target = wine.target("idle_target")
    run = wine.start("-n", "2", "-s", "1", "-upload", receiver.url(), target.pid, to_windows_path(tmp_path))
    receiver.wait_for_requests(1)
    # The first upload waits for its answer while the second dump is written.
    run.wait_for_output(r"Dump 2 complete:", timeout=60)
    assert len(receiver.received) == 1 and "Dump 1 upload:" not in run.stdout
    receiver.release()
    assert run.wait(timeout=60) == 2, run.stdout
    out = text(run)
    dumps = sorted(tmp_path.glob("*.dmp"), key=lambda p: p.stat().st_mtime)
    assert len(dumps) == 2, dumps
    assert upload_lines(out, 1) == [f"uploaded to {receiver.shown()}, status 200, event id first; "
                                    f"the file stays at {to_windows_path(dumps[0])}"], out
    assert upload_lines(out, 2) == [f"uploaded to {receiver.shown()}, status 200, event id second; "
                                    f"the file stays at {to_windows_path(dumps[1])}"], out
    assert out.index("Dump 1 upload:") < out.index("Dump 2 upload:")
    for got, dump in zip(receiver.received, dumps):
        assert got.complete and got.parsed
        assert got.files["upload_file_minidump"] == (dump.name, "application/octet-stream", dump.read_bytes())
        assert got.fields["trigger"] == "*** Timed dump (1 seconds)", got.fields


def test_a_dump_completed_after_ctrl_c_is_not_sent(wine, receiver, slow_dbghelp, tmp_path):
    """Ctrl+C while the dump is written: the dump is still whole and
    counted, and its upload is not started."""
    target = wine.target("idle_target")
    run = wine.start("-upload", receiver.url(), target.pid, to_windows_path(tmp_path), exe=slow_dbghelp.exe,
                     env=slow_dbghelp.env(2000))
    slow_dbghelp.wait_for_call()
    run.interrupt()
    run.wait(timeout=30)
    out = text(run)
    dump = single_dump(tmp_path)
    assert upload_lines(out) == [
        f"not uploaded to {receiver.shown()}: stopped with the run (Ctrl+C or the cancel event); "
        f"the file stays at {to_windows_path(dump)}"], out
    assert run.returncode == 1, out
    assert receiver.received == []
