#!/usr/bin/python3
"""A simulated handset: its device entry and its sync service.

Speaks the device-link wire format of platform/wendrel/README.md, written
here from that page (framing, envelopes, null markers), and plays the
handset's side of the sync messages. What it holds per data class (records,
change log, anchors, version) and what it is scripted to do wrong live in a
state file (an XML property list) that tests read and edit; see README.md
beside this file.
"""

import argparse
import fcntl
import os
import plistlib
import signal
import socket
import struct
import sys
import tempfile
import threading
import time

import backup_service
import crashreport_service

LIBRARY_VERSION = 300
MAX_FRAME = 64 << 20
SYNC_SERVICE = "com.ostrel.sorrindel"
CLEARED = "---DATACLASS_CLEARED---"
ANOTHER_INSTANCE = "Another instance of sync or backup/restore is currently running"
DEFAULT_VERSIONS = {
    "com.ostrel.Contacts": 106,
    "com.ostrel.Calendars": 109,
    "com.ostrel.Bookmarks": 102,
    "com.ostrel.MailAccounts": 102,
}

state_lock = threading.RLock()
journal_lock = threading.Lock()


class Lost(Exception):
    """The link ended (or must end) without a goodbye."""


# ---- the wire ----

def null_marker():
    return {"WRNull": True}


def is_null_marker(value):
    return isinstance(value, dict) and len(value) == 1 and value.get("WRNull") is True


class Link:
    def __init__(self, sock, journal):
        self.sock = sock
        self.journal = journal
        self.buf = b""

    def note(self, text):
        if not self.journal:
            return
        with journal_lock:
            with open(self.journal, "a", encoding="utf-8") as f:
                f.write(text + "\n")

    def read_exact(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Lost("end of stream")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def recv(self):
        (length,) = struct.unpack(">I", self.read_exact(4))
        if length == 0 or length > MAX_FRAME:
            raise Lost("frame of %d bytes" % length)
        body = self.read_exact(length)
        try:
            env = plistlib.loads(body, fmt=plistlib.FMT_BINARY)
        except Exception as e:  # noqa: BLE001 - any damage ends the link
            raise Lost("damaged frame: %s" % e)
        if not isinstance(env, dict) or not isinstance(env.get("Kind"), str):
            raise Lost("not an envelope")
        if env["Kind"] == "Protocol":
            body = env.get("Body")
            if not isinstance(body, list) or not body or not isinstance(body[0], str):
                raise Lost("protocol frame without a named array")
            env["Body"] = [None if is_null_marker(v) else v for v in body]
            if body[0] == "SDMessageProcessChanges" and len(body) > 3:
                # The kind of the more-coming flag, as it arrived.
                self.note("recv Protocol %s more=%r" % (body[0], env["Body"][3]))
            else:
                self.note("recv Protocol %s" % body[0])
        elif env["Kind"] == "Message" and isinstance(env.get("Body"), dict) and "MessageName" in env["Body"]:
            self.note("recv Message %s" % env["Body"]["MessageName"])
        else:
            self.note("recv %s" % env["Kind"])
        return env

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, kind, **fields):
        env = {"Kind": kind}
        env.update({k: v for k, v in fields.items() if v is not None})
        body = plistlib.dumps(env, fmt=plistlib.FMT_BINARY, sort_keys=False)
        self.send_raw(struct.pack(">I", len(body)) + body)
        if kind == "Protocol":
            self.note("send Protocol %s" % fields["Body"][0])
        else:
            self.note("send %s" % kind)

    def send_protocol(self, name, *params):
        body = [name] + [null_marker() if p is None else p for p in params]
        self.send("Protocol", Body=body)


# ---- the state file ----

def load_state(path):
    try:
        with open(path, "rb") as f:
            state = plistlib.load(f)
    except FileNotFoundError:
        state = {}
    state.setdefault("DataClasses", {})
    state.setdefault("Script", {})
    return state


def save_state(path, state):
    folder = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".state.", dir=folder)
    with os.fdopen(fd, "wb") as f:
        plistlib.dump(state, f, fmt=plistlib.FMT_XML)
    os.replace(tmp, path)


