#!/usr/bin/python3
"""Reads the manifests in deploy/ for the deployment tests.

  manifests.py rules DIR   one line per granted (apiGroup, resource, verb) of the ClusterRole
                           bound to the DaemonSet's service account: "GROUP RESOURCE VERB",
                           with "core" for the empty group
  manifests.py args DIR    the agent container's arguments, one per line, with $(VAR)
                           references to the container's fieldRef variables replaced by
                           "node-e2e"
  manifests.py probes DIR  one line per probe of the agent container, "liveness ARGS..." and
                           "readiness ARGS...", with the arguments after the binary; checked
                           first: exec probes of the container's own binary asking /healthz
                           and /readyz on the container's health socket, whose folder is an
                           emptyDir volume of the pod while the root file system is read-only
  manifests.py rollout DIR  the DaemonSet's update: "maxSurge N", "maxUnavailable N" and
                           "grace SECONDS" lines; checked first: a rolling update, and no
                           port declared by any container (on the host network a declared
                           port is a host port, which keeps a surge pod off its node)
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


DEFAULT_HEALTH_SOCKET = "/run/quellbar/health.sock"


def flag_value(arguments, name):
    """The value of the last -name=VALUE (or --name=VALUE) in arguments, or None."""
    value = None
    for arg in arguments:
        for prefix in ("-%s=" % name, "--%s=" % name):
            if arg.startswith(prefix):
                value = arg[len(prefix):]
    return value


def probes(docs):
    ds, container = daemonset_container(docs)
    pod = ds["spec"]["template"]["spec"]
    command = container.get("command") or []
    if len(command) != 1:
        sys.exit("the agent container must name its binary in command")
    socket = flag_value(args(docs), "health-socket")
    if socket is None:
        socket = DEFAULT_HEALTH_SOCKET
    if not socket.startswith("/"):
        sys.exit("the agent container has no health socket")
    folder = socket.rsplit("/", 1)[0]
    mounts = {m["mountPath"].rstrip("/"): m["name"] for m in container.get("volumeMounts", [])}
    volumes = {v["name"]: v for v in pod.get("volumes", [])}
    volume = volumes.get(mounts.get(folder))
    if volume is None or "emptyDir" not in volume:
        sys.exit("the health socket's folder %s is not an emptyDir volume of the pod" % folder)
    if not container.get("securityContext", {}).get("readOnlyRootFilesystem"):
        sys.exit("the root file system is not read-only")
    out = []
    for kind, path in (("liveness", "/healthz"), ("readiness", "/readyz")):
        probe = container.get(kind + "Probe")
        if probe is None or "exec" not in probe:
            sys.exit("the %s probe is not an exec probe" % kind)
        probe_command = probe["exec"]["command"]
        if probe_command[0] != command[0]:
            sys.exit("the %s probe runs %s, not the agent's binary" % (kind, probe_command[0]))
        rest = probe_command[1:]
        if flag_value(rest, "probe") != path:
            sys.exit("the %s probe does not ask %s" % (kind, path))
        if flag_value(rest, "health-socket") != socket:
            sys.exit("the %s probe does not ask the agent's socket %s" % (kind, socket))
        out.append(" ".join([kind] + rest))
    return out


def rollout(docs):
    ds, _ = daemonset_container(docs)
    pod = ds["spec"]["template"]["spec"]
    strategy = ds["spec"].get("updateStrategy", {})
    if strategy.get("type", "RollingUpdate") != "RollingUpdate":
        sys.exit("the DaemonSet does not roll")
    for container in pod.get("containers", []) + pod.get("initContainers", []):
        if container.get("ports"):
            sys.exit("container %s declares ports: host ports keep a surge pod off its node"
                     % container["name"])
    rolling = strategy.get("rollingUpdate", {})
    return ["maxSurge %s" % rolling.get("maxSurge", 0),
            "maxUnavailable %s" % rolling.get("maxUnavailable", 1),
            "grace %s" % pod.get("terminationGracePeriodSeconds", 30)]


def main():
    modes = {"rules": rules, "args": args, "probes": probes, "rollout": rollout}
    if len(sys.argv) != 3 or sys.argv[1] not in modes:
        sys.exit(__doc__)
    docs = documents(sys.argv[2])
    print("\n".join(modes[sys.argv[1]](docs)))


if __name__ == "__main__":
    main()
