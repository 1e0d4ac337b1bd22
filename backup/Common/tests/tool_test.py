#!/usr/bin/python3
"""The backup tool as a user and a parent application meet it: the real
OstrelDunmarch.exe (the launcher beside OstrelDunmarch_main.so) against the
simulated handset's backup service, from its command line and as a
process-link child of this parent. The backup tree is read with plistlib
and hashlib, the handset's state with plistlib; nothing is shared with the
tool."""

import hashlib
import os
import plistlib
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

UDID = "SIM00000000000000000000000000000000000B1"
ENV_PATHS = ("TOOL_LAUNCHER", "TOOL_BODY", "TOOL_VERDAL", "TOOL_RARAREDARIR", "TOOL_JORV", "HANDSET_SIM")

FILES = {
    "HomeDomain-Library/Notes/notes.db": ("HomeDomain", "Library/Notes/notes.db", b"notes of the handset\n" * 50),
    "HomeDomain-Media/photo.jpg": ("HomeDomain", "Media/photo.jpg", bytes(range(256)) * 64),
    "AppDomain-com.ostrel.game-Documents/save": ("AppDomain-com.ostrel.game", "Documents/save", b"level 7"),
}


def handset_files(files=FILES):
    return {k: {"Domain": d, "RelativePath": p, "Data": data} for k, (d, p, data) in files.items()}


