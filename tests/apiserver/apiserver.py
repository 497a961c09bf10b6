#!/usr/bin/python3
"""A Corvane API server for tests and the demo.

Speaks the cluster API as quellbar meets it: HTTPS with a CA it generates, bearer-token
check, paged lists, chunked watch streams with bookmarks, 410 once a resource version has
left its bounded history, server-side defaults, the seven kinds and the events POST. A plain
HTTP control port lets tests change objects while an agent runs and inject faults. See
README.md beside this file for the command line and the control API.
"""

import argparse
import base64
import bisect
import collections
import gzip
import ipaddress
import json
import os
import random
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Kind:
    def __init__(self, resource, kind, api_version, path, namespaced):
        self.resource = resource
        self.kind = kind
        self.api_version = api_version
        self.path = path
        self.namespaced = namespaced
        # Watch events carry kind and apiVersion; list items do not.
        self.event_prefix = ('{"kind":%s,"apiVersion":%s,' % (
            json.dumps(kind), json.dumps(api_version))).encode()


KINDS = {k.resource: k for k in [
    Kind("pods", "Pod", "v1", "/api/v1/pods", True),
    Kind("namespaces", "Namespace", "v1", "/api/v1/namespaces", False),
    Kind("nodes", "Node", "v1", "/api/v1/nodes", False),
    Kind("networkpolicies", "NetworkPolicy", "networking.corvane.io/v1",
         "/apis/networking.corvane.io/v1/networkpolicies", True),
    Kind("adminnetworkpolicies", "AdminNetworkPolicy", "policy.networking.corvane.io/v1alpha1",
         "/apis/policy.networking.corvane.io/v1alpha1/adminnetworkpolicies", False),
    Kind("baselineadminnetworkpolicies", "BaselineAdminNetworkPolicy",
         "policy.networking.corvane.io/v1alpha1",
         "/apis/policy.networking.corvane.io/v1alpha1/baselineadminnetworkpolicies", False),
    Kind("clusternetworkpolicies", "ClusterNetworkPolicy", "policy.networking.corvane.io/v1alpha2",
         "/apis/policy.networking.corvane.io/v1alpha2/clusternetworkpolicies", False),
]}
KIND_BY_PATH = {k.path: k for k in KINDS.values()}
# Tests may name a kind by resource ("pods") or by kind ("Pod").
KIND_ALIASES = dict(KINDS)
KIND_ALIASES.update({k.kind: k for k in KINDS.values()})
KIND_ALIASES.update({k.kind.lower(): k for k in KINDS.values()})

JSON_TYPE = "application/json"
PROTOBUF_TYPE = "application/vnd.corvane.protobuf"


def dumps(obj):
    return json.dumps(obj, separators=(",", ":")).encode()


