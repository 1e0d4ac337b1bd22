"""The handset's backup service "com.ostrel.dunmarch2", on a link that
handset.py has already greeted.

Every message is a plain dictionary named by "MessageName"; each request is
answered by one "Response". The backup's files live on the computer, below
the root the computer set on its connection: the service writes them as
file pieces and asks for them back with FileRead, FileList and FileRemove
(platform/wendrel/README.md). What the handset holds (its files, password,
cloud switch) and its scripted faults are in the state file; see README.md.
"""

import datetime
import hashlib
import os
import plistlib
import time

SERVICE = "com.ostrel.dunmarch2"
PIECE = 4096
KEPT = ("Manifest.plist", "Status.plist", "Info.plist")

# Domain codes the service answers with.
CODE_PROTOCOL = 1
CODE_FILES = 105
CODE_NO_BACKUP = 204
CODE_NOT_IN_BACKUP = 205
CODE_PASSWORD = 207


class Refused(Exception):
    """The computer refused a file request."""


class Answer(Exception):
    def __init__(self, code, text=None):
        super().__init__(text or "error %d" % code)
        self.code = code
        self.text = text


def check_of(password):
    return hashlib.sha1(("dunmarch-check:" + password).encode("utf-8")).hexdigest()


class BackupService:
    def __init__(self, link, args, handset):
        self.link = link
        self.args = args
        self.handset = handset  # handset.py's Service: state, entry, Lost
        self.sent = 0
        self.refused = []

    # ---- state and script ----

    def state(self):
        return self.handset.read_state()

    def backup_state(self, state):
        b = state.setdefault("Backup", {})
        b.setdefault("Files", {})
        return b

    def faults(self, kind, message=None):
        out = []
        for f in self.state()["Script"].get("BackupFaults", []):
            if f.get("Do") == kind and (message is None or f.get("Message") in (None, message)):
                out.append(f)
        return out

    # ---- the link ----

    def send(self, kind, **fields):
        """Every frame of the service goes through here, so a scripted death can fall on any of them."""
        self.sent += 1
        for f in self.faults("die"):
            if f.get("At") == self.sent:
                self.link.note("fault die at %d" % self.sent)
                os._exit(9)
        for f in self.faults("drop"):
            if f.get("At") == self.sent:
                self.link.note("fault drop at %d" % self.sent)
                raise self.handset.Lost("dropped on purpose")
        self.link.send(kind, **fields)

    def message(self, body):
        self.send("Message", Body=body)

    def respond(self, request, code=0, text=None, **extra):
        name = request.get("MessageName")
        body = {"MessageName": "Response"}
        if code:
            body["ErrorCode"] = code
            if text:
                body["ErrorDescription"] = text
        body.update(extra)
        for f in self.faults("wrong-types", name):
            field = f.get("Field", "ErrorCode")
            body[field] = {"ErrorCode": "0", "ProtocolVersion": "2.1", "Content": 17}.get(field, "wrong")
        self.link.note("answer %s %d" % (name, code))
        self.message(body)

    def next_frame(self):
        env = self.link.recv()
        kind = env["Kind"]
        if kind == "Disconnect":
            raise self.handset.Lost("the computer said goodbye")
        return env

    def await_file(self, kinds, path):
        """The computer's answer to a file request; its refusals of earlier pieces are kept."""
        while True:
            env = self.next_frame()
            kind = env["Kind"]
            if kind == "FileError":
                if env.get("Path") == path:
                    raise Refused(env.get("Reason", ""))
                self.refused.append(env.get("Path"))
                self.link.note("refused %s" % env.get("Path"))
                continue
            if kind in kinds and env.get("Path") == path:
                return env
            if kind == "Ping":
                continue
            raise self.handset.Lost("unexpected %s while waiting for %s" % (kind, path))

    def write_file(self, path, data):
        pieces = [data[i:i + PIECE] for i in range(0, len(data), PIECE)] or [b""]
        offset = 0
        for n, piece in enumerate(pieces):
            last = n == len(pieces) - 1
            info = {"WRFileDest": path, "WRFileSource": path, "WRFileOffsetKey": offset,
                    "WRFileStatusKey": 2 if last else 1}
            self.send("FilePiece", Data=piece, Info=info)
            offset += len(piece)

    def read_file(self, path):
        self.send("FileRead", Path=path)
        out = b""
        while True:
            env = self.await_file(("FileData",), path)
            out += env.get("Data", b"")
            if env.get("Last"):
                return out

    def read_plist(self, path):
        try:
            value = plistlib.loads(self.read_file(path))
        except (Refused, plistlib.InvalidFileException, ValueError):
            return None
        return value if isinstance(value, dict) else None

    def list_folder(self, path):
        self.send("FileList", Path=path)
        return self.await_file(("FileListing",), path).get("Names", [])

    def remove_file(self, path):
        self.send("FileRemove", Path=path)
        self.await_file(("FileRemoved",), path)

    def progress(self, percent):
        self.send("Progress", Percent=float(percent))

    # ---- serving ----

    def run(self):
        while True:
            env = self.next_frame()
            kind = env["Kind"]
            if kind == "Ping":
                continue
            if kind != "Message" or not isinstance(env.get("Body"), dict):
                raise self.handset.Lost("unexpected %s" % kind)
            self.serve(env["Body"])

    def serve(self, request):
        name = request.get("MessageName")
        self.link.note("request %s" % name)
        self.link.note("keys %s %s target=%s" % (name, ",".join(sorted(map(str, request))),
                                                  request.get("TargetIdentifier")))
        if self.faults("silence", name):
            self.link.note("fault silence %s" % name)
            return
        # Faults of the answer come before any work, so the work never lands.
        for f in self.faults("unasked", name):
            self.message({"MessageName": f.get("Name", "Surprise")})
        for f in self.faults("error", name):
            extra = {"Content": f["Content"]} if "Content" in f else {}
            self.respond(request, int(f.get("Code", 1)), f.get("Description"), **extra)
            return
        if name != "Hello" and self.faults("wrong-types", name):
            self.respond(request, Content="")
            return
        if name == "Hello":
            version = 2.1
            for f in self.faults("hello-version"):
                version = f.get("Version")
            self.respond(request, ProtocolVersion=version)
            return
        handler = getattr(self, "do_" + name, None) if isinstance(name, str) else None
        if handler is None:
            self.respond(request, CODE_PROTOCOL, "Unknown request")
            return
        try:
            extra = handler(request) or {}
        except Answer as a:
            self.respond(request, a.code, a.text)
            return
        except Refused as r:
            self.respond(request, CODE_FILES, "A file was refused: %s" % r)
            return
        self.respond(request, **extra)

    def slow(self):
        for f in self.faults("slow"):
            time.sleep(float(f.get("Seconds", 1.0)))

    def steps(self, count):
        """Progress percentages for `count` files, or the script's own list."""
        for f in self.faults("progress"):
            return list(f.get("Steps", []))
        return [100.0 * (i + 1) / count for i in range(count)] if count else [100.0]

    def identifier(self, request, key):
        v = request.get(key)
        if not isinstance(v, str) or not v or "/" in v:
            raise Answer(CODE_NOT_IN_BACKUP, "No usable %s" % key)
        return v

    def manifest_of(self, source):
        m = self.read_plist(source + "/Manifest.plist")
        if m is None or not isinstance(m.get("Files"), dict):
            raise Answer(CODE_NO_BACKUP, "No backup of %s" % source)
        return m

    def check_password(self, manifest, password):
        if manifest.get("IsEncrypted") and (not isinstance(password, str)
                                            or check_of(password) != manifest.get("PasswordCheck")):
            raise Answer(CODE_PASSWORD)

    # ---- requests ----

    def do_Backup(self, request):
        target = self.identifier(request, "TargetIdentifier")
        state = self.state()
        b = self.backup_state(state)
        files = b["Files"]
        old = self.read_plist(target + "/Manifest.plist") or {}
        have = {e.get("Digest") for e in (old.get("Files") or {}).values() if isinstance(e, dict)}
        listed = {}
        fresh = []
        for key in sorted(files):
            entry = files[key]
            data = entry.get("Data", b"")
            digest = hashlib.sha1(data).hexdigest()
            listed[key] = {"Domain": entry.get("Domain", "HomeDomain"), "RelativePath": entry.get("RelativePath", key),
                           "Digest": digest, "Size": len(data)}
            if digest not in have and digest not in [d for d, _ in fresh]:
                fresh.append((digest, data))
        percents = self.steps(len(fresh))
        for i, (digest, data) in enumerate(fresh):
            self.slow()
            self.write_file("%s/%s" % (target, digest), data)
            if i < len(percents):
                self.progress(percents[i])
        for p in percents[len(fresh):]:
            self.progress(p)
        for f in self.faults("escape"):
            self.write_file(f.get("Path", "../escaped"), b"should never land")
        # A round trip: every refusal of the pieces above has come back by now.
        names = self.list_folder(target)
        if self.refused:
            raise Answer(CODE_FILES, "The computer refused %s" % ", ".join(map(str, self.refused)))
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None, microsecond=0)
        password = b.get("Password")
        manifest = {"Version": "7.0", "Files": listed, "Applications": b.get("Applications", {}),
                    "IsEncrypted": bool(password), "Date": now}
        if password:
            manifest["PasswordCheck"] = check_of(password)
        values = self.handset.entry_values()
        info = {"Display Name": self.args.name, "Device Name": self.args.name, "Unique Identifier": self.args.udid,
                "Target Identifier": self.args.udid, "Target Type": "Device",
                "Product Version": values.get("ProductVersion", "4.2"),
                "Product Type": values.get("ProductType", "Quillo1,1"),
                "Serial Number": values.get("SerialNumber", "SIM00000001"), "Last Backup Date": now}
        self.write_file(target + "/Manifest.plist", plistlib.dumps(manifest, fmt=plistlib.FMT_BINARY))
        self.write_file(target + "/Status.plist", plistlib.dumps(
            {"Version": "2.0", "Backup Success": True, "Date": now}, fmt=plistlib.FMT_BINARY))
        self.write_file(target + "/Info.plist", plistlib.dumps(info, fmt=plistlib.FMT_XML))
        keep = {e["Digest"] for e in listed.values()} | set(KEPT)
        for n in names:
            if n not in keep:
                self.remove_file("%s/%s" % (target, n))
        return None

    def do_Restore(self, request):
        source = self.identifier(request, "SourceIdentifier")
        options = request.get("Options") if isinstance(request.get("Options"), dict) else {}
        manifest = self.manifest_of(source)
        self.check_password(manifest, options.get("Password"))
        wanted = request.get("ApplicationIDs")
        entries = sorted(manifest["Files"].items())
        percents = self.steps(len(entries))
        restored = {}
        for i, (key, e) in enumerate(entries):
            domain = e.get("Domain", "")
            if isinstance(wanted, list) and domain.startswith("AppDomain-") and domain[10:] not in wanted:
                continue
            self.slow()
            data = self.read_file("%s/%s" % (source, e.get("Digest")))
            if hashlib.sha1(data).hexdigest() != e.get("Digest"):
                raise Answer(CODE_FILES, "%s is damaged" % key)
            restored[key] = {"Domain": domain, "RelativePath": e.get("RelativePath", key), "Data": data}
            if i < len(percents):
                self.progress(percents[i])
        with self.handset.state_lock:
            state = self.state()
            self.backup_state(state)["Files"] = restored
            self.handset.write_state(state)
        return None

    def do_Info(self, request):
        source = self.identifier(request, "SourceIdentifier")
        info = self.read_plist(source + "/Info.plist")
        if info is None:
            raise Answer(CODE_NO_BACKUP, "No Info.plist in %s" % source)
        return {"Content": "".join("%s: %s\n" % (k, info[k]) for k in sorted(info))}

    def do_List(self, request):
        source = self.identifier(request, "SourceIdentifier")
        manifest = self.manifest_of(source)
        lines = sorted("%s:%s\n" % (e.get("Domain"), e.get("RelativePath")) for e in manifest["Files"].values())
        return {"Content": "".join(lines)}

    def find(self, manifest, request):
        domain, path = request.get("DomainName"), request.get("RelativePath")
        for key, e in manifest["Files"].items():
            if e.get("Domain") == domain and e.get("RelativePath") == path:
                return key, e
        raise Answer(CODE_NOT_IN_BACKUP, "%s:%s is not in the backup" % (domain, path))

    def do_Extract(self, request):
        source = self.identifier(request, "SourceIdentifier")
        manifest = self.manifest_of(source)
        self.check_password(manifest, request.get("Password"))
        _, e = self.find(manifest, request)
        data = self.read_file("%s/%s" % (source, e.get("Digest")))
        self.write_file(os.path.basename(str(e.get("RelativePath"))), data)
        self.list_folder(source)
        if self.refused:
            raise Answer(CODE_FILES, "The computer refused %s" % ", ".join(map(str, self.refused)))
        return None

    def do_Remove(self, request):
        source = self.identifier(request, "SourceIdentifier")
        manifest = self.manifest_of(source)
        key, e = self.find(manifest, request)
        del manifest["Files"][key]
        self.write_file(source + "/Manifest.plist", plistlib.dumps(manifest, fmt=plistlib.FMT_BINARY))
        if e.get("Digest") not in {x.get("Digest") for x in manifest["Files"].values()}:
            self.remove_file("%s/%s" % (source, e.get("Digest")))
        return None

    def do_ChangePassword(self, request):
        with self.handset.state_lock:
            state = self.state()
            b = self.backup_state(state)
            current = b.get("Password") or ""
            old = request.get("OldPassword") or ""
            if old != current:
                raise Answer(CODE_PASSWORD)
            new = request.get("NewPassword")
            if new:
                b["Password"] = new
            else:
                b.pop("Password", None)
            self.handset.write_state(state)
        return None

    def do_EnableCloudBackup(self, request):
        enabled = request.get("CloudBackupState")
        if not isinstance(enabled, bool):
            raise Answer(CODE_PROTOCOL, "CloudBackupState is no boolean")
        with self.handset.state_lock:
            state = self.state()
            self.backup_state(state)["CloudBackup"] = enabled
            self.handset.write_state(state)
        self.handset.set_entry_value("com.ostrel.mobile.backup", "CloudBackupEnabled", enabled)
        return None

    def do_EraseDevice(self, request):
        with self.handset.state_lock:
            state = self.state()
            b = self.backup_state(state)
            b["Files"] = {}
            b.pop("Password", None)
            b["Erased"] = int(b.get("Erased", 0)) + 1
            self.handset.write_state(state)
        return None