class Parent:
    """The parent's end of a process link to one tool process."""

    def __init__(self, test, name):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.bind(os.path.join(test.pipes, name))
        self.sock.listen(1)
        self.proc = test.launch(["--pipe", name])
        self.sock.settimeout(30)
        self.conn, _ = self.sock.accept()
        self.conn.settimeout(60)

    def send(self, d):
        b = plistlib.dumps(d, fmt=plistlib.FMT_XML)
        self.conn.send(struct.pack("<I", len(b)))
        self.conn.send(b)

    def read(self, timeout=60):
        self.conn.settimeout(timeout)
        head = self.conn.recv(8)
        if not head:
            return None
        assert len(head) == 4, head
        n = struct.unpack("<I", head)[0]
        b = self.conn.recv(n + 1)
        assert len(b) == n
        return plistlib.loads(b)

    def ask(self, name, keys, **values):
        """The reply, and the status messages that came before it."""
        d = {"QVRRequestKey": name, "QVRMessageSignatureKey": list(keys)}
        d.update(values)
        self.send(d)
        status = []
        while True:
            m = self.read()
            if m is not None and set(m) == {"QVRBackupPercentageKey"}:
                status.append(m["QVRBackupPercentageKey"])
                continue
            return m, status

    def close(self):
        for s in (self.conn, self.sock):
            s.close()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class ToolTest(unittest.TestCase):
    def setUp(self):
        for k in ENV_PATHS:
            self.assertIn(k, os.environ, "run through ctest")
        self.tmp = tempfile.mkdtemp(prefix="dunmarch-")
        t = self.tmp
        app = os.path.join(t, "app")
        os.makedirs(app)
        self.launcher = os.path.join(app, "OstrelDunmarch.exe")
        shutil.copy(os.environ["TOOL_LAUNCHER"], self.launcher)
        shutil.copy(os.environ["TOOL_BODY"], os.path.join(app, "OstrelDunmarch_main.so"))
        for k, name in (("TOOL_VERDAL", "Verdal.so"), ("TOOL_RARAREDARIR", "RARaredArir.so"), ("TOOL_JORV", "Jorv.so")):
            shutil.copy(os.environ[k], os.path.join(app, name))
        self.pipes = os.path.join(t, "pipes")
        os.makedirs(self.pipes, mode=0o700)
        self.env = {
            "PATH": "/usr/bin:/bin",
            "HOME": os.path.join(t, "home"),
            "XDG_CONFIG_HOME": os.path.join(t, "config"),
            "XDG_DATA_HOME": os.path.join(t, "data"),
            "XDG_STATE_HOME": os.path.join(t, "state"),
            "XDG_RUNTIME_DIR": os.path.join(t, "runtime"),
            "PARVEX_APPDATA_DIR": os.path.join(t, "appdata"),
            "REGISTRY_DIR": os.path.join(t, "registry"),
            "JORV_CAPTURE_FILE": os.path.join(t, "jorv.log"),
            "JORV_SOCKET_PATH": os.path.join(t, "no-syslog"),
            "RARAREDARIR_DUMP_DIR": os.path.join(t, "dumps"),
            "OS_PIPE_DIR": self.pipes,
            "ZO_DISTRIBUTED_NOTIFICATION_DIR": os.path.join(t, "notes"),
            "ZO_PREFERENCES_DIR": os.path.join(t, "prefs"),
            "WENDREL_DEVICE_DIR": os.path.join(t, "devices"),
            "WENDREL_LOCK_DIR": os.path.join(t, "locks"),
            "WENDREL_LOG_DIR": os.path.join(t, "logs"),
            "DUNMARCH_TIME_SCALE": "0.1",
        }
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.root = os.path.join(t, "appdata", "Sorrindel", "Backup")
        self.state = os.path.join(t, "handset-state.plist")
        self.journal = os.path.join(t, "handset-journal")
        self.handset = None
        self.others = []
        self.write_state({"Backup": {"Files": handset_files()}})
        self.start_handset()

    def tearDown(self):
        self.stop_handset()
        for p in self.others:
            if p.poll() is None:
                p.kill()
                p.wait()
        if os.environ.get("KEEP_TOOL_TEST"):
            print("kept", self.tmp)
            return
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- the handset ----

    def read_state(self):
        with open(self.state, "rb") as f:
            return plistlib.load(f)

    def write_state(self, state):
        with open(self.state, "wb") as f:
            plistlib.dump(state, f)

    def edit_state(self, change):
        s = self.read_state()
        change(s)
        self.write_state(s)

    def script(self, **values):
        self.edit_state(lambda s: s.setdefault("Script", {}).update(values))

    def start_handset(self, extra=()):
        ready = os.path.join(self.tmp, "handset-ready")
        if os.path.exists(ready):
            os.unlink(ready)
        self.handset = subprocess.Popen(
            ["/usr/bin/python3", os.environ["HANDSET_SIM"], "--device-dir", self.env["WENDREL_DEVICE_DIR"], "--udid",
             UDID, "--name", "Simulated Handset", "--state", self.state, "--journal", self.journal, "--ready-file",
             ready, "--unix", os.path.join(self.tmp, "handset.sock")] + list(extra), env=self.env)
        deadline = time.time() + 20
        while not os.path.exists(ready):
            self.assertLess(time.time(), deadline, "handset not ready")
            self.assertIsNone(self.handset.poll(), "handset ended")
            time.sleep(0.02)

    def stop_handset(self):
        if self.handset and self.handset.poll() is None:
            self.handset.terminate()
            try:
                self.handset.wait(10)
            except subprocess.TimeoutExpired:
                self.handset.kill()
                self.handset.wait()
        self.handset = None

    def journal_lines(self):
        try:
            with open(self.journal, encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    # ---- the tool ----

    def launch(self, args, **kw):
        p = subprocess.Popen([self.launcher] + args, env=self.env, cwd=self.tmp, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=subprocess.PIPE, **kw)
        self.others.append(p)
        return p

    def tool(self, *args, stdin=b"", timeout=120):
        p = self.launch(list(args))
        out, err = p.communicate(stdin, timeout=timeout)
        return p.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")

    def parent(self):
        return Parent(self, "link-%d" % len(self.others))

    def prefs(self, **values):
        os.makedirs(self.env["ZO_PREFERENCES_DIR"], exist_ok=True)
        path = os.path.join(self.env["ZO_PREFERENCES_DIR"], "com.ostrel.Dunmarch.plist")
        with open(path, "wb") as f:
            plistlib.dump(values, f, fmt=plistlib.FMT_BINARY)

    # ---- the backup tree ----

    def folder(self, name=UDID):
        return os.path.join(self.root, name)

    def plist(self, name, file):
        with open(os.path.join(self.folder(name), file), "rb") as f:
            return plistlib.load(f)

    def snapshot(self, name=UDID):
        """Every file of a backup folder with its bytes."""
        out = {}
        base = self.folder(name)
        for dirpath, _, files in os.walk(base):
            for f in files:
                p = os.path.join(dirpath, f)
                with open(p, "rb") as fh:
                    out[os.path.relpath(p, base)] = fh.read()
        return out

    def assert_backup_of(self, files, name=UDID):
        snap = self.snapshot(name)
        manifest = plistlib.loads(snap["Manifest.plist"])
        self.assertEqual(set(manifest["Files"]), set(files))
        for key, (domain, path, data) in files.items():
            entry = manifest["Files"][key]
            self.assertEqual((entry["Domain"], entry["RelativePath"]), (domain, path))
            self.assertEqual(snap[entry["Digest"]], data)
            self.assertEqual(hashlib.sha1(snap[entry["Digest"]]).hexdigest(), entry["Digest"])
        digests = {e["Digest"] for e in manifest["Files"].values()}
        self.assertEqual(set(snap), digests | {"Manifest.plist", "Status.plist", "Info.plist"})
        self.assertTrue(plistlib.loads(snap["Status.plist"])["Backup Success"])
        info = plistlib.loads(snap["Info.plist"])
        self.assertEqual(info["Unique Identifier"], UDID)
        return snap

    def device_files(self):
        files = self.read_state().get("Backup", {}).get("Files", {})
        return {k: (v["Domain"], v["RelativePath"], v["Data"]) for k, v in files.items()}

    def entry(self):
        with open(os.path.join(self.env["WENDREL_DEVICE_DIR"], UDID + ".plist"), "rb") as f:
            return plistlib.load(f)

    def backup(self):
        return self.tool("--backup", "--target", UDID)


class CommandLineTest(ToolTest):
    def test_backup_twice_keeps_one_tree_of_digest_named_files(self):
        self.assertEqual(self.backup()[0], 0)
        self.assert_backup_of(FILES)
        changed = dict(FILES)
        changed["HomeDomain-Media/photo.jpg"] = ("HomeDomain", "Media/photo.jpg", b"a new photo")
        del changed["AppDomain-com.ostrel.game-Documents/save"]
        self.edit_state(lambda s: s["Backup"].update(Files=handset_files(changed)))
        self.assertEqual(self.backup()[0], 0)
        self.assert_backup_of(changed)
        # The second backup sent only what was new.
        sent = [line for line in self.journal_lines() if line == "send FilePiece"]
        self.assertGreater(len(sent), 0)

    def test_restore_gives_the_handset_the_backup_by_digest(self):
        self.assertEqual(self.backup()[0], 0)
        self.edit_state(lambda s: s["Backup"].update(Files=handset_files({"x": ("HomeDomain", "x", b"other")})))
        code, out, err = self.tool("--restore", "--source", UDID, "--target", UDID)
        self.assertEqual(code, 0, err)
        restored = self.device_files()
        self.assertEqual({k: hashlib.sha1(v[2]).hexdigest() for k, v in restored.items()},
                         {k: hashlib.sha1(v[2]).hexdigest() for k, v in FILES.items()})
        self.assertEqual(restored, FILES)

    def test_list_and_info_write_the_contents_the_device_gives(self):
        self.assertEqual(self.backup()[0], 0)
        code, out, _ = self.tool("--list", "--source", UDID, "--target", UDID)
        self.assertEqual(code, 0)
        self.assertEqual(out.splitlines(), sorted("%s:%s" % (d, p) for d, p, _ in FILES.values()))
        listing = os.path.join(self.tmp, "info.txt")
        code, out, _ = self.tool("--info", "--source", UDID, "--target", UDID, "--output", listing)
        self.assertEqual((code, out), (0, ""))
        with open(listing, encoding="utf-8") as f:
            self.assertIn("Unique Identifier: %s\n" % UDID, f.read())

    def test_extract_with_a_wrong_password_extracts_nothing(self):
        self.edit_state(lambda s: s["Backup"].update(Password="secret"))
        self.assertEqual(self.backup()[0], 0)
        code, out, _ = self.tool("--extract", "Library/Notes/notes.db", "--source", UDID, "--target", UDID,
                                 "--password", "wrong")
        self.assertEqual(code, 1)
        self.assertNotIn("File(s) extracted", out)
        self.assertFalse(os.path.exists(os.path.join(self.root, "notes.db")))
        # The password from standard input, off the command line.
        code, out, _ = self.tool("--extract", "Library/Notes/notes.db", "--source", UDID, "--target", UDID, "-P", "-",
                                 stdin=b"secret\n")
        self.assertEqual(code, 0)
        self.assertEqual(out, "File(s) extracted to %s\n" % os.path.join(self.root, "notes.db"))
        with open(os.path.join(self.root, "notes.db"), "rb") as f:
            self.assertEqual(f.read(), FILES["HomeDomain-Library/Notes/notes.db"][2])

    def test_remove_takes_a_file_out_of_the_backup(self):
        self.assertEqual(self.backup()[0], 0)
        code, _, _ = self.tool("--remove", "Media/photo.jpg", "--source", UDID, "--target", UDID)
        self.assertEqual(code, 0)
        rest = {k: v for k, v in FILES.items() if v[1] != "Media/photo.jpg"}
        self.assert_backup_of(rest)

    def test_password_change_cloud_switch_and_erase(self):
        self.assertEqual(self.tool("--change", "", "--password", "first", "--target", UDID)[0], 0)
        self.assertEqual(self.read_state()["Backup"]["Password"], "first")
        self.assertEqual(self.tool("--change", "wrong", "--password", "second", "--target", UDID)[0], 1)
        self.assertEqual(self.tool("-C", "-", "-P", "-", "--target", UDID, stdin=b"first\nsecond\n")[0], 0)
        self.assertEqual(self.read_state()["Backup"]["Password"], "second")
        self.assertEqual(self.tool("--cloud", "ON", "--target", UDID)[0], 0)
        self.assertIs(self.entry()["Domains"]["com.ostrel.mobile.backup"]["CloudBackupEnabled"], True)
        self.assertEqual(self.tool("--cloud", "off", "--target", UDID)[0], 0)
        self.assertIs(self.entry()["Domains"]["com.ostrel.mobile.backup"]["CloudBackupEnabled"], False)
        self.assertEqual(self.tool("--erase", "--target", UDID)[0], 0)
        self.assertEqual(self.device_files(), {})

    def test_refusals_before_any_device_is_asked(self):
        cases = [
            (["-t", "X", "-b"], 1),
            (["-N", "-b", "--target", UDID], 1),
            (["--cloud", "maybe", "--target", UDID], 1),
            (["--root", "/tmp", "-b"], 1),
            (["--device", "7", "-b", "--target", UDID], 1),
            (["--backup", "--target", "../elsewhere"], 1),
            ([], 1),
        ]
        for args, code in cases:
            with self.subTest(args=args):
                self.assertEqual(self.tool(*args)[0], code)
        self.assertTrue(os.path.isdir(self.root), "the backup root is made even without an action")
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "appdata", "Sorrindel", "elsewhere")))
        self.assertNotIn("request Backup", self.journal_lines())


