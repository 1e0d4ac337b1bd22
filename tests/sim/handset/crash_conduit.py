#!/usr/bin/python3
"""The handset's crash-report mover or its file-conduit service, one process each.

Both speak TLS 1.3 on an AF_UNIX socket (or a TCP port the system picks,
written to a file) with the handset's certificate and
ask for the computer's, which the pairing's root must have signed. The
mover answers each link with a short word once it has "moved" the logs;
the file-conduit service serves a real folder (the handset's tree) in the
wire of platform/parvex/README.md, written here from that page. Faults come
from the state file's "Mover" and "Conduit" dictionaries (README.md).
"""

import argparse
import json
import os
import plistlib
import socket
import ssl
import struct
import sys
import threading
import time


def load(state_path):
    try:
        with open(state_path, "rb") as f:
            return plistlib.load(f)
    except (OSError, ValueError):
        return {}


def note(journal, text):
    if journal:
        with open(journal, "a", encoding="utf-8") as f:
            f.write(text + "\n")


def context(pairing):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    ctx.load_cert_chain(os.path.join(pairing, "device.pem"), os.path.join(pairing, "device.key"))
    ctx.load_verify_locations(os.path.join(pairing, "ca.pem"))
    ctx.verify_mode = ssl.CERT_REQUIRED
    return ctx


def mover(conn, args):
    what = load(args.state).get("Mover", {}).get("Do", "")
    note(args.journal, "mover link %s" % (what or "answer"))
    if what == "handshake-only":
        time.sleep(30)
        return
    if what == "silent":
        # Reads until the computer goes; never answers.
        while conn.recv(1024):
            pass
        return
    conn.sendall(b"Done\n")
    while conn.recv(1024):
        pass


