# SPDX-License-Identifier: MIT
"""A real Prometheus for the tests, scraping every second, with what each test
needs passed in: the job's targets and its own settings (scheme, TLS, basic
auth), rule files, a whole configuration instead (a shipped one), flags
(native histograms, agent mode), and where it runs (this host's loopback, or
a network namespace of the test's). Ended and its data removed at the end.
As a program (--help), the same for the suites written in bash: started in a
namespace of theirs with their configuration, queries that must each find a
series and the rules checked, then stopped."""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

WAIT = 5.0
AGENT = "--enable-feature=agent"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def configuration(targets, job="", rules=(), name="ravelto"):
    """One job scraping targets every second, job its further settings as YAML
    lines indented by four, rules a list of the rule files evaluated every second."""
    assert not isinstance(rules, str), "rules is a list of files"
    return ("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n" +
            ("rule_files: %s\n" % json.dumps(list(rules)) if rules else "") +
            "scrape_configs:\n  - job_name: %s\n%s    static_configs:\n"
            "      - targets: [%s]\n" % (name, job, ", ".join('"%s"' % t for t in targets)))


class Prometheus:
    """targets, job, rules and name make the configuration (see configuration());
    config replaces it. flags go on the command line; with AGENT among them it
    keeps an agent's write-ahead log instead of a database. It listens on
    127.0.0.1:port (a free port where none is given). With spaces (a
    namespaces.Spaces) and space it runs in that namespace, its log there
    under log_name, and the queries go there by curl."""

    def __init__(self, targets=(), job="", rules=(), name="ravelto", config=None, flags=(),
                 port=None, spaces=None, space=None, log_name="prometheus"):
        self.spaces, self.space = spaces, space
        self.port = port or free_port()
        if spaces is None:
            self.folder = tempfile.mkdtemp(prefix="ravelto-prometheus-")
        else:
            self.folder = os.path.join(spaces.work, log_name)
            os.makedirs(self.folder)
        path = os.path.join(self.folder, "prometheus.yml")
        with open(path, "w") as f:
            f.write(config if config is not None else configuration(targets, job, rules, name))
        storage = "--storage.agent.path=" if AGENT in flags else "--storage.tsdb.path="
        args = ["prometheus", *flags, "--config.file=" + path,
                storage + os.path.join(self.folder, "data"),
                "--web.listen-address=127.0.0.1:%d" % self.port]
        self.log = None
        if spaces is None:
            self.log = open(os.path.join(self.folder, "log"), "w")
            self.process = subprocess.Popen(args, stdout=self.log, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL)
        else:
            self.process = spaces.start(space, args, log_name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=WAIT)
        if self.log is not None:
            self.log.close()
            shutil.rmtree(self.folder, ignore_errors=True)

    def get(self, path, timeout=10):
        """The body at path (such as /metrics); OSError where none came."""
        url = "http://127.0.0.1:%d%s" % (self.port, path)
        if self.spaces is None:
            with urllib.request.urlopen(url, timeout=timeout) as response:
                return response.read().decode()
        done = self.spaces.run(self.space, "curl", "-sf", "--max-time", timeout, url, check=False,
                               timeout=timeout + WAIT)
        if done.returncode != 0:
            raise OSError("curl %s: exit %d" % (url, done.returncode))
        return done.stdout

    def api(self, path, **arguments):
        """The data of an API answer (path such as "query"); arguments that are
        lists are repeated."""
        answer = json.loads(self.get("/api/v1/%s?%s" % (
            path, urllib.parse.urlencode(arguments, doseq=True))))
        if answer["status"] != "success":
            raise AssertionError(answer)
        return answer["data"]

    def results(self, expression, at=None):
        """The raw results of an instant query, at a time of the test's where given."""
        return self.api("query", query=expression,
                        **({"time": "%.3f" % at} if at is not None else {}))["result"]

    def query(self, expression, at=None, by="target"):
        """The instant vector as {the label by: value}."""
        return {r["metric"].get(by, ""): float(r["value"][1])
                for r in self.results(expression, at) if "value" in r}

    def wait_for(self, expression, predicate, limit=30.0, query=None):
        """The first answer to expression (through query, by default query())
        of which predicate holds; fails after limit seconds or when Prometheus
        has ended."""
        query = query or self.query
        deadline = time.monotonic() + limit
        while True:
            try:
                result = query(expression)
            except OSError:
                result = None
            if result is not None and predicate(result):
                return result
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AssertionError("%s never held: %s" % (expression, result))
            time.sleep(0.5)


def rules(prometheus):
    """Each rule loaded, as (its group, its name, its health, its last error)."""
    return [(group["name"], rule["name"], rule["health"], rule.get("lastError", ""))
            for group in prometheus.api("rules")["groups"] for rule in group["rules"]]


def found(prometheus, query, limit):
    """The series the instant query finds, once it finds one."""
    result = prometheus.wait_for(query, bool, limit, prometheus.results)
    return " ".join("%s %s" % (r["metric"], r["value"][1]) for r in result)


def rules_ok(prometheus, limit):
    """The rules, once some are loaded and every one has been evaluated without an error."""
    result = prometheus.wait_for("rules loaded, each evaluated without an error",
                                 lambda loaded: loaded and all(r[2] == "ok" for r in loaded),
                                 limit, lambda _: rules(prometheus))
    return "%d groups, %d rules, each ok" % (len({r[0] for r in result}), len(result))


def main():
    parser = argparse.ArgumentParser(
        description="Runs Prometheus in a network namespace with a configuration, waits for each "
        "check in turn and prints what it found, then stops Prometheus. Exit status 1 when a "
        "check did not hold within its limit.")
    parser.add_argument("--config", required=True, help="the configuration file")
    parser.add_argument("--space", required=True, help="the network namespace (the caller's)")
    parser.add_argument("--work", required=True,
                        help="a folder for its log (NAME.log) and its data (NAME/, not there yet)")
    parser.add_argument("--name", default="prometheus", help="(default: %(default)s)")
    parser.add_argument("--limit", type=float, default=30.0,
                        help="seconds each check may take (default: %(default)s)")
    parser.add_argument("--found", action="append", default=[], metavar="QUERY",
                        help="an instant query that must find a series (repeatable)")
    parser.add_argument("--rules-ok", action="store_true",
                        help="rules loaded, and every one evaluated without an error")
    options = parser.parse_args()
    from namespaces import Spaces

    # Ended early (by a suite's clean-up), it still stops Prometheus.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))

    with open(options.config) as f:
        config = f.read()
    failed = 0
    # These Spaces end only what they started: the caller's namespace stays.
    with Spaces(options.name, work=options.work) as spaces, \
            Prometheus(config=config, spaces=spaces, space=options.space, log_name=options.name,
                       port=spaces.free_port(options.space, socket.SOCK_STREAM)) as prometheus:
        checks = [(query, lambda query=query: found(prometheus, query, options.limit))
                  for query in options.found]
        if options.rules_ok:
            checks.append(("its rules", lambda: rules_ok(prometheus, options.limit)))
        for name, check in checks:
            try:
                print("%s: %s" % (name, check()), flush=True)
            except AssertionError as error:
                print("FAILED: %s" % error, flush=True)
                failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    raise SystemExit(main())
