#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Offline check of Kubernetes manifests: no cluster runs here, so each
document is read into the Kubernetes API's own models (Debian's
python3-kubernetes), which refuse a missing required field, and written back
out: a field the models do not know (a misspelling, a wrong level) is lost on
the way and reported. A strategic merge patch is checked as the object it
makes of the one it patches.

    kubernetes_check.py FILE... [KIND=PATCH_FILE...]

Prints one line a problem; exits 0 when there are none, 1 when there are, 77
when python3-kubernetes or python3-yaml is missing.
"""
import json
import sys

try:
    import yaml
    from kubernetes.client import ApiClient
except ImportError:
    sys.exit(77)

MODELS = {("v1", "Namespace"): "V1Namespace", ("v1", "Service"): "V1Service",
          ("apps/v1", "DaemonSet"): "V1DaemonSet"}


class Answer:
    """What ApiClient.deserialize reads: a response with a body."""

    def __init__(self, document):
        self.data = json.dumps(document)


def lost(before, after, where=""):
    """Paths of before that after does not have."""
    if isinstance(before, dict):
        if not isinstance(after, dict):
            return [where or "/"]
        found = []
        for key, value in before.items():
            if key not in after:
                found.append("%s/%s" % (where, key))
            else:
                found += lost(value, after[key], "%s/%s" % (where, key))
        return found
    if isinstance(before, list):
        if not isinstance(after, list) or len(after) != len(before):
            return [where]
        return [p for i, (b, a) in enumerate(zip(before, after))
                for p in lost(b, a, "%s[%d]" % (where, i))]
    return [] if before == after else ["%s (%r became %r)" % (where, before, after)]


def merged(base, patch):
    """A strategic merge patch as kubectl applies it to these manifests:
    mappings merged, containers merged by name, other lists replaced."""
    if isinstance(base, dict) and isinstance(patch, dict):
        out = dict(base)
        for key, value in patch.items():
            out[key] = merged(base[key], value) if key in base else value
        return out
    if isinstance(base, list) and isinstance(patch, list) and all(
            isinstance(i, dict) and "name" in i for i in base + patch):
        out = [dict(i) for i in base]
        for item in patch:
            same = [n for n, i in enumerate(out) if i["name"] == item["name"]]
            if same:
                out[same[0]] = merged(out[same[0]], item)
            else:
                out.append(item)
        return out
    return patch


def main(arguments):
    client = ApiClient()
    problems = []
    checked = []  # (where, document)
    for argument in arguments:
        patch, _, path = argument.rpartition("=")
        with open(path) as f:
            documents = [d for d in yaml.safe_load_all(f) if d is not None]
        if patch:
            # PATCH=FILE: FILE patches the last object of kind PATCH read before it.
            bases = [d for _, d in checked if d.get("kind") == patch]
            if not bases or len(documents) != 1:
                problems.append("%s: no %s before it to patch" % (path, patch))
                continue
            checked.append(("%s on %s" % (path, patch), merged(bases[-1], documents[0])))
            continue
        checked += [("%s, document %d" % (path, n), d) for n, d in enumerate(documents, 1)]
    for where, document in checked:
        model = MODELS.get((document.get("apiVersion"), document.get("kind")))
        if model is None:
            problems.append("%s: no model for %s %s" % (
                where, document.get("apiVersion"), document.get("kind")))
            continue
        try:
            read = client.deserialize(Answer(document), model)
        except (ValueError, TypeError) as error:
            problems.append("%s: %s" % (where, error))
            continue
        written = client.sanitize_for_serialization(read)
        for field in lost(document, written):
            problems.append("%s: %s is not a field of %s" % (where, field, model))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