class Conduit:
    def __init__(self, conn, args):
        self.conn = conn
        self.args = args
        self.tree = os.path.realpath(args.tree)
        self.files = {}
        self.next = 1
        self.cfg = load(args.state).get("Conduit", {})

    def fault(self, what):
        for f in self.cfg.get("Faults", []):
            if f.get("Do") == what:
                return f
        return None

    def read_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.conn.recv(n - len(out))
            if not chunk:
                raise EOFError()
            out += chunk
        return out

    def send(self, reply, payload=None):
        if payload is not None:
            reply["Bytes"] = len(payload)
        body = json.dumps(reply).encode()
        data = struct.pack(">I", len(body)) + body
        if payload is not None:
            data += struct.pack(">I", len(payload)) + payload
        self.conn.sendall(data)

    def local(self, path):
        """The path below the tree, or None (the handset keeps its own tree)."""
        full = os.path.normpath(os.path.join(self.tree, path))
        if full != self.tree and not full.startswith(self.tree + os.sep):
            return None
        return full

    def run(self):
        while True:
            try:
                (n,) = struct.unpack(">I", self.read_exact(4))
                req = json.loads(self.read_exact(n))
            except (EOFError, ValueError, OSError):
                return
            op = req.get("Op")
            note(self.args.journal, "conduit %s %s" % (op, req.get("Path", req.get("From", ""))))
            if getattr(self, "op_" + str(op), None) is None:
                self.send({"Status": 1})
                continue
            if getattr(self, "op_" + op)(req) is False:
                return

    def op_DeviceInfo(self, req):
        self.send({"Status": 0, "Info": {"HardwareClass": "SIM-1", "Model": "Simulated,7", "FSTotalBytes": "1000"}})

    def extra(self, path):
        return [e for e in self.cfg.get("Extra", []) if os.path.dirname(e.get("Name", "")) in (path, path.lstrip("./"))]

    def op_ReadDir(self, req):
        path = req.get("Path", ".")
        full = self.local(path)
        if full is None or not os.path.isdir(full) or os.path.islink(full):
            self.send({"Status": 2})
            return
        names = [".", ".."] + sorted(os.listdir(full))
        if path == ".":
            names += [e["Name"] for e in self.cfg.get("Extra", [])]
        self.send({"Status": 0, "Names": names})

    def extra_entry(self, path):
        for e in self.cfg.get("Extra", []):
            if path in ("./" + e["Name"], e["Name"]):
                return e
        return None

    def op_FileInfo(self, req):
        path = req.get("Path", "")
        if self.extra_entry(path):
            self.send({"Status": 0, "Info": {"st_ifmt": "S_IFREG", "st_size": "4"}})
            return
        full = self.local(path)
        if full is None or not os.path.lexists(full):
            self.send({"Status": 2})
            return
        st = os.lstat(full)
        kind = "S_IFLNK" if os.path.islink(full) else "S_IFDIR" if os.path.isdir(full) else "S_IFREG"
        self.send({"Status": 0, "Info": {"st_ifmt": kind, "st_size": str(st.st_size)}})

    def op_Open(self, req):
        path = req.get("Path", "")
        e = self.extra_entry(path)
        if e:
            data = e.get("Data", b"evil")
        else:
            full = self.local(path)
            if full is None or not os.path.isfile(full) or os.path.islink(full):
                self.send({"Status": 2})
                return
            with open(full, "rb") as f:
                data = f.read()
        h = self.next
        self.next += 1
        self.files[h] = {"path": path, "data": data, "at": 0}
        self.send({"Status": 0, "Handle": h})

    def op_Read(self, req):
        f = self.files.get(req.get("Handle"))
        if not f:
            self.send({"Status": 9})
            return
        name = os.path.basename(f["path"])
        cut = self.fault("tls-close-mid-file")
        if cut and cut.get("Name") == name and f["at"] > 0:
            note(self.args.journal, "fault tls-close-mid-file %s" % name)
            return False
        bad = self.fault("read-error")
        if bad and bad.get("Name") == name:
            self.send({"Status": 5})
            return
        if self.cfg.get("ReadDelay"):
            time.sleep(float(self.cfg["ReadDelay"]))
        n = max(0, int(req.get("Length", 0)))
        # Pieces no longer than the fault's size: a short read is not the end.
        short = cut and cut.get("Name") == name
        if short or self.cfg.get("ShortReads"):
            n = min(n, 1000)
        piece = f["data"][f["at"]:f["at"] + n]
        f["at"] += len(piece)
        self.send({"Status": 0}, piece)

    def op_Close(self, req):
        self.files.pop(req.get("Handle"), None)
        self.send({"Status": 0})

    def op_Remove(self, req):
        full = self.local(req.get("Path", ""))
        try:
            if full is None or full == self.tree:
                raise OSError()
            if os.path.isdir(full) and not os.path.islink(full):
                os.rmdir(full)
            else:
                os.unlink(full)
            self.send({"Status": 0})
        except OSError:
            self.send({"Status": 3})

    def op_Rename(self, req):
        a, b = self.local(req.get("From", "")), self.local(req.get("To", ""))
        try:
            if a is None or b is None:
                raise OSError()
            os.rename(a, b)
            self.send({"Status": 0})
        except OSError:
            self.send({"Status": 3})


def serve(raw, args, ctx):
    try:
        with ctx.wrap_socket(raw, server_side=True) as conn:
            if args.role == "mover":
                mover(conn, args)
            else:
                Conduit(conn, args).run()
    except (ssl.SSLError, OSError) as e:
        note(args.journal, "%s end %s" % (args.role, e))


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--role", choices=("mover", "conduit"), required=True)
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--socket", metavar="PATH")
    where.add_argument("--tcp", metavar="HOST")
    p.add_argument("--port-file", help="gets the TCP port once it listens")
    p.add_argument("--pairing", required=True)
    p.add_argument("--tree", default=".")
    p.add_argument("--state", required=True)
    p.add_argument("--journal")
    args = p.parse_args()
    ctx = context(args.pairing)
    if args.socket:
        try:
            os.unlink(args.socket)
        except FileNotFoundError:
            pass
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(args.socket)
        listener.listen(8)
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind((args.tcp, 0))
        listener.listen(8)
        if args.port_file:
            with open(args.port_file + ".tmp", "w") as f:
                f.write("%d\n" % listener.getsockname()[1])
            os.replace(args.port_file + ".tmp", args.port_file)
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    while True:
        raw, _ = listener.accept()
        if raw.family == socket.AF_INET:
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(raw, args, ctx), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
