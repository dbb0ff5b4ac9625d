#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The fleet's shipped files, checked by the programs that read them: the site
agent's configuration by promtool in agent mode, the rules by promtool (unit
tests too) and by vmalert, Alertmanager's by amtool, the Kubernetes manifests
offline (no cluster runs here) in the Kubernetes API's own models, and their
arguments and the example members by ravelto-exporter itself.

    fleet_files_tests.py PATH_TO_RAVELTO_EXPORTER [unittest names...]

Each check skips (77) when its program is not installed.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import unittest

import exporter_tests
from exporter_tests import WAIT, free_port

HERE = os.path.dirname(os.path.abspath(__file__))
FLEET = os.path.join(HERE, "..", "..", "exporter", "fleet")
MESH = os.path.join(FLEET, "kubernetes", "ravelto-mesh.yaml")
IN_KERNEL = os.path.join(FLEET, "kubernetes", "ravelto-mesh-in-kernel.yaml")


def read(path):
    with open(path) as f:
        return f.read()


def run(*args, **options):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=60, **options)


class FleetFilesTests(unittest.TestCase):
    def need(self, program):
        if shutil.which(program) is None:
            self.skipTest("%s is not installed" % program)

    def test_site_agent_configuration_is_one_for_agent_mode(self):
        self.need("promtool")
        check = run("promtool", "check", "config", "--agent", os.path.join(FLEET, "agent.yml"))
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        # Rules and alerting have no place in an agent: promtool says so.
        self.assertNotIn("rule_files", read(os.path.join(FLEET, "agent.yml")))

    def test_fleet_rules_pass_promtool_and_its_unit_tests_and_vmalert(self):
        self.need("promtool")
        rules = os.path.join(FLEET, "ravelto-fleet-rules.yml")
        check = run("promtool", "check", "rules", rules)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        tests = run("promtool", "test", "rules", "fleet_rules_test.yml", cwd=HERE)
        self.assertEqual(tests.returncode, 0, tests.stdout + tests.stderr)
        self.need("vmalert")
        dry = run("vmalert", "-dryRun", "-rule=" + rules, "-rule.validateTemplates",
                  "-rule.validateExpressions")
        self.assertEqual(dry.returncode, 0, dry.stdout + dry.stderr)

    def test_alertmanager_configuration_groups_by_the_group_pair(self):
        self.need("amtool")
        path = os.path.join(FLEET, "alertmanager.yml")
        check = run("amtool", "check-config", path)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn("group_by: [alertname, source_group, target_group]", read(path))

    def test_kubernetes_manifests_read_into_the_api_models(self):
        """No cluster here: the manifests and the patched DaemonSet go through the
        Kubernetes API's models (Debian's python3-kubernetes) without a field lost."""
        if not os.path.exists("/usr/bin/python3"):
            self.skipTest("needs Debian's python3")
        check = run("/usr/bin/python3", os.path.join(HERE, "kubernetes_check.py"), MESH,
                    "DaemonSet=" + IN_KERNEL)
        if check.returncode == 77:
            self.skipTest("needs python3-kubernetes and python3-yaml")
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_kubernetes_arguments_name_the_services_records_and_ports(self):
        """The SRV name in --mesh.dns is the one the Service's UDP port gets, the
        DaemonSet's ports are the Service's, and the exporter takes the arguments
        of both manifests (it gets as far as asking a name server)."""
        text = read(MESH)
        service_port = re.search(r"- name: (\w+)\n\s+protocol: UDP\n\s+port: (\d+)", text)
        self.assertIsNotNone(service_port)
        name, port = service_port.groups()
        service = re.search(r"kind: Service\nmetadata:\n  name: ([\w-]+)\n  namespace: ([\w-]+)",
                            text).groups()
        srv = "_%s._udp.%s.%s.svc.cluster.local" % (name, service[0], service[1])
        self.assertIn("srv+" + srv, text)
        self.assertIn("--receive-port=%s" % port, text)
        self.assertIn("containerPort: %s\n              hostPort: %s\n              protocol: UDP"
                      % (port, port), text)
        self.assertIn("hostNetwork: true", text)
        self.assertIn("dnsPolicy: ClusterFirstWithHostNet", text)
        patch = read(IN_KERNEL)
        self.assertIn("add: [BPF, NET_ADMIN]", patch)
        for manifest in (text, patch):
            args = re.findall(r"^            - (--\S+)$", manifest, re.M)
            self.assertIn("--mesh.group-label=group", args)
            # A closed loopback port: the look-up fails at once, after the
            # command line was taken.
            closed = "127.0.0.1:%d" % free_port(socket.SOCK_DGRAM)
            process = run(exporter_tests.EXPORTER, *args, "--mesh.dns.server", closed,
                          "--mesh.plan")
            self.assertEqual(process.returncode, 2)
            self.assertIn("DNS members: " + srv, process.stderr)

    def test_example_members_give_a_plan(self):
        process = run(exporter_tests.EXPORTER, "--targets-file",
                      os.path.join(FLEET, "members.yml"), "--mesh.group-label", "rack",
                      "--mesh.plan")
        self.assertEqual(process.returncode, 0, process.stderr)
        self.assertIn("members: 4 in 2 groups of 2 to 2", process.stdout)


if __name__ == "__main__":
    exporter_tests.EXPORTER = exporter_tests.program_tests.program(sys.argv)
    exporter_tests.program_tests.run(sys.argv)
