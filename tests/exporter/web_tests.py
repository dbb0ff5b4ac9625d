#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""ravelto-exporter's web side as a process: TLS and passwords with curl and a
real Prometheus, several listen addresses, socket activation, the lifecycle
paths, and clients that hold connections half-sent.

    web_tests.py PATH_TO_RAVELTO_EXPORTER [unittest names...]

Everything stays on loopback; certificates are made here with the openssl
command. Every process is killed and reaped, every loop has a deadline.
"""
import base64
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
import warnings

import exporter_tests
from exporter_tests import Exporter, Peer, WAIT, fetch, free_port, samples, value
from prometheus import Prometheus

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt


def bcrypt(password):
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 4))


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30)


class Certificates:
    """A CA, a server certificate for 127.0.0.1 and localhost, and a client one."""

    def __init__(self, folder):
        self.folder = folder
        path = lambda name: os.path.join(folder, name)
        self.ca, self.ca_key = path("ca.crt"), path("ca.key")
        self.cert, self.key = path("server.crt"), path("server.key")
        self.client, self.client_key = path("client.crt"), path("client.key")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-days", "2", "-subj", "/CN=ravelto test CA", "-keyout", self.ca_key,
                "-out", self.ca)
        for cert, key, name, usage in ((self.cert, self.key, "127.0.0.1", "serverAuth"),
                                       (self.client, self.client_key, "client", "clientAuth")):
            request = path(name + ".csr")
            extensions = path(name + ".ext")
            with open(extensions, "w") as f:
                f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=%s\n" % usage)
            openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-subj", "/CN=" + name, "-keyout", key, "-out", request)
            openssl("x509", "-req", "-in", request, "-CA", self.ca, "-CAkey", self.ca_key,
                    "-CAcreateserial", "-days", "2", "-extfile", extensions, "-out", cert)


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def curl(url, *args):
    """curl's exit status and the HTTP status it saw (0 for none), with the headers."""
    process = subprocess.run(["curl", "-s", "-S", "-o", "/dev/null", "-D", "-", "-w",
                              "%{http_code}", "--max-time", "5", *args, url],
                             capture_output=True, text=True, timeout=WAIT + 5)
    lines = process.stdout.strip().splitlines()
    code = int(lines[-1]) if lines and lines[-1].isdigit() else 0
    return process.returncode, code, process.stdout


def fetch_when_up(url, process):
    """fetch(url), tried again while nothing listens yet and the process runs."""
    deadline = time.monotonic() + WAIT
    while True:
        try:
            return fetch(url)
        except OSError:
            if time.monotonic() > deadline or process.poll() is not None:
                raise
            time.sleep(0.05)