def status_body(code, reason, message):
    return dumps({"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                  "message": message, "reason": reason, "code": code})


def object_key(kind, obj):
    meta = obj.get("metadata") or {}
    if kind.namespaced:
        return "%s/%s" % (meta.get("namespace", ""), meta.get("name", ""))
    return meta.get("name", "")


def apply_defaults(kind, obj):
    """The cluster's defaults: policyTypes of a NetworkPolicy, protocol TCP on ports."""
    def default_ports(ports):
        for p in ports or []:
            if isinstance(p, dict) and "protocol" not in p:
                p["protocol"] = "TCP"

    spec = obj.get("spec")
    if not isinstance(spec, dict):
        return
    if kind.kind == "NetworkPolicy":
        if "policyTypes" not in spec:
            spec["policyTypes"] = ["Ingress"] + (["Egress"] if "egress" in spec else [])
        for direction in ("ingress", "egress"):
            for rule in spec.get(direction) or []:
                if isinstance(rule, dict):
                    default_ports(rule.get("ports"))
    elif kind.kind == "Pod":
        for field in ("containers", "initContainers"):
            for c in spec.get(field) or []:
                if isinstance(c, dict):
                    default_ports(c.get("ports"))


class Event:
    __slots__ = ("rv", "kind", "line")

    def __init__(self, rv, kind, line):
        self.rv = rv
        self.kind = kind
        self.line = line


class Prerendered:
    __slots__ = ("limit", "snap_id", "pages")

    def __init__(self, limit, snap_id, pages):
        self.limit = limit
        self.snap_id = snap_id
        self.pages = pages   # [(body, gzipped body or None)], in order


class State:
    """Everything the server knows. One lock; watchers wait on its condition."""

    def __init__(self, token, history_limit, bookmark_interval):
        self.cond = threading.Condition()
        self.token = token
        self.rv = 1000
        self.objects = {name: {} for name in KINDS}   # resource -> key -> (rv, bytes)
        # Every change in order; history[i] has absolute index hist_base + i.
        self.history = []
        self.history_rvs = []
        self.hist_base = 0
        self.history_limit = history_limit
        self.compacted_rv = self.rv   # a watch from an older version gets 410
        self.expire_as_status = False
        self.bookmark_interval = bookmark_interval
        self.bookmark_gen = 0
        self.drop_gen = 0
        self.watchers = collections.Counter()
        self.snapshots = collections.OrderedDict()
        self.next_snapshot = 1
        # resource -> Prerendered: list pages rendered in advance, served as they are until
        # an object of the kind changes.
        self.prerendered = {}
        self.error_code = 0
        self.error_count = 0          # answers left; -1 means until error_until
        self.error_until = 0.0
        self.stall_until = 0.0
        self.protobuf = False
        self.events = []
        self.requests = collections.deque(maxlen=20000)

    # -- objects -------------------------------------------------------------------------
    def _append(self, kind, etype, data):
        line = b'{"type":"%s","object":%s%s}\n' % (etype.encode(), kind.event_prefix, data[1:])
        self._append_line(kind, line)

    def _append_line(self, kind, line):
        self.prerendered.pop(kind.resource, None)
        self.history.append(Event(self.rv, kind.resource, line))
        self.history_rvs.append(self.rv)
        excess = len(self.history) - self.history_limit
        if excess > max(64, self.history_limit // 4):
            self.compacted_rv = max(self.compacted_rv, self.history[excess - 1].rv)
            del self.history[:excess]
            del self.history_rvs[:excess]
            self.hist_base += excess
        self.cond.notify_all()

    def put(self, kind, obj, mode):
        """mode: create, update or apply (either). Returns (http status, body)."""
        if not isinstance(obj, dict) or not isinstance(obj.get("metadata"), dict) or \
                not obj["metadata"].get("name"):
            return 400, status_body(400, "BadRequest", "object needs metadata.name")
        meta = obj["metadata"]
        if kind.namespaced:
            meta.setdefault("namespace", "default")
        else:
            meta.pop("namespace", None)
        obj.pop("kind", None)
        obj.pop("apiVersion", None)
        apply_defaults(kind, obj)
        key = object_key(kind, obj)
        with self.cond:
            store = self.objects[kind.resource]
            old = store.get(key)
            if mode == "create" and old is not None:
                return 409, status_body(409, "AlreadyExists", "%s %s exists" % (kind.kind, key))
            if mode == "update" and old is None:
                return 404, status_body(404, "NotFound", "%s %s not found" % (kind.kind, key))
            self.rv += 1
            meta["resourceVersion"] = str(self.rv)
            if old is None:
                meta.setdefault("uid", str(uuid.uuid4()))
                meta.setdefault("creationTimestamp",
                                time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()))
            else:
                old_meta = json.loads(old[1]).get("metadata", {})
                meta.setdefault("uid", old_meta.get("uid", str(uuid.uuid4())))
                if "creationTimestamp" in old_meta:
                    meta.setdefault("creationTimestamp", old_meta["creationTimestamp"])
            data = dumps(obj)
            store[key] = (self.rv, data)
            self._append(kind, "ADDED" if old is None else "MODIFIED", data)
            return (201 if old is None else 200), data

    def delete(self, kind, key):
        with self.cond:
            store = self.objects[kind.resource]
            old = store.pop(key, None)
            if old is None:
                return 404, status_body(404, "NotFound", "%s %s not found" % (kind.kind, key))
            self.rv += 1
            obj = json.loads(old[1])
            obj["metadata"]["resourceVersion"] = str(self.rv)
            data = dumps(obj)
            self._append(kind, "DELETED", data)
            return 200, data

    def inject(self, kind, line):
        """A raw line for the watchers of `kind`, under a version of its own."""
        if not line.endswith(b"\n"):
            line += b"\n"
        with self.cond:
            self.rv += 1
            self._append_line(kind, line)
            return self.rv

    # -- lists -------------------------------------------------------------------------
    def list_page(self, kind, limit, token):
        """Returns (status, body). Pages come from one snapshot, like a consistent read."""
        with self.cond:
            if token:
                try:
                    snap_id, offset = base64.urlsafe_b64decode(token.encode()).decode().split(":")
                    snap = self.snapshots.get(int(snap_id))
                    offset = int(offset)
                except (ValueError, UnicodeDecodeError):
                    return 400, status_body(400, "BadRequest", "malformed continue token")
                if snap is None or snap[0] != kind.resource:
                    return 410, status_body(
                        410, "Expired",
                        "The provided continue parameter is too old to display a consistent "
                        "list result. You can start a new list without the continue parameter.")
                _, rv, items = snap
            else:
                store = self.objects[kind.resource]
                items = [store[k][1] for k in sorted(store)]
                rv = self.rv
                offset = 0
                snap_id = None
            end = len(items) if limit <= 0 else min(len(items), offset + limit)
            cont = ""
            if end < len(items):
                if snap_id is None:
                    snap_id = self.next_snapshot
                    self.next_snapshot += 1
                    self.snapshots[snap_id] = (kind.resource, rv, items)
                    while len(self.snapshots) > 8:
                        self.snapshots.popitem(last=False)
                cont = base64.urlsafe_b64encode(("%d:%d" % (int(snap_id), end)).encode()).decode()
            elif snap_id is not None:
                self.snapshots.pop(int(snap_id), None)
        head = dumps({"kind": kind.kind + "List", "apiVersion": kind.api_version,
                      "metadata": {"resourceVersion": str(rv), "continue": cont}})
        body = head[:-1] + b',"items":[' + b",".join(items[offset:end]) + b"]}"
        return 200, body

    def prerender(self, limit, compress):
        """Renders every list page of every kind for `limit` now (and gzips them when asked),
        so that a list with that limit costs no work but sending bytes held in memory."""
        with self.cond:
            for kind in KINDS.values():
                store = self.objects[kind.resource]
                items = [store[k][1] for k in sorted(store)]
                snap_id = self.next_snapshot
                self.next_snapshot += 1
                pages = []
                offset = 0
                while True:
                    end = len(items) if limit <= 0 else min(len(items), offset + limit)
                    cont = ""
                    if end < len(items):
                        cont = base64.urlsafe_b64encode(
                            ("%d:%d" % (snap_id, end)).encode()).decode()
                    head = dumps({"kind": kind.kind + "List", "apiVersion": kind.api_version,
                                  "metadata": {"resourceVersion": str(self.rv),
                                               "continue": cont}})
                    body = head[:-1] + b',"items":[' + b",".join(items[offset:end]) + b"]}"
                    pages.append((body, gzip.compress(body) if compress else None))
                    if end >= len(items):
                        break
                    offset = end
                self.prerendered[kind.resource] = Prerendered(limit, snap_id, pages)
            return sum(len(p.pages) for p in self.prerendered.values())

    def prerendered_page(self, kind, limit, token):
        """The rendered (body, gzipped body or None) for this request, or None."""
        with self.cond:
            p = self.prerendered.get(kind.resource)
            if p is None or p.limit != limit:
                return None
            if not token:
                return p.pages[0]
            try:
                snap_id, offset = base64.urlsafe_b64decode(token.encode()).decode().split(":")
                snap_id, offset = int(snap_id), int(offset)
            except ValueError:
                return None
            if snap_id != p.snap_id or limit <= 0 or offset % limit or \
                    offset // limit >= len(p.pages):
                return None
            return p.pages[offset // limit]

    # -- faults ------------------------------------------------------------------------
    def injected_error(self):
        """The fault answer for this request, or 0."""
        with self.cond:
            if not self.error_code:
                return 0
            if self.error_count > 0:
                self.error_count -= 1
                code = self.error_code
                if self.error_count == 0:
                    self.error_code = 0
                return code
            if self.error_count < 0 and time.monotonic() < self.error_until:
                return self.error_code
            self.error_code = 0
            return 0

    def wait_while_stalled(self):
        with self.cond:
            while True:
                left = self.stall_until - time.monotonic()
                if left <= 0:
                    return
                self.cond.wait(left)

    def expire_history(self, as_status):
        with self.cond:
            self.compacted_rv = self.rv
            self.hist_base += len(self.history)
            self.history.clear()
            self.history_rvs.clear()
            self.snapshots.clear()
            self.prerendered.clear()
            self.expire_as_status = as_status
            self.cond.notify_all()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "corvane-test-apiserver"
    # Each answer leaves in more than one write (status line and headers, then the body):
    # with Nagle's algorithm the tail of a large body waits for the client's delayed
    # acknowledgement, about 40 ms a page. Real API servers send with TCP_NODELAY.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("apiserver: %s\n" % (fmt % args))

    def setup(self):
        # The TLS handshake happens here, on the connection's own thread, so that a client
        # that never finishes it (or refuses our certificate) holds up nobody else.
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            self.request.do_handshake()
            self.request.settimeout(120)
        super().setup()

    @property
    def state(self):
        return self.server.state

    def send_body(self, code, body, content_type=JSON_TYPE, headers=None):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""


class ApiHandler(Handler):
    """The TLS side: the cluster API."""

    def do_GET(self):
        self.serve("GET")

    def do_POST(self):
        self.serve("POST")

    def do_PUT(self):
        self.serve("PUT")

    def do_DELETE(self):
        self.serve("DELETE")

    def serve(self, method):
        s = self.state
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        body = self.read_body() if method in ("POST", "PUT") else b""
        record = {"method": method, "path": url.path, "query": url.query,
                  "accept": self.headers.get("Accept", ""),
                  "userAgent": self.headers.get("User-Agent", ""),
                  "contentType": self.headers.get("Content-Type", ""),
                  "authorized": False, "status": 0}
        with s.cond:
            s.requests.append(record)
        s.wait_while_stalled()
        code = s.injected_error()
        if code:
            record["status"] = code
            headers = {"Retry-After": "1"} if code == 429 else None
            reason = {401: "Unauthorized", 429: "TooManyRequests"}.get(code, "InternalError")
            return self.send_body(code, status_body(code, reason, "injected fault"),
                                  headers=headers)
        with s.cond:
            token = s.token
        if self.headers.get("Authorization", "") != "Bearer " + token:
            record["status"] = 401
            return self.send_body(401, status_body(401, "Unauthorized", "Unauthorized"))
        record["authorized"] = True

        parts = url.path.rstrip("/").split("/")
        # POST /api/v1/namespaces/NS/events
        if method == "POST" and len(parts) == 6 and parts[1:4] == ["api", "v1", "namespaces"] \
                and parts[5] == "events":
            return self.post_event(record, parts[4], body)
        kind = KIND_BY_PATH.get(url.path.rstrip("/"))
        if kind is None or method != "GET":
            record["status"] = 404
            return self.send_body(404, status_body(404, "NotFound", "the server could not find "
                                                   "the requested resource"))
        accept = self.headers.get("Accept", "")
        if s.protobuf and accept.split(",")[0].strip() != JSON_TYPE:
            record["status"] = 200
            return self.send_body(200, b"\x6b\x38\x73\x00\x0a\x02\x76\x31", PROTOBUF_TYPE)
        if query.get("watch", ["false"])[0] in ("true", "1"):
            return self.serve_watch(record, kind, query)
        try:
            limit = int(query.get("limit", ["0"])[0])
        except ValueError:
            limit = -1
        if limit < 0:
            record["status"] = 400
            return self.send_body(400, status_body(400, "BadRequest", "invalid limit"))
        page = s.prerendered_page(kind, limit, query.get("continue", [""])[0])
        if page is not None:
            record["status"] = 200
            body, gzipped = page
            if gzipped is not None and "gzip" in self.headers.get("Accept-Encoding", ""):
                return self.send_body(200, gzipped, headers={"Content-Encoding": "gzip"})
            return self.send_body(200, body)
        code, out = s.list_page(kind, limit, query.get("continue", [""])[0])
        record["status"] = code
        self.send_body(code, out)

    def post_event(self, record, namespace, body):
        s = self.state
        try:
            event = json.loads(body)
            if not isinstance(event, dict):
                raise ValueError("not an object")
        except ValueError as e:
            record["status"] = 400
            return self.send_body(400, status_body(400, "BadRequest", "invalid event: %s" % e))
        with s.cond:
            s.rv += 1
            event.setdefault("metadata", {})["resourceVersion"] = str(s.rv)
            s.events.append({"namespace": namespace,
                             "contentType": self.headers.get("Content-Type", ""),
                             "event": event})
        record["status"] = 201
        self.send_body(201, dumps(event))

    def write_chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def serve_watch(self, record, kind, query):
        s = self.state
        try:
            rv = int(query.get("resourceVersion", ["0"])[0] or "0")
            timeout = int(query.get("timeoutSeconds", ["1800"])[0])
        except ValueError:
            record["status"] = 400
            return self.send_body(400, status_body(400, "BadRequest", "invalid watch parameter"))
        bookmarks = query.get("allowWatchBookmarks", ["false"])[0] == "true"
        deadline = time.monotonic() + timeout
        expired = None
        with s.cond:
            if rv == 0:
                rv = s.rv
            if rv < s.compacted_rv:
                expired = status_body(410, "Expired", "too old resource version: %d (%d)" %
                                      (rv, s.compacted_rv))
                if s.expire_as_status:
                    record["status"] = 410
                    return self.send_body(410, expired)
            index = s.hist_base + bisect.bisect_right(s.history_rvs, rv)
            drop_gen = s.drop_gen
            bookmark_gen = s.bookmark_gen
            s.watchers[kind.resource] += 1
            s.cond.notify_all()
        record["status"] = 200
        try:
            self.send_response(200)
            self.send_header("Content-Type", JSON_TYPE)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.flush()
            if expired is not None:
                self.write_chunk(b'{"type":"ERROR","object":%s}\n' % expired)
                self.write_chunk(b"")
                return
            next_bookmark = time.monotonic() + s.bookmark_interval
            while True:
                out = []
                end_stream = False
                with s.cond:
                    while True:
                        now = time.monotonic()
                        if s.drop_gen != drop_gen:
                            # Gone without the closing chunk, like a broken connection.
                            self.close_connection = True
                            self.request.shutdown(socket.SHUT_RDWR)
                            return
                        if s.stall_until > now:
                            s.cond.wait(s.stall_until - now)
                            continue
                        if index < s.hist_base:
                            out.append(b'{"type":"ERROR","object":%s}\n' % status_body(
                                410, "Expired", "too old resource version: %d (%d)" %
                                (rv, s.compacted_rv)))
                            end_stream = True
                            break
                        for e in s.history[index - s.hist_base:]:
                            if e.kind == kind.resource:
                                out.append(e.line)
                            rv = e.rv
                        index = s.hist_base + len(s.history)
                        if now >= deadline:
                            end_stream = True
                            break
                        if bookmarks and (now >= next_bookmark or s.bookmark_gen != bookmark_gen):
                            bookmark_gen = s.bookmark_gen
                            next_bookmark = now + s.bookmark_interval
                            out.append(b'{"type":"BOOKMARK","object":%s"metadata":'
                                       b'{"resourceVersion":"%d"}}}\n' % (kind.event_prefix, s.rv))
                        if out:
                            break
                        wait = deadline - now
                        if bookmarks:
                            wait = min(wait, next_bookmark - now)
                        s.cond.wait(max(wait, 0.001))
                if out:
                    self.write_chunk(b"".join(out))
                if end_stream:
                    self.write_chunk(b"")
                    return
        except (OSError, ssl.SSLError):
            self.close_connection = True
        finally:
            with s.cond:
                s.watchers[kind.resource] -= 1
                s.cond.notify_all()


class ControlHandler(Handler):
    """The plain HTTP side on localhost: what tests do to the cluster."""

    def reply(self, code, obj):
        self.send_body(code, obj if isinstance(obj, bytes) else dumps(obj))

    def json_body(self):
        data = self.read_body()
        return json.loads(data) if data else {}

    def do_GET(self):
        s = self.state
        parts = self.path.strip("/").split("/")
        with s.cond:
            if parts == ["control", "state"]:
                return self.reply(200, {"resourceVersion": s.rv, "compacted": s.compacted_rv,
                                        "watchers": dict(s.watchers), "token": s.token})
            if parts == ["control", "events"]:
                return self.reply(200, s.events)
            if parts == ["control", "requests"]:
                return self.reply(200, list(s.requests))
            if len(parts) == 3 and parts[:2] == ["control", "watchers"] and parts[2] in KIND_ALIASES:
                return self.reply(200, {"watchers": s.watchers[KIND_ALIASES[parts[2]].resource]})
            if len(parts) == 3 and parts[:2] == ["control", "objects"] and parts[2] in KIND_ALIASES:
                store = s.objects[KIND_ALIASES[parts[2]].resource]
                return self.reply(200, b"[" + b",".join(store[k][1] for k in sorted(store)) + b"]")
        self.reply(404, {"error": "unknown path"})

    def do_POST(self):
        self.change("POST")

    def do_PUT(self):
        self.change("PUT")

    def do_DELETE(self):
        self.change("DELETE")

    def change(self, method):
        s = self.state
        parts = self.path.strip("/").split("/")
        try:
            if len(parts) >= 3 and parts[:2] == ["control", "objects"]:
                kind = KIND_ALIASES.get(parts[2])
                if kind is None:
                    return self.reply(404, {"error": "unknown kind %s" % parts[2]})
                if method == "DELETE":
                    return self.reply(*s.delete(kind, "/".join(parts[3:])))
                mode = {"POST": "create", "PUT": "update"}[method]
                if len(parts) == 4 and parts[3] == "apply":
                    mode = "apply"
                return self.reply(*s.put(kind, self.json_body(), mode))
            body = self.json_body() if method == "POST" else {}
            action = "/".join(parts[1:])
            if action == "inject":
                kind = KIND_ALIASES[body["kind"]]
                return self.reply(200, {"resourceVersion": s.inject(kind, body["line"].encode())})
            if action == "generate":
                return self.reply(200, generate(s, body))
            if action == "prerender":
                pages = s.prerender(int(body.get("limit", 500)), bool(body.get("gzip", False)))
                return self.reply(200, {"pages": pages, "resourceVersion": s.rv})
            with s.cond:
                if action == "token":
                    s.token = body["token"]
                elif action == "bookmark":
                    s.bookmark_gen += 1
                elif action == "faults/drop-watches":
                    s.drop_gen += 1
                elif action == "faults/errors":
                    s.error_code = int(body["code"])
                    if "count" in body:
                        s.error_count = int(body["count"])
                    else:
                        s.error_count = -1
                        s.error_until = time.monotonic() + float(body.get("seconds", 3600))
                elif action == "faults/stall":
                    s.stall_until = time.monotonic() + float(body.get("seconds", 3600))
                elif action == "faults/protobuf":
                    s.protobuf = bool(body.get("enabled", True))
                elif action == "faults/clear":
                    s.error_code = 0
                    s.stall_until = 0.0
                    s.protobuf = False
                    s.expire_as_status = False
                elif action == "requests/clear":
                    s.requests.clear()
                elif action == "faults/expire-history":
                    pass
                else:
                    return self.reply(404, {"error": "unknown action %s" % action})
                s.cond.notify_all()
            if action == "faults/expire-history":
                s.expire_history(bool(body.get("status", False)))
            return self.reply(200, {"resourceVersion": s.rv})
        except (KeyError, ValueError, TypeError) as e:
            return self.reply(400, {"error": "bad request: %r" % (e,)})


def generate(s, body):
    """Creates `count` realistic pods: labels, owner, managed fields, two containers, status."""
    count = int(body.get("count", 0))
    namespaces = max(1, int(body.get("namespaces", 50)))
    nodes = max(1, int(body.get("nodes", 100)))
    prefix = body.get("prefix", "pod")
    first = int(body.get("first", 0))
    node_name = body.get("node", "")
    kind = KINDS["pods"]
    rnd = random.Random(body.get("seed", 1))
    for i in range(first, first + count):
        ns = "ns-%d" % (i % namespaces)
        app = "app-%d" % (i % 997)
        hash_ = "%08x" % rnd.getrandbits(32)
        ip4 = "10.%d.%d.%d" % ((i >> 16) & 255, (i >> 8) & 255, i & 255)
        ip6 = "fd00:10::%x:%x" % (i >> 16, i & 0xffff)
        node = node_name or "node-%d" % (i % nodes)
        ts = "2025-01-01T00:00:00Z"
        pod = {
            "metadata": {
                "name": "%s-%06d-%s" % (prefix, i, hash_[:5]), "namespace": ns,
                "generateName": "%s-%s-" % (app, hash_),
                "labels": {"app": app, "pod-template-hash": hash_, "tier": "backend",
                           "team": "team-%d" % (i % 13), "version": "v%d" % (i % 4)},
                "annotations": {"corvane.io/created-by": "deployment-controller",
                                "prometheus.io/scrape": "true", "prometheus.io/port": "9090"},
                "ownerReferences": [{"apiVersion": "apps/v1", "kind": "ReplicaSet",
                                     "name": "%s-%s" % (app, hash_), "uid": str(uuid.UUID(int=rnd.getrandbits(128))),
                                     "controller": True, "blockOwnerDeletion": True}],
                "managedFields": [{"manager": "kube-controller-manager", "operation": "Update",
                                   "apiVersion": "v1", "time": ts, "fieldsType": "FieldsV1",
                                   "fieldsV1": {"f:metadata": {"f:generateName": {}, "f:labels": {
                                       ".": {}, "f:app": {}, "f:pod-template-hash": {}},
                                       "f:ownerReferences": {".": {}}},
                                       "f:spec": {"f:containers": {}, "f:dnsPolicy": {},
                                                  "f:restartPolicy": {}}}},
                                  {"manager": "kubelet", "operation": "Update", "apiVersion": "v1",
                                   "time": ts, "fieldsType": "FieldsV1", "subresource": "status",
                                   "fieldsV1": {"f:status": {"f:conditions": {}, "f:podIP": {},
                                                             "f:podIPs": {}, "f:phase": {}}}}],
            },
            "spec": {
                "nodeName": node, "serviceAccountName": "default", "restartPolicy": "Always",
                "dnsPolicy": "ClusterFirst", "terminationGracePeriodSeconds": 30,
                "containers": [
                    {"name": "server", "image": "registry.example/%s:1.%d" % (app, i % 7),
                     "ports": [{"name": "http", "containerPort": 8080},
                               {"name": "metrics", "containerPort": 9090, "protocol": "TCP"}],
                     "env": [{"name": "POD_NAME", "value": "x"}, {"name": "LOG_LEVEL", "value": "info"}],
                     "resources": {"requests": {"cpu": "100m", "memory": "128Mi"},
                                   "limits": {"memory": "256Mi"}},
                     "volumeMounts": [{"name": "token", "mountPath": "/var/run/secrets/corvane.io/serviceaccount",
                                       "readOnly": True}]},
                    {"name": "sidecar", "image": "registry.example/proxy:2.1",
                     "ports": [{"name": "dns", "containerPort": 53, "protocol": "UDP"}]}],
                "volumes": [{"name": "token", "projected": {"sources": [{"serviceAccountToken": {
                    "path": "token", "expirationSeconds": 3607}}]}}],
            },
            "status": {
                "phase": "Running", "hostIP": "192.168.%d.%d" % ((i % nodes) >> 8, (i % nodes) & 255),
                "podIP": ip4, "podIPs": [{"ip": ip4}, {"ip": ip6}], "startTime": ts, "qosClass": "Burstable",
                "conditions": [{"type": t, "status": "True", "lastTransitionTime": ts}
                               for t in ("Initialized", "Ready", "ContainersReady", "PodScheduled")],
                "containerStatuses": [{"name": n, "ready": True, "restartCount": 0,
                                       "image": "registry.example/%s" % n, "started": True,
                                       "containerID": "containerd://%032x" % rnd.getrandbits(128),
                                       "state": {"running": {"startedAt": ts}}}
                                      for n in ("server", "sidecar")],
            },
        }
        code, data = s.put(kind, pod, "apply")
        if code >= 300:
            return {"error": data.decode(), "created": i - first}
    with s.cond:
        return {"created": count, "resourceVersion": s.rv}


def generate_certs(directory, extra_hosts):
    """A CA, a server certificate signed by it and an unrelated CA, with the openssl CLI."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, cwd=directory,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    sans = ["IP:127.0.0.1", "IP:::1", "DNS:localhost"]
    for h in extra_hosts:
        try:
            ipaddress.ip_address(h)
            sans.append("IP:" + h)
        except ValueError:
            sans.append("DNS:" + h)
    for name in ("ca", "other-ca"):
        run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-keyout", name + ".key", "-out", name + ".crt", "-days", "30",
            "-subj", "/CN=quellbar test %s" % name,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=corvane-apiserver")
    with open(os.path.join(directory, "san.ext"), "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n" % ",".join(sans))
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.crt", "-days", "30", "-extfile", "san.ext")


def split_hostport(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def make_server(address, handler, state, verbose, context=None):
    host, port = split_hostport(address)

    class Server(ThreadingHTTPServer):
        daemon_threads = True
        address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        request_queue_size = 128

        def handle_error(self, request, client_address):
            exc = sys.exc_info()[1]
            if isinstance(exc, (ssl.SSLError, ConnectionError, socket.timeout, TimeoutError)):
                if verbose:
                    sys.stderr.write("apiserver: %s: %s\n" % (client_address, exc))
                return
            super().handle_error(request, client_address)

    server = Server((host, port), handler)
    server.state = state
    server.verbose = verbose
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    return server


def main():
    p = argparse.ArgumentParser(description="Corvane API server for quellbar's tests")
    p.add_argument("--listen", default="127.0.0.1:0",
                   help="HOST:PORT of the HTTPS API ([::1]:0 for IPv6; port 0 picks one)")
    p.add_argument("--control", default="127.0.0.1:0", help="HOST:PORT of the plain HTTP control API")
    p.add_argument("--dir", required=True,
                   help="directory for ca.crt, token, server.crt, other-ca.crt (created if missing)")
    p.add_argument("--san", action="append", default=[],
                   help="extra host name or IP for the server certificate (repeatable)")
    p.add_argument("--token", default="", help="the bearer token (random if empty)")
    p.add_argument("--history", type=int, default=1000,
                   help="changes kept for watches; older versions get 410")
    p.add_argument("--bookmark-interval", type=float, default=1.0,
                   help="seconds between bookmarks on a watch that asks for them")
    p.add_argument("--verbose", action="store_true", help="log every request to stderr")
    p.add_argument("--exit-on-stdin-eof", action="store_true",
                   help="end when standard input closes (for a parent process that may die)")
    args = p.parse_args()

    os.makedirs(args.dir, exist_ok=True)
    generate_certs(args.dir, args.san)
    token = args.token or secrets.token_urlsafe(32)
    token_file = os.path.join(args.dir, "token")
    with open(token_file + ".tmp", "w") as f:
        f.write(token + "\n")
    os.replace(token_file + ".tmp", token_file)
    with open(os.path.join(args.dir, "namespace"), "w") as f:
        f.write("default\n")

    state = State(token, max(1, args.history), args.bookmark_interval)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(args.dir, "server.crt"), os.path.join(args.dir, "server.key"))
    api = make_server(args.listen, ApiHandler, state, args.verbose, ctx)
    control = make_server(args.control, ControlHandler, state, args.verbose)
    for server in (api, control):
        threading.Thread(target=server.serve_forever, daemon=True).start()

    def url(scheme, server):
        host, port = server.server_address[:2]
        return "%s://%s:%d" % (scheme, "[%s]" % host if ":" in host else host, port)

    print("READY api=%s control=%s dir=%s" % (url("https", api), url("http", control),
                                             os.path.abspath(args.dir)), flush=True)

    # Ends on SIGTERM, SIGINT or, when asked, once standard input closes.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    if args.exit_on_stdin_eof:
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except (OSError, ValueError):
            pass
        os._exit(0)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