def data_class(state, name):
    dc = state["DataClasses"].setdefault(name, {})
    dc.setdefault("Records", {})
    dc.setdefault("ChangeLog", [])
    dc.setdefault("DeviceAnchor", "")
    dc.setdefault("Version", DEFAULT_VERSIONS.get(name, 106))
    dc.setdefault("NextId", 1)
    return dc


# ---- the device's side of one connection ----

class Service:
    Lost = Lost
    state_lock = state_lock

    def __init__(self, link, args):
        self.link = link
        self.args = args
        self.sent = 0  # protocol messages sent on this link
        self.sent_by_name = {}
        self.session = None
        self.script = load_state(args.state)["Script"]
        self.service_name = None

    # -- for the services of later kinds --

    def read_state(self):
        with state_lock:
            return load_state(self.args.state)

    def write_state(self, state):
        save_state(self.args.state, state)

    def entry_path(self):
        return os.path.join(self.args.device_dir, self.args.udid + ".plist")

    def entry_values(self):
        try:
            with open(self.entry_path(), "rb") as f:
                return plistlib.load(f).get("Values", {})
        except (OSError, ValueError):
            return {}

    def set_entry_value(self, domain, key, value):
        """A device value, written back as Wendrel does: under the entry's lock, atomically."""
        lock = os.open(os.path.join(self.args.device_dir, "." + self.args.udid + ".lock"), os.O_CREAT | os.O_RDWR,
                       0o600)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            with open(self.entry_path(), "rb") as f:
                entry = plistlib.load(f)
            entry.setdefault("Domains", {}).setdefault(domain, {})[key] = value
            fd, tmp = tempfile.mkstemp(prefix=".entry.", dir=self.args.device_dir)
            with os.fdopen(fd, "wb") as f:
                plistlib.dump(entry, f, fmt=plistlib.FMT_BINARY)
            os.replace(tmp, self.entry_path())
        finally:
            os.close(lock)

    def faults(self):
        return self.script.get("Faults", [])

    def fault_at(self, n, name=None):
        """The fault at the n-th message sent, or at the Count-th message of a Message name."""
        count = self.sent_by_name.get(name, 0)
        for f in self.faults():
            if f.get("At") == n:
                return f
            if name is not None and f.get("Message") == name and f.get("Count", 1) == count:
                return f
        return None

    def hostile(self, what):
        """Sends what a broken or hostile handset might; False when the link is then over."""
        if what == "garbage":
            junk = os.urandom(64)
            self.link.send_raw(struct.pack(">I", len(junk)) + junk)
            return True
        if what == "overlong":
            self.link.send_raw(struct.pack(">I", 0xFFFFFFF0) + b"bplist00")
            return True
        if what == "cut":
            self.link.send_raw(struct.pack(">I", 100) + b"bplist00xx")
            raise Lost("cut on purpose")
        if what == "nonenvelope":
            body = plistlib.dumps(["not", "an", "envelope"], fmt=plistlib.FMT_BINARY)
            self.link.send_raw(struct.pack(">I", len(body)) + body)
            return True
        if what == "drop":
            raise Lost("dropped on purpose")
        return None

    def send_message(self, name, *params):
        """Sends a protocol message, or what the script puts in its place."""
        self.sent += 1
        self.sent_by_name[name] = self.sent_by_name.get(name, 0) + 1
        fault = self.fault_at(self.sent, name)
        if fault:
            what = fault.get("Do")
            self.link.note("fault %s at %d" % (what, self.sent))
            if what == "pause":
                time.sleep(float(fault.get("Seconds", 1.0)))
            elif what == "cancel":
                dc = params[0] if params else ""
                self.link.send_protocol("SDMessageCancelSession", dc, fault.get("Reason", "Cancelled on the device"))
                self.session = None
                return False
            elif what in ("another-instance", "disconnect"):
                reason = ANOTHER_INSTANCE if what == "another-instance" else fault.get("Reason", "Goodbye")
                self.link.send("Disconnect", Reason=reason)
                raise Lost("disconnected on purpose")
            elif what == "missing-parameters":
                self.link.send_protocol(name, *params[:1])
                return True
            elif what == "wrong-types":
                bad = [params[0]] + [7 if isinstance(p, str) else "seven" for p in params[1:]]
                self.link.send_protocol(name, *bad)
                return True
            elif self.hostile(what) is not None:
                return True
        self.link.send_protocol(name, *params)
        return True

    # -- hello --

    def hello(self):
        env = self.link.recv()
        if env.get("Kind") != "Hello":
            raise Lost("no hello")
        self.service_name = env.get("Service")
        computer = env.get("LibraryVersion")
        mine = int(self.script.get("LibraryVersion", self.args.library_version))
        most = int(self.script.get("MaxComputerLibraryVersion", mine))
        refusal = self.script.get("HelloRefusal")
        if self.args.locked or self.script.get("Locked"):
            refusal = "WRErrorConnectingLocked"
        elif not isinstance(computer, int) or computer > most:
            refusal = "WRErrorConnectingWendrelGreater"
        if refusal:
            self.link.send("HelloReply", LibraryVersion=mine, ProtocolVersion=100, Refusal=refusal)
            return False
        self.link.send("HelloReply", LibraryVersion=mine, ProtocolVersion=100)
        if mine > LIBRARY_VERSION:
            # The computer refuses a greater library; its goodbye follows.
            return True
        fault = self.fault_at(0)
        if fault:
            what = fault.get("Do")
            self.link.note("fault %s at 0" % what)
            if what in ("another-instance", "disconnect"):
                reason = ANOTHER_INSTANCE if what == "another-instance" else fault.get("Reason", "Goodbye")
                self.link.send("Disconnect", Reason=reason)
                raise Lost("disconnected on purpose")
            if self.hostile(what) is not None:
                return True
        self.link.send("Ready")
        return True

    # -- the sync messages --

    def run(self):
        if not self.hello():
            return
        if self.service_name == backup_service.SERVICE:
            backup_service.BackupService(self.link, self.args, self).run()
            return
        if self.service_name == crashreport_service.SERVICE:
            crashreport_service.CrashReportService(self.link, self.args, self).run()
            return
        while True:
            env = self.link.recv()
            kind = env["Kind"]
            if kind == "Disconnect":
                return
            if kind == "Message":
                body = env.get("Body", {})
                if isinstance(body, dict) and "Simulate" in body:
                    self.simulate(body)
                else:
                    self.link.send("Message", Body={"Reply": "Echo", "Body": body})
            elif kind in ("Ping", "FileData", "FileListing", "FileRemoved", "FileError"):
                pass  # journaled as they came
            elif kind == "Protocol":
                self.protocol(env["Body"])
            else:
                raise Lost("unexpected %s" % kind)

    def simulate(self, body):
        """Frames a service of a later kind sends (pings, progress, file pieces), on request."""
        what = body.get("Simulate")
        if what == "Ping":
            self.link.send("Ping", Reason=body.get("Reason"))
        elif what == "Progress":
            self.link.send("Progress", Percent=body.get("Percent", 50))
        elif what == "FilePiece":
            if "Announce" in body:
                # A message right before the pieces, as a service sends one it was not asked for.
                self.link.send("Message", Body={"MessageName": body["Announce"]})
            data = body.get("Data", b"")
            step = max(1, int(body.get("PieceSize", len(data) or 1)))
            pieces = [data[i:i + step] for i in range(0, len(data), step)] or [b""]
            offset = 0
            for n, piece in enumerate(pieces):
                last = n == len(pieces) - 1 and body.get("Last", True)
                info = {"WRFileDest": body.get("Dest", ""), "WRFileSource": body.get("Source", "remote"),
                        "WRFileOffsetKey": offset, "WRFileStatusKey": 2 if last else 1}
                self.link.send("FilePiece", Data=piece, Info=info)
                offset += len(piece)
        elif what in ("FileRead", "FileList", "FileRemove"):
            self.link.send(what, Path=body.get("Path", ""))

    def param(self, body, i):
        return body[i] if i < len(body) else None

    def protocol(self, body):
        name = body[0]
        dc = self.param(body, 1)
        if name == "SDMessageSyncDataClassWithDevice":
            self.begin(dc, self.param(body, 2), self.param(body, 3), self.param(body, 4))
        elif self.session is None or self.session["dc"] != dc:
            # Nothing open for that data class: a cancelled or unknown session.
            return
        elif name == "SDMessageGetChangesFromDevice":
            self.start_push(all_records=False)
        elif name == "SDMessageGetAllRecordsFromDevice":
            self.start_push(all_records=True)
        elif name == "SDMessageAcknowledgeChangesFromDevice":
            self.next_batch()
        elif name == "SDMessageClearAllRecordsOnDevice":
            self.session["clear"] = True
            self.session["staged"] = {}
            self.send_message("SDMessageDeviceWillClearAllRecords", dc)
        elif name == "SDMessageProcessChanges":
            self.apply_batch(self.param(body, 2))
        elif name == "SDMessageFinishSessionOnDevice":
            self.finish()
        elif name == "SDMessageCancelSession":
            self.session = None

    def begin(self, dc, last_device_anchor, next_computer_anchor, version):
        with state_lock:
            state = load_state(self.args.state)
        self.script = state["Script"]
        entry = data_class(state, dc) if isinstance(dc, str) else None
        refusals = self.script.get("Refuse", {})
        if entry is None or dc in refusals:
            reason = refusals.get(dc, "Unknown data class") if isinstance(dc, str) else "No data class"
            self.send_message("SDMessageRefuseToSyncDataClassWithComputer", dc, reason)
            return
        if entry.get("ProposeReset"):
            sync_type = "SDSyncTypeReset"
        elif last_device_anchor == entry["DeviceAnchor"] and entry["DeviceAnchor"]:
            sync_type = "SDSyncTypeFast"
        else:
            sync_type = "SDSyncTypeSlow"
        counter = int(entry.get("AnchorCounter", 0)) + 1
        next_anchor = "%s-anchor-%d" % (self.args.udid, counter)
        self.session = {
            "dc": dc,
            "type": sync_type,
            "next_device_anchor": next_anchor,
            "counter": counter,
            "next_computer_anchor": next_computer_anchor,
            "clear": False,
            "staged": {},
            "pushed": False,
            "batches": [],
            "next_id": int(entry["NextId"]),
            "known": set(entry["Records"].keys()),
            "received": [],
        }
        self.send_message("SDMessageSyncDataClassWithComputer", dc, entry.get("ComputerAnchor"), next_anchor,
                          sync_type, int(entry["Version"]), {})

    def start_push(self, all_records):
        s = self.session
        with state_lock:
            entry = data_class(load_state(self.args.state), s["dc"])
        records = entry["Records"]
        changes = []
        if all_records:
            changes = [(rid, rec) for rid, rec in records.items()]
        else:
            seen = set()
            for item in entry["ChangeLog"]:
                rid = item.get("Id")
                if rid in seen or not isinstance(rid, str):
                    continue
                seen.add(rid)
                if item.get("Deleted") or rid not in records:
                    changes.append((rid, rid))
                else:
                    changes.append((rid, records[rid]))
        k = max(1, int(self.script.get("BatchSize", 10)))
        s["batches"] = [dict(changes[i:i + k]) for i in range(0, len(changes), k)] or [{}]
        s["pushed"] = True
        self.next_batch()

    def next_batch(self):
        s = self.session
        if not s["batches"]:
            self.send_message("SDMessageDeviceReadyToReceiveChanges", s["dc"])
            return
        batch = s["batches"].pop(0)
        self.send_message("SDMessageProcessChanges", s["dc"], batch, bool(s["batches"]), {})

    def apply_batch(self, changes):
        s = self.session
        mapping = {}
        if isinstance(changes, dict):
            s["received"].append(len(changes))
            for rid, value in changes.items():
                if value == rid:
                    s["staged"][rid] = None
                elif isinstance(value, dict):
                    if rid in s["known"] and not s["clear"]:
                        s["staged"][rid] = value
                    else:
                        fresh = "%s-%s-%d" % (self.args.udid[:8], s["dc"].rsplit(".", 1)[-1], s["next_id"])
                        s["next_id"] += 1
                        s["staged"][fresh] = value
                        s["known"].add(fresh)
                        mapping[rid] = fresh
        self.send_message("SDMessageRemapRecordIdentifiers", s["dc"], mapping)

    def finish(self):
        s = self.session
        with state_lock:
            state = load_state(self.args.state)
            entry = data_class(state, s["dc"])
            if s["clear"]:
                entry["Records"] = {}
            for rid, value in s["staged"].items():
                if value is None:
                    entry["Records"].pop(rid, None)
                else:
                    entry["Records"][rid] = value
            if s["pushed"] or s["clear"]:
                entry["ChangeLog"] = []
            entry["DeviceAnchor"] = s["next_device_anchor"]
            entry["AnchorCounter"] = s["counter"]
            if isinstance(s["next_computer_anchor"], str):
                entry["ComputerAnchor"] = s["next_computer_anchor"]
            else:
                entry.pop("ComputerAnchor", None)
            entry["NextId"] = s["next_id"]
            # How many records each batch of the computer's changes held, per session.
            entry["ReceivedBatches"] = list(entry.get("ReceivedBatches", [])) + [s["received"]]
            entry.pop("ProposeReset", None)
            entry["Sessions"] = int(entry.get("Sessions", 0)) + 1
            save_state(self.args.state, state)
        dc = s["dc"]
        self.session = None
        self.send_message("SDMessageDeviceFinishedSession", dc)