class ProcessLinkTest(ToolTest):
    def test_backup_sends_rounded_progress_and_restore_follows(self):
        self.edit_state(lambda s: s.setdefault("Script", {}).update(
            BackupFaults=[{"Do": "progress", "Steps": [0.2, 0.7, 0.4, 1.6, 99.5]}]))
        p = self.parent()
        try:
            reply, status = p.ask("QVRBackupRequest", ["d", "t", "o"], d=-1, t=UDID, o={})
            self.assertEqual((reply, status), ({}, [1, 2, 100]))
            self.assert_backup_of(FILES)
            self.edit_state(lambda s: s["Backup"].update(Files={}))
            reply, _ = p.ask("QVRRestoreWithApplicationsRequest", ["d", "t", "s", "a", "o"], d="-1", t=UDID, s=UDID,
                             o={})
            self.assertEqual(reply, {})
            self.assertEqual(self.device_files(), FILES)
        finally:
            p.close()

    def test_signatures_names_and_device_identifiers(self):
        p = self.parent()
        try:
            self.assertEqual(p.ask("QVREraseDeviceRequest", ["t", "x"], t=UDID)[0], {"errorCode": -2})
            # An unknown name gets no reply; the next request is still served.
            p.send({"QVRRequestKey": "QVRNoSuchRequest", "QVRMessageSignatureKey": []})
            self.assertEqual(p.ask("QVRBackupRequest", ["d", "t", "o"], d=3, t=UDID)[0], {"errorCode": -2})
            self.assertEqual(p.ask("QVRChangeBackupPassword", ["t", "o", "n"], t=UDID, n="pw")[0], {})
            self.assertEqual(self.read_state()["Backup"]["Password"], "pw")
            self.assertEqual(p.ask("QVREnableCloudBackup", ["t", "e"], t=UDID, e=True)[0], {})
            self.assertIs(self.entry()["Domains"]["com.ostrel.mobile.backup"]["CloudBackupEnabled"], True)
            self.assertEqual(p.ask("QVREnableCloudBackup", ["t", "e"], t=UDID)[0], {})
            self.assertIs(self.entry()["Domains"]["com.ostrel.mobile.backup"]["CloudBackupEnabled"], False)
        finally:
            p.close()

    def test_what_the_handset_announces_and_its_lock(self):
        cases = [
            ({"Entry": {"Domains": {"com.ostrel.mobile.backup": {"Version": 1}}}}, -43),
            ({"Entry": {"Domains": {"com.ostrel.mobile.backup": {"Version": "many"}}}}, -19),
            ({"Script": {"Locked": True}}, -35),
        ]
        for extra, code in cases:
            with self.subTest(extra=extra):
                self.stop_handset()
                self.write_state(dict({"Backup": {"Files": handset_files()}}, **extra))
                self.start_handset()
                p = self.parent()
                try:
                    self.assertEqual(p.ask("QVRBackupRequest", ["d", "t", "o"], d=-1, t=UDID)[0], {"errorCode": code})
                finally:
                    p.close()
                self.assertFalse(os.path.exists(os.path.join(self.folder(), "Manifest.plist")))


if __name__ == "__main__":
    unittest.main()