class WebTests(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="ravelto-web-")
        self.peer = Peer()

    def tearDown(self):
        self.peer.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def target(self):
        return "p=127.0.0.1:%d" % self.peer.port

    def wait_listening(self, exporter, port, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and exporter.process.poll() is None:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                if s.connect_ex((host, port)) == 0:
                    return
            time.sleep(0.05)
        self.fail("not listening on %s:%d" % (host, port))

    def test_tls_and_passwords_with_curl(self):
        """Every path over TLS needs the password; plain HTTP and old TLS are refused."""
        certs = Certificates(self.folder)
        config = write(os.path.join(self.folder, "web.yml"),
                       "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                       "  min_version: TLS13\nbasic_auth_users:\n  prometheus: %s\n"
                       % bcrypt("s3cret"))
        with Exporter("--web.config.file", config, self.target()) as e:
            self.wait_listening(e, e.listen_port)
            https = "https://127.0.0.1:%d" % e.listen_port
            ca = ["--cacert", certs.ca]
            cases = [
                ("metrics with the password", "/metrics", ca + ["-u", "prometheus:s3cret"], 200),
                ("landing page with it", "/", ca + ["-u", "prometheus:s3cret"], 200),
                ("health with it", "/-/healthy", ca + ["-u", "prometheus:s3cret"], 200),
                ("ready with it", "/-/ready", ca + ["-u", "prometheus:s3cret"], 200),
                ("unknown path with it", "/metrics/", ca + ["-u", "prometheus:s3cret"], 404),
                ("no password", "/metrics", ca, 401),
                ("no password, health", "/-/healthy", ca, 401),
                ("no password, the page", "/?sort=-loss", ca, 401),
                ("no password, a target's page", "/target?target=x", ca, 401),
                ("a target's page with it", "/target?target=nobody",
                 ca + ["-u", "prometheus:s3cret"], 404),
                ("wrong password", "/metrics", ca + ["-u", "prometheus:secret"], 401),
                ("unknown user", "/metrics", ca + ["-u", "grafana:s3cret"], 401),
            ]
            for name, path, args, expected in cases:
                with self.subTest(name):
                    status, code, headers = curl(https + path, *args)
                    self.assertEqual((status, code), (0, expected), headers)
                    if expected == 401:
                        self.assertIn("WWW-Authenticate: Basic", headers)
            refused = [
                ("plain HTTP to the TLS port", "http://127.0.0.1:%d/metrics" % e.listen_port,
                 ["-u", "prometheus:s3cret"]),
                ("TLS 1.2 below min_version", https + "/metrics",
                 ca + ["--tls-max", "1.2", "-u", "prometheus:s3cret"]),
                ("a certificate curl does not trust", https + "/metrics",
                 ["-u", "prometheus:s3cret"]),
            ]
            for name, url, args in refused:
                with self.subTest(name):
                    status, code, headers = curl(url, *args)
                    self.assertNotEqual(code, 200, headers)
                    self.assertNotEqual(status, 0, headers)
            # What was refused took nothing down.
            self.assertEqual(curl(https + "/metrics", *ca, "-u", "prometheus:s3cret")[1], 200)
            status, _, err = e.stop()
        self.assertEqual(status, 0, err)

    def test_client_certificates_by_auth_type(self):
        """Each client_auth_type asks for, requires or checks the client's certificate."""
        certs = Certificates(self.folder)
        # A client certificate from no CA the server knows.
        stranger_key = os.path.join(self.folder, "stranger.key")
        stranger = os.path.join(self.folder, "stranger.crt")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-days", "2", "-subj", "/CN=stranger", "-keyout", stranger_key, "-out", stranger)
        trusted = ["--cert", certs.client, "--key", certs.client_key]
        untrusted = ["--cert", stranger, "--key", stranger_key]
        # type: served with no certificate, with the CA's, with a stranger's
        cases = [
            ("NoClientCert", True, True, True),
            ("RequestClientCert", True, True, True),
            ("RequireAnyClientCert", False, True, True),
            ("VerifyClientCertIfGiven", True, True, False),
            ("RequireAndVerifyClientCert", False, True, False),
        ]
        for auth, none, good, strange in cases:
            with self.subTest(auth):
                config = write(os.path.join(self.folder, auth + ".yml"),
                               "tls_server_config:\n  cert_file: %s\n  key_file: %s\n"
                               "  client_ca_file: %s\n  client_auth_type: %s\n"
                               % (certs.cert, certs.key, certs.ca, auth))
                with Exporter("--web.config.file", config, self.target()) as e:
                    self.wait_listening(e, e.listen_port)
                    url = "https://127.0.0.1:%d/-/healthy" % e.listen_port
                    for args, expected in (([], none), (trusted, good), (untrusted, strange)):
                        _, code, headers = curl(url, "--cacert", certs.ca, *args)
                        self.assertEqual(code == 200, expected, (args, headers))

    def test_bad_web_config_is_status_2_with_one_line(self):
        certs = Certificates(self.folder)
        good_hash = bcrypt("x")
        cases = [
            ("missing file", None, "No such file"),
            ("not YAML", "tls_server_config: {cert_file: a\n", "web.yml"),
            ("unknown key", "basic_auth_user:\n  a: %s\n" % good_hash, "unknown key"),
            ("hash not bcrypt", "basic_auth_users:\n  a: plain\n", "not a bcrypt hash"),
            ("certificate missing", "tls_server_config:\n  cert_file: none.crt\n"
             "  key_file: server.key\n", "cert_file %s: No such file" % os.path.join(
                 certs.folder, "none.crt")),
            ("certificate not PEM", "tls_server_config:\n  cert_file: web.yml\n"
             "  key_file: server.key\n", "cannot load cert_file"),
            ("key of another certificate", "tls_server_config:\n  cert_file: server.crt\n"
             "  key_file: client.key\n", "key_file"),
            ("client CA missing", "tls_server_config:\n  cert_file: server.crt\n"
             "  key_file: server.key\n  client_ca_file: none.crt\n"
             "  client_auth_type: RequireAndVerifyClientCert\n", "client_ca_file"),
            ("version unknown", "tls_server_config:\n  cert_file: server.crt\n"
             "  key_file: server.key\n  min_version: SSL3\n", "min_version"),
            ("TLS 1.0 that OpenSSL would refuse at each handshake", "tls_server_config:\n"
             "  cert_file: server.crt\n  key_file: server.key\n  min_version: TLS10\n",
             "min_version TLS10: this system's OpenSSL allows TLS 1.2 and later only"),
            ("empty file", "", "the file is empty"),
            ("empty TLS section", "tls_server_config: {}\n", "tls_server_config is empty"),
            ("bcrypt cost 31, which would hold the start for hours",
             "basic_auth_users:\n  a: $2y$31$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW\n",
             "has bcrypt cost 31"),
        ]
        for name, text, says in cases:
            with self.subTest(name):
                path = os.path.join(certs.folder, "web.yml")
                if text is None:
                    path = os.path.join(self.folder, "absent.yml")
                else:
                    write(path, text)
                process = subprocess.run(
                    [exporter_tests.EXPORTER, "--web.listen-address",
                     "127.0.0.1:%d" % free_port(socket.SOCK_STREAM), "--web.config.file", path,
                     self.target()], capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(process.returncode, 2, process.stderr)
                self.assertEqual(len(process.stderr.splitlines()), 1, process.stderr)
                # A usage line while the command line is read, a log line once it runs.
                self.assertTrue(process.stderr.startswith("ravelto-exporter: ")
                                or " level=error " in process.stderr, process.stderr)
                self.assertIn(says, process.stderr)

    def test_prometheus_scrapes_over_tls_with_basic_auth(self):
        """A real Prometheus, https with the CA, its own client certificate and a password:
        up is 1 and the series come."""
        if shutil.which("prometheus") is None:
            self.skipTest("prometheus is not installed")
        certs = Certificates(self.folder)
        config = write(os.path.join(self.folder, "web.yml"),
                       "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                       "  client_ca_file: ca.crt\n  client_auth_type: RequireAndVerifyClientCert\n"
                       "basic_auth_users:\n  prometheus: %s\n" % bcrypt("s3cret"))
        password_file = write(os.path.join(self.folder, "password"), "s3cret")
        job = ("    scheme: https\n    tls_config:\n      ca_file: %s\n      cert_file: %s\n"
               "      key_file: %s\n"
               "    basic_auth:\n      username: prometheus\n      password_file: %s\n"
               % (certs.ca, certs.client, certs.client_key, password_file))
        with Exporter("--web.config.file", config, self.target()) as e, \
                Prometheus(["127.0.0.1:%d" % e.listen_port], job) as p:
            up = p.wait_for("up", lambda r: list(r.values()) == [1.0])
            self.assertEqual(list(up.values()), [1.0])
            sent = p.wait_for('ravelto_requests_sent_total{target="p"}',
                              lambda r: r.get("p", 0) >= 1)
            self.assertGreaterEqual(sent["p"], 1)

    def test_prometheus_with_a_wrong_password_is_down(self):
        if shutil.which("prometheus") is None:
            self.skipTest("prometheus is not installed")
        certs = Certificates(self.folder)
        config = write(os.path.join(self.folder, "web.yml"),
                       "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                       "basic_auth_users:\n  prometheus: %s\n" % bcrypt("s3cret"))
        job = ("    scheme: https\n    tls_config:\n      ca_file: %s\n"
               "    basic_auth:\n      username: prometheus\n      password: wrong\n" % certs.ca)
        with Exporter("--web.config.file", config, self.target()) as e, \
                Prometheus(["127.0.0.1:%d" % e.listen_port], job) as p:
            up = p.wait_for("up", lambda r: list(r.values()) == [0.0])
            self.assertEqual(list(up.values()), [0.0])

    def test_attackers_leave_a_real_prometheus_scraping(self):
        """With a real Prometheus scraping over TLS with a password throughout: endless
        chunk extensions, zeros and trailers without a password (plain and TLS) cost
        under 64 MB and are closed at once; 50 connections of wrong passwords leave 95 %
        of right ones with a cold cache answered within 2 s; 400 silent connections
        reopened as they close leave 95 % of TLS scrapes from the exporter's CPU
        answered within 2 s."""
        if shutil.which("prometheus") is None:
            self.skipTest("prometheus is not installed")
        certs = Certificates(self.folder)
        costly = lambda password: crypt.crypt(
            password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
        users = ["u%d" % index for index in range(20)]
        config = write(os.path.join(self.folder, "web.yml"),
                       "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                       "basic_auth_users:\n  prometheus: %s\n" % costly("s3cret")
                       + "".join("  %s: %s\n" % (user, costly("s3cret")) for user in users))
        job = ("    scheme: https\n    tls_config:\n      ca_file: %s\n"
               "    basic_auth:\n      username: prometheus\n      password: s3cret\n" % certs.ca)
        client = ssl.create_default_context(cafile=certs.ca)

        def resident(pid, field):
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith(field + ":"):
                        return int(line.split()[1]) * 1024
            return 0

        def flood(port, tls, head, filler):
            """Sends head, then filler for up to 6 s: how long until the server closed."""
            raw = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            s = client.wrap_socket(raw, server_hostname="127.0.0.1") if tls else raw
            started = time.monotonic()
            try:
                s.sendall(head)
                while time.monotonic() - started < 6:
                    s.sendall(filler)
            except OSError:
                pass
            finally:
                s.close()
            return time.monotonic() - started

        chunked = b"POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        attacks = [(chunked + b"1;", b"e" * 65536), (chunked, b"0" * 65536),
                   (chunked + b"0\r\nX-T: ", b"t" * 65536)]
        with Exporter(self.target()) as plain:
            plain.scrape()
            start = resident(plain.process.pid, "VmRSS")
            for head, filler in attacks:
                self.assertLess(flood(plain.listen_port, False, head, filler), 5.5)
            self.assertLess(resident(plain.process.pid, "VmHWM") - start, 64 << 20)
        with Exporter("--web.config.file", config, self.target()) as e, \
                Prometheus(["127.0.0.1:%d" % e.listen_port], job) as p:
            self.wait_listening(e, e.listen_port)
            https = "https://127.0.0.1:%d" % e.listen_port
            p.wait_for("up", lambda r: list(r.values()) == [1.0])
            start = resident(e.process.pid, "VmRSS")
            for head, filler in attacks:
                self.assertLess(flood(e.listen_port, True, head, filler), 5.5)
            self.assertLess(resident(e.process.pid, "VmHWM") - start, 64 << 20)

            stop = threading.Event()

            def guesses():
                conns = []
                for index in range(50):
                    raw = socket.create_connection(("127.0.0.1", e.listen_port), timeout=WAIT,
                                                   source_address=("127.0.0.2", 0))
                    conns.append(client.wrap_socket(raw, server_hostname="127.0.0.1"))
                count = 0
                deadline = time.monotonic() + 60
                while not stop.is_set() and time.monotonic() < deadline:
                    for c in conns:
                        count += 1
                        token = base64.b64encode(b"u0:guess%d" % count).decode()
                        try:
                            c.sendall(("GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: "
                                       "Basic %s\r\n\r\n" % token).encode())
                        except OSError:
                            pass
                    for c in conns:
                        try:
                            c.settimeout(0.05)
                            c.recv(65536)
                        except OSError:
                            pass
                for c in conns:
                    c.close()

            def silent():
                held = []
                deadline = time.monotonic() + 60
                while not stop.is_set() and time.monotonic() < deadline:
                    for index, s in enumerate(held):
                        try:
                            if s.recv(1) == b"":
                                raise OSError
                        except BlockingIOError:
                            continue
                        except OSError:
                            s.close()
                            held[index] = None
                    held = [s for s in held if s is not None]
                    while len(held) < 400:
                        try:
                            s = socket.create_connection(("127.0.0.1", e.listen_port),
                                                         timeout=1,
                                                         source_address=("127.0.0.2", 0))
                        except OSError:
                            break
                        s.setblocking(False)
                        held.append(s)
                    time.sleep(0.01)
                for s in held:
                    s.close()

            def scrapes(user, cpu):
                answered = 0
                for attempt in range(20):
                    name = user if user else users[attempt]
                    started = time.monotonic()
                    process = subprocess.run(
                        ["taskset", "-c", str(cpu), "curl", "-s", "-o", "/dev/null", "-w",
                         "%{http_code}", "--max-time", "2", "--cacert", certs.ca, "-u",
                         name + ":s3cret", https + "/metrics"],
                        capture_output=True, text=True, timeout=WAIT)
                    answered += process.stdout == "200" and time.monotonic() - started < 2.5
                    time.sleep(0.1)
                return answered

            cpu = sorted(os.sched_getaffinity(0))[-1]
            subprocess.run(["taskset", "-a", "-p", "-c", str(cpu), str(e.process.pid)],
                           check=True, capture_output=True, timeout=WAIT)
            for name, attack, user in (("wrong passwords, cold cache", guesses, None),
                                       ("silent connections", silent, "prometheus")):
                with self.subTest(name):
                    stop.clear()
                    attacker = threading.Thread(target=attack, daemon=True)
                    attacker.start()
                    time.sleep(1.0)
                    try:
                        self.assertGreaterEqual(scrapes(user, cpu), 19)
                    finally:
                        stop.set()
                        attacker.join(WAIT)
            # Prometheus never saw the exporter down.
            self.assertEqual(list(p.query("min_over_time(up[15s])").values()), [1.0])
            status, _, err = e.stop()
        self.assertEqual(status, 0, err)

    def test_concurrent_reload_requests_are_merged(self):
        """20 POST /-/reload at once of a file that takes a while to read: every one
        answered 200, the file reread a few times rather than 20, and scrapes answered
        meanwhile."""
        targets = write(os.path.join(self.folder, "targets.yml"),
                        "- targets: [%s]\n" % self.target() + ("#" * 99 + "\n") * 140000)
        with Exporter("--web.enable-lifecycle", "--targets-file", targets) as e:
            e.scrape()
            codes = []

            def post():
                request = urllib.request.Request(e.url + "/-/reload", method="POST")
                try:
                    with urllib.request.urlopen(request, timeout=WAIT) as r:
                        codes.append(r.status)
                except urllib.error.HTTPError as error:
                    codes.append(error.code)

            posters = [threading.Thread(target=post) for _ in range(20)]
            for poster in posters:
                poster.start()
            status, _, _ = fetch(e.url + "/metrics", timeout=2.0)
            self.assertEqual(status, 200)
            for poster in posters:
                poster.join(WAIT)
            self.assertEqual(codes, [200] * 20)
            status, _, err = e.stop()
        self.assertEqual(status, 0, err)
        self.assertLessEqual(err.count('msg="targets reloaded"'), 5, err)

    def test_held_half_requests_leave_scrapes_answered(self):
        """40 connections that send part of a request and hold it, reopened as they are
        dropped: every scrape is answered within 2 s."""
        with Exporter(self.target()) as e:
            e.scrape()
            port = e.listen_port
            held = []

            def hold():
                s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a")
                s.setblocking(False)
                return s

            def dropped(s):
                try:
                    return s.recv(1) == b""
                except BlockingIOError:
                    return False
                except OSError:
                    return True

            held = [hold() for _ in range(40)]
            try:
                end = time.monotonic() + 12  # past the server's request timeout
                scrapes = 0
                while time.monotonic() < end:
                    for index, s in enumerate(held):
                        if dropped(s):
                            s.close()
                            held[index] = hold()
                    status, _, body = fetch(e.url + "/metrics", timeout=2.0)
                    self.assertEqual(status, 200)
                    self.assertIn("ravelto_requests_sent_total", body)
                    scrapes += 1
                    time.sleep(0.3)
                self.assertGreater(scrapes, 10)
            finally:
                for s in held:
                    s.close()
            status, _, err = e.stop()
        self.assertEqual(status, 0, err)

    def test_several_listen_addresses(self):
        """Each --web.listen-address is served; ":PORT" takes IPv4 and IPv6 loopback."""
        v4, v6, both = (free_port(socket.SOCK_STREAM) for _ in range(3))
        process = subprocess.Popen(
            [exporter_tests.EXPORTER, "--web.listen-address", "127.0.0.1:%d" % v4,
             "--web.listen-address", "[::1]:%d" % v6, "--web.listen-address", ":%d" % both,
             self.target()], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            for host, port in (("127.0.0.1", v4), ("[::1]", v6), ("127.0.0.1", both),
                               ("[::1]", both)):
                with self.subTest("%s:%d" % (host, port)):
                    status, _, body = fetch_when_up("http://%s:%d/metrics" % (host, port), process)
                    self.assertEqual(status, 200)
                    self.assertIn("ravelto_build_info", body)
        finally:
            process.send_signal(signal.SIGTERM)
            process.communicate(timeout=WAIT)
        self.assertEqual(process.returncode, 0)

    def test_systemd_socket_activation(self):
        """--web.systemd-socket serves the socket systemd would pass, and needs one."""
        port = free_port(socket.SOCK_STREAM)
        process = subprocess.Popen(
            ["systemd-socket-activate", "-l", "127.0.0.1:%d" % port, exporter_tests.EXPORTER,
             "--web.systemd-socket", self.target()],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # The socket is there at once; the program starts at the first connection.
            status, _, body = fetch_when_up("http://127.0.0.1:%d/metrics" % port, process)
            self.assertEqual(status, 200)
            self.assertIn("ravelto_build_info", body)
        finally:
            process.send_signal(signal.SIGTERM)
            process.communicate(timeout=WAIT)
        alone = subprocess.run([exporter_tests.EXPORTER, "--web.systemd-socket", self.target()],
                               capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(alone.returncode, 2)
        self.assertEqual(len(alone.stderr.splitlines()), 1, alone.stderr)
        self.assertIn("systemd passed no socket", alone.stderr)

    def test_lifecycle_reload(self):
        """POST /-/reload rereads the targets file with --web.enable-lifecycle; GET is 405;
        without the flag it is 403 and nothing is reread."""
        other = Peer()
        targets = write(os.path.join(self.folder, "targets"), self.target() + "\n")
        try:
            for enabled in (False, True):
                with self.subTest(enabled=enabled):
                    write(targets, self.target() + "\n")
                    args = ["--web.enable-lifecycle"] if enabled else []
                    with Exporter(*args, "--targets-file", targets) as e:
                        e.scrape()
                        write(targets, self.target() + "\nq=127.0.0.1:%d\n" % other.port)
                        codes = {}
                        for method in ("GET", "POST"):
                            request = urllib.request.Request(e.url + "/-/reload", method=method)
                            try:
                                with urllib.request.urlopen(request, timeout=WAIT) as r:
                                    codes[method] = r.status
                            except urllib.error.HTTPError as error:
                                codes[method] = error.code
                        self.assertEqual(codes, {"GET": 405, "POST": 200 if enabled else 403})
                        found = samples(e.scrape())
                        reloaded = value(found, "ravelto_requests_sent_total", target="q")
                        self.assertEqual(reloaded is not None, enabled)
                        status, _, body = fetch(e.url + "/-/ready")
                        self.assertEqual((status, body), (200, "Ravelto exporter is Ready.\n"))
        finally:
            other.stop()


if __name__ == "__main__":
    import program_tests
    exporter_tests.EXPORTER = program_tests.program(sys.argv)
    program_tests.run(sys.argv)