def serve(sock, args):
    link = Link(sock, args.journal)
    try:
        Service(link, args).run()
    except (Lost, OSError) as e:
        link.note("end %s" % e)
    finally:
        try:
            sock.close()
        except OSError:
            pass


# ---- the device entry ----

def write_entry(args, endpoint):
    state = load_state(args.state)
    extra = state.get("Entry", {})
    entry = {
        "UDID": args.udid,
        "Name": extra.get("Name", args.name),
        "Paired": not args.unpaired,
        "Locked": bool(args.locked),
        "Values": extra.get("Values", {"ProductVersion": "4.2", "DeviceClass": "Handset"}),
        "Domains": extra.get("Domains", {
            "com.ostrel.mobile.sync_data_class": {"Contacts": True, "Calendars": True, "Bookmarks": True,
                                                  "Mail Accounts": True},
            "com.ostrel.mobile.tethered_sync": {},
            "com.ostrel.mobile.backup": {"Version": 2},
        }),
        "Services": {SYNC_SERVICE: endpoint, backup_service.SERVICE: endpoint, crashreport_service.SERVICE: endpoint},
        "OwnerPID": os.getpid(),
    }
    for name, endpoint in getattr(args, "crash_endpoints", {}).items():
        entry["Services"][name] = endpoint
    if args.pairing:
        def pem(name):
            with open(os.path.join(args.pairing, name), "rb") as f:
                return f.read()
        entry["PairingRecord"] = {"HostCertificate": pem("host.pem"), "HostPrivateKey": pem("host.key"),
                                  "RootCertificate": pem("ca.pem")}
    os.makedirs(args.device_dir, mode=0o700, exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".entry.", dir=args.device_dir)
    with os.fdopen(fd, "wb") as f:
        plistlib.dump(entry, f, fmt=plistlib.FMT_BINARY)
    path = os.path.join(args.device_dir, args.udid + ".plist")
    os.replace(tmp, path)
    return path


