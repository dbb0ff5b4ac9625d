#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""ravelto-exporter's web side as a process: TLS and passwords with curl and a
real Prometheus, several listen addresses, socket activation, the lifecycle
paths, and clients that hold connections half-sent.

    web_tests.py PATH_TO_RAVELTO_EXPORTER [unittest names...]

Everything stays on loopback; certificates are made here with the openssl
command. Every process is killed and reaped, every loop has a deadline.
"""
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import warnings

import exporter_tests
from exporter_tests import Exporter, Peer, Prometheus, WAIT, fetch, free_port, samples, value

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
                TlsPrometheus(["127.0.0.1:%d" % e.listen_port], job) as p:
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
                TlsPrometheus(["127.0.0.1:%d" % e.listen_port], job) as p:
            up = p.wait_for("up", lambda r: list(r.values()) == [0.0])
            self.assertEqual(list(up.values()), [0.0])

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


class TlsPrometheus(Prometheus):
    """A real Prometheus whose one job scrapes with the settings given."""

    def __init__(self, targets, job):
        self.folder = tempfile.mkdtemp(prefix="ravelto-prometheus-")
        self.port = free_port(socket.SOCK_STREAM)
        config = os.path.join(self.folder, "prometheus.yml")
        write(config, "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                      "scrape_configs:\n  - job_name: ravelto\n%s    static_configs:\n"
                      "      - targets: [%s]\n" % (job, ", ".join('"%s"' % t for t in targets)))
        self.log = open(os.path.join(self.folder, "log"), "w")
        self.process = subprocess.Popen(
            ["prometheus", "--config.file=" + config,
             "--storage.tsdb.path=" + os.path.join(self.folder, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port],
            stdout=self.log, stderr=subprocess.STDOUT)


if __name__ == "__main__":
    import program_tests
    exporter_tests.EXPORTER = program_tests.program(sys.argv)
    program_tests.run(sys.argv)
