#!/usr/bin/python3
"""Reads the manifests in deploy/ for the deployment tests.

  manifests.py rules DIR   one line per granted (apiGroup, resource, verb) of the ClusterRole
                           bound to the DaemonSet's service account: "GROUP RESOURCE VERB",
                           with "core" for the empty group
  manifests.py args DIR    the agent container's arguments, one per line, with $(VAR)
                           references to the container's fieldRef variables replaced by
                           "node-e2e"
Exits 1 with a message on standard error when the manifests do not hang together.
"""
import pathlib
import sys

import yaml


def documents(directory):
    docs = []
    for path in sorted(pathlib.Path(directory).glob("*.yaml")):
        with open(path) as f:
            docs.extend(d for d in yaml.safe_load_all(f) if d)
    return docs


def one(docs, kind):
    found = [d for d in docs if d.get("kind") == kind]
    if len(found) != 1:
        sys.exit("expected one %s, found %d" % (kind, len(found)))
    return found[0]


def daemonset_container(docs):
    ds = one(docs, "DaemonSet")
    containers = ds["spec"]["template"]["spec"]["containers"]
    if len(containers) != 1:
        sys.exit("expected one container in the DaemonSet")
    return ds, containers[0]


def rules(docs):
    ds, _ = daemonset_container(docs)
    account = ds["spec"]["template"]["spec"]["serviceAccountName"]
    namespace = ds["metadata"]["namespace"]
    role = one(docs, "ClusterRole")
    binding = one(docs, "ClusterRoleBinding")
    if binding["roleRef"]["name"] != role["metadata"]["name"]:
        sys.exit("the ClusterRoleBinding names another role")
    subjects = [(s["kind"], s["name"], s.get("namespace")) for s in binding["subjects"]]
    if ("ServiceAccount", account, namespace) not in subjects:
        sys.exit("the ClusterRoleBinding does not bind the DaemonSet's service account")
    accounts = [d for d in docs if d.get("kind") == "ServiceAccount"]
    if not any(a["metadata"]["name"] == account and a["metadata"]["namespace"] == namespace
               for a in accounts):
        sys.exit("the DaemonSet's service account is not defined")
    out = set()
    for rule in role["rules"]:
        for group in rule["apiGroups"]:
            for resource in rule["resources"]:
                for verb in rule["verbs"]:
                    out.add("%s %s %s" % (group or "core", resource, verb))
    return sorted(out)


def args(docs):
    _, container = daemonset_container(docs)
    values = {e["name"]: "node-e2e" for e in container.get("env", []) if "valueFrom" in e}
    out = []
    for arg in container.get("args", []):
        for name, value in values.items():
            arg = arg.replace("$(%s)" % name, value)
        if "$(" in arg:
            sys.exit("unresolved variable in %r" % arg)
        out.append(arg)
    return out


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("rules", "args"):
        sys.exit(__doc__)
    docs = documents(sys.argv[2])
    print("\n".join(rules(docs) if sys.argv[1] == "rules" else args(docs)))


if __name__ == "__main__":
    main()