def start_crash_services(args, children, tcp_host):
    """The mover and the file-conduit service, a process each, beside the
    handset's own endpoint: on PATH.mover and PATH.conduit, or on TCP ports
    of tcp_host that each child picks and writes to a file."""
    import subprocess
    here = os.path.dirname(os.path.abspath(__file__))
    base = args.unix if args.unix else os.path.join(os.path.dirname(os.path.abspath(args.state)),
                                                    ".crash-%d" % os.getpid())
    waits = {}
    for role, name in (("mover", "com.ostrel.crashreportmover"), ("conduit", "com.ostrel.crashreportcopymobile")):
        where = base + "." + role
        try:
            os.unlink(where)
        except FileNotFoundError:
            pass
        cmd = [sys.executable, os.path.join(here, "crash_conduit.py"), "--role", role, "--pairing", args.pairing,
               "--tree", args.crash_tree, "--state", args.state]
        cmd += ["--tcp", tcp_host, "--port-file", where] if tcp_host else ["--socket", where]
        if args.journal:
            cmd += ["--journal", args.journal]
        children.append(subprocess.Popen(cmd))
        waits[name] = where
    deadline = time.time() + 20
    while not all(os.path.exists(p) for p in waits.values()) and time.time() < deadline:
        time.sleep(0.02)
    args.crash_endpoints = {}
    for name, where in waits.items():
        if not tcp_host:
            args.crash_endpoints[name] = {"Path": where}
            continue
        try:
            with open(where) as f:
                port = int(f.read())
            os.unlink(where)
        except (OSError, ValueError):
            continue  # not listening: the entry does not announce it
        args.crash_endpoints[name] = {"Host": tcp_host, "Port": port}


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--device-dir", required=True)
    p.add_argument("--udid", required=True)
    p.add_argument("--name", default="Simulated Handset")
    p.add_argument("--state", required=True)
    p.add_argument("--journal")
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--unix", metavar="PATH")
    where.add_argument("--tcp", metavar="HOST[:PORT]")
    where.add_argument("--dial", metavar="HOST:PORT")
    p.add_argument("--unpaired", action="store_true")
    p.add_argument("--locked", action="store_true")
    p.add_argument("--library-version", type=int, default=LIBRARY_VERSION)
    p.add_argument("--ready-file")
    p.add_argument("--crash-tree", help="the folder the file-conduit service serves")
    p.add_argument("--pairing", help="ca.pem, host.pem/key and device.pem/key of the pairing")
    args = p.parse_args()
    children = []

    entry_path = None
    listener = None

    def leave(*_):
        for child in children:
            try:
                child.kill()
            except OSError:
                pass
        if entry_path:
            try:
                os.unlink(entry_path)
            except FileNotFoundError:
                pass
        if args.unix:
            try:
                os.unlink(args.unix)
            except FileNotFoundError:
                pass
        os._exit(0)

    signal.signal(signal.SIGTERM, leave)
    signal.signal(signal.SIGINT, leave)

    # A handset whose test died detaches too, instead of lingering.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.2)
        leave()

    threading.Thread(target=watch_parent, daemon=True).start()

    if args.dial:
        host, port = args.dial.rsplit(":", 1)
        entry_path = write_entry(args, {"Host": host, "Port": int(port)})
        deadline = time.time() + 10
        while True:
            try:
                sock = socket.create_connection((host, int(port)), timeout=5)
                sock.settimeout(None)
                break
            except OSError:
                if time.time() > deadline:
                    leave()
                time.sleep(0.05)
        if args.ready_file:
            open(args.ready_file, "w").close()
        # Served on a thread: a SIGTERM that lands just before the main
        # thread blocks in recv() would not run its handler until the peer
        # spoke again, and a test that stops the handset waits for it to end.
        # The main thread waits in short steps instead (as accept() does below).
        served = threading.Thread(target=serve, args=(sock, args), daemon=True)
        served.start()
        while served.is_alive():
            served.join(0.2)
        leave()

    if args.unix:
        try:
            os.unlink(args.unix)
        except FileNotFoundError:
            pass
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(args.unix)
        endpoint = {"Path": args.unix}
    else:
        host, _, port = args.tcp.partition(":")
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, int(port or 6666)))
        # Port 0: the one the system picked.
        endpoint = {"Host": host, "Port": listener.getsockname()[1]}
    listener.listen(8)
    if args.crash_tree and args.pairing:
        start_crash_services(args, children, host if args.tcp else None)
    entry_path = write_entry(args, endpoint)
    if args.ready_file:
        open(args.ready_file, "w").close()
    # Python runs signal handlers between steps of the main thread: a SIGTERM
    # that lands just before accept() blocks (or on another thread) would wait
    # for the next connection. A short timeout bounds that wait.
    listener.settimeout(0.2)
    while True:
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        conn.settimeout(None)
        threading.Thread(target=serve, args=(conn, args), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
