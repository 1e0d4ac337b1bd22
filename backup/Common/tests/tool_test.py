#!/usr/bin/python3
"""The backup tool's edge cases, as a parent application meets them: the
real OstrelDunmarch.exe (the launcher beside OstrelDunmarch_main.so) against
the simulated handset's backup service, mostly as a process-link child of
this parent (the plain command-line cases are in command_line_tool_test.cpp,
the main process-link cases in process_link_tool_test.cpp, both on Linux and
under Wine). The backup tree is
read with plistlib and hashlib, the handset's state with plistlib; nothing
is shared with the tool."""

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
            # The attach wait (30 s) becomes 9 s: room for a loaded machine to
            # start the handset and the tool, short for the cases that wait it out.
            "DUNMARCH_TIME_SCALE": "0.3",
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
        # Beside the file and renamed over it: the simulator never reads half a file.
        with open(self.state + ".edit", "wb") as f:
            plistlib.dump(state, f)
        os.replace(self.state + ".edit", self.state)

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

    def prefs(self, domain="com.ostrel.Dunmarch", **values):
        os.makedirs(self.env["ZO_PREFERENCES_DIR"], exist_ok=True)
        path = os.path.join(self.env["ZO_PREFERENCES_DIR"], domain + ".plist")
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


class EdgeTest(ToolTest):
    """The engine's and the actions' edge cases, seen from outside."""

    def keys_of(self, name):
        return [line.split(" ")[2:] for line in self.journal_lines() if line.startswith("keys %s " % name)]

    def hellos(self):
        return self.journal_lines().count("recv Hello")

    def test_responses_of_the_device(self):
        self.assertEqual(self.backup()[0], 0)
        # Content comes out even with an error code; content that is no text is an error, never output.
        self.script(BackupFaults=[{"Do": "error", "Message": "Info", "Code": 204, "Content": "partial info\n"}])
        self.assertEqual(self.tool("--info", "--source", UDID, "--target", UDID)[:2], (1, "partial info\n"))
        self.script(BackupFaults=[{"Do": "wrong-types", "Message": "List", "Field": "Content"}])
        self.assertEqual(self.tool("--list", "--source", UDID, "--target", UDID)[:2], (1, ""))
        self.script(BackupFaults=[])
        p = self.parent()
        try:
            # A refused old password without a description is -31.
            self.assertEqual(p.ask("QVRChangeBackupPassword", ["t", "o", "n"], t=UDID, o="not it", n="x")[0],
                             {"errorCode": -31})
            self.assertEqual(p.ask("QVRRestoreWithApplicationsRequest", ["d", "t", "s", "a", "o"], d=-1, t=UDID,
                                   s=UDID)[0], {})
            self.assertEqual(p.ask("QVREnableCloudBackup", ["t", "e"], t=UDID, e=False)[0], {})
        finally:
            p.close()
        self.assertEqual(self.keys_of("Restore")[-1], ["MessageName,SourceIdentifier,TargetIdentifier", "target=" + UDID],
                         "absent arguments leave their keys out")
        self.assertEqual(self.keys_of("EnableCloudBackup")[-1], ["CloudBackupState,MessageName", "target=None"])
        self.assertEqual(self.journal_lines().count("recv Message Hello"), self.journal_lines().count("recv Hello"),
                         "one Hello per connection")

    def test_a_root_directory_option_moves_the_root_for_the_rest_of_the_process(self):
        alt = os.path.join(self.tmp, "elsewhere", "root")
        p = self.parent()
        try:
            self.assertEqual(p.ask("QVRBackupRequest", ["d", "t", "o"], d=-1, t=UDID, o={"RootDirectory": alt})[0], {})
            self.assertTrue(os.path.exists(os.path.join(alt, UDID, "Manifest.plist")))
            self.assertFalse(os.path.exists(os.path.join(self.folder(), "Manifest.plist")))
            self.assertIn("MessageName,Options,TargetIdentifier", self.keys_of("Backup")[-1][0])
            self.edit_state(lambda s: s["Backup"].update(Files={}))
            self.assertEqual(p.ask("QVRRestoreWithApplicationsRequest", ["d", "t", "s", "a", "o"], d=-1, t=UDID,
                                   s=UDID, a=["com.ostrel.game"])[0], {})
        finally:
            p.close()
        self.assertEqual(self.device_files(), FILES)
        self.assertEqual(self.keys_of("Restore")[-1][0],
                         "ApplicationIDs,MessageName,SourceIdentifier,TargetIdentifier")

    def test_version_one_backups_and_a_version_one_preference(self):
        old = os.path.join(self.root, "OLD1")
        os.makedirs(old)
        with open(os.path.join(old, "Status.plist"), "wb") as f:
            plistlib.dump({"Backup Success": True}, f)
        before = self.hellos()
        for args in (["--info"], ["--list"], ["--extract", "x"], ["--remove", "x"]):
            with self.subTest(args=args):
                self.assertEqual(self.tool(*(args + ["--source", "OLD1", "--target", UDID]))[0], 1)
        self.assertEqual(self.hellos(), before, "nothing asked of the device")
        # A backup with the preference "Version" 1 connects, then refuses.
        self.prefs(Version=1)
        self.assertEqual(self.backup()[0], 1)
        # The tool may end before the handset has read its hello.
        deadline = time.time() + 30
        while self.hellos() < before + 1:
            self.assertLess(time.time(), deadline, "the handset never got the hello")
            time.sleep(0.05)
        self.assertEqual(self.hellos(), before + 1)
        self.assertNotIn("request Backup", self.journal_lines())

    def test_the_target_is_chosen_among_attached_devices(self):
        sock = os.path.join(self.tmp, "handset.sock")

        def device(udid, version, activation="Activated"):
            entry = {"UDID": udid, "Name": udid, "Paired": True, "Locked": False,
                     "Values": {"ProductVersion": version, "ActivationState": activation},
                     "Domains": {"com.ostrel.mobile.backup": {"Version": 2}},
                     "Services": {"com.ostrel.dunmarch2": {"Path": sock}}}
            path = os.path.join(self.env["WENDREL_DEVICE_DIR"], udid + ".plist")
            with open(path + ".tmp", "wb") as f:
                plistlib.dump(entry, f, fmt=plistlib.FMT_BINARY)
            os.replace(path + ".tmp", path)

        for udid, version, activation in (("DEV41", "4.1", "Activated"), ("DEV49", "4.9", "Activated"),
                                          ("DEV410", "4.10", "Activated"), ("DEV50", "5.0", "Unactivated"),
                                          ("DEV39", "3.9", "Activated")):
            device(udid, version, activation)
        self.assertEqual(self.backup()[0], 0)
        info = os.path.join(self.folder(), "Info.plist")
        with open(info, "rb") as f:
            data = plistlib.load(f)
        data.update({"Unique Identifier": "SOMEONE-ELSE", "Product Version": "4.0"})
        with open(info, "wb") as f:
            plistlib.dump(data, f)
        self.assertEqual(self.tool("--restore", "--source", UDID)[0], 0)
        self.assertEqual(self.keys_of("Restore")[-1][1], "target=DEV410", "4.10 is newer than 4.9")
        # The device that made the backup wins at once, in lower case.
        device("someone-else", "3.0")
        self.assertEqual(self.tool("--restore", "--source", UDID)[0], 0)
        self.assertEqual(self.keys_of("Restore")[-1][1], "target=someone-else")
        # Too old for the backup: none is chosen.
        for name in os.listdir(self.env["WENDREL_DEVICE_DIR"]):
            if name.startswith(("DEV4", "someone")):
                os.unlink(os.path.join(self.env["WENDREL_DEVICE_DIR"], name))
        data["Product Version"] = "9.0"
        with open(info, "wb") as f:
            plistlib.dump(data, f)
        self.assertEqual(self.tool("--restore", "--source", UDID)[0], 1)

    def test_the_source_prompt(self):
        self.assertEqual(self.backup()[0], 0)
        os.makedirs(os.path.join(self.root, "OTHER"))
        with open(os.path.join(self.root, "OTHER", "Info.plist"), "wb") as f:
            plistlib.dump({"Device Name": "Another Handset"}, f)
        code, out, _ = self.tool("--list", "--target", UDID, stdin=b"nine\n7\n2\n")
        self.assertEqual(code, 0)
        self.assertIn("1. Another Handset (OTHER)\n2. Simulated Handset (%s)\n\n" % UDID, out)
        self.assertEqual(out.count("Please select a backup (1-2): "), 3)
        self.assertIn("HomeDomain:Media/photo.jpg\n", out)
        self.assertEqual(self.tool("--list", "--target", UDID, stdin=b"nine\n")[0], 1, "end of input chooses none")


class FaultTest(ToolTest):
    """A failed or interrupted backup never costs the earlier one."""

    def setUp(self):
        super().setUp()
        self.assertEqual(self.backup()[0], 0)
        self.earlier = self.assert_backup_of(FILES)
        self.newer = dict(FILES)
        self.newer["HomeDomain-Media/photo.jpg"] = ("HomeDomain", "Media/photo.jpg", b"a newer photo" * 300)
        self.newer["HomeDomain-Library/new.txt"] = ("HomeDomain", "Library/new.txt", b"new" * 5000)
        self.edit_state(lambda s: s["Backup"].update(Files=handset_files(self.newer)))

    def faulty_backup(self, faults, **prefs):
        if prefs:
            self.prefs(**prefs)
        self.script(BackupFaults=faults)
        p = self.parent()
        try:
            reply, _ = p.ask("QVRBackupRequest", ["d", "t", "o"], d=-1, t=UDID, o={})
        finally:
            p.close()
        self.script(BackupFaults=[])
        return reply

    def assert_earlier_backup_whole(self):
        snap = self.snapshot()
        for name, data in self.earlier.items():
            self.assertEqual(snap.get(name), data, name)
        self.assertFalse([n for n in snap if ".wrpart." in n], "temporary files left behind")
        self.assert_still_restorable(FILES)

    def assert_still_restorable(self, files):
        if self.handset.poll() is not None:
            self.start_handset()
        code, out, err = self.tool("--list", "--source", UDID, "--target", UDID)
        self.assertEqual(code, 0, err)
        self.assertEqual(out.splitlines(), sorted("%s:%s" % (d, p) for d, p, _ in files.values()))
        self.assertEqual(self.tool("--restore", "--source", UDID, "--target", UDID)[0], 0)
        self.assertEqual(self.device_files(), files)

    def test_bad_replies_are_errors_and_cost_nothing(self):
        cases = [
            ([{"Do": "hello-version", "Version": 2.0}], -1),
            ([{"Do": "hello-version", "Version": 3.0}], -1),
            ([{"Do": "wrong-types", "Message": "Hello", "Field": "ProtocolVersion"}], -1),
            ([{"Do": "wrong-types", "Message": "Backup", "Field": "ErrorCode"}], -1),
            ([{"Do": "unasked", "Message": "Backup", "Name": "Surprise"}], -1),
            ([{"Do": "error", "Message": "Backup", "Code": 105, "Description": "disk full"}], -36),
            ([{"Do": "error", "Message": "Backup", "Code": 206}], -1),
            ([{"Do": "drop", "At": 3}], -10),
        ]
        for faults, code in cases:
            with self.subTest(faults=faults):
                before = len(self.journal_lines())
                self.assertEqual(self.faulty_backup(faults), {"errorCode": code})
                if faults[0]["Do"] in ("hello-version",) or faults[0].get("Message") == "Hello":
                    self.assertNotIn("request Backup", self.journal_lines()[before:], "no request after a bad hello")
                self.assert_earlier_backup_whole()

    def test_a_silent_handset_ends_after_the_inactivity_limit(self):
        started = time.time()
        self.assertEqual(self.faulty_backup([{"Do": "silence", "Message": "Backup"}], InactivityLimit=1.5),
                         {"errorCode": -10})
        self.assertLess(time.time() - started, 60)
        self.assert_earlier_backup_whole()

    def test_a_handset_killed_at_a_random_step(self):
        import random
        rng = random.Random(38)
        # A backup of the newer files takes about 17 frames of the service.
        steps = sorted(rng.sample(range(2, 18), 6))
        for at in steps:
            with self.subTest(at=at):
                print("killing the handset at frame %d" % at)
                reply = self.faulty_backup([{"Do": "die", "At": at}])
                try:
                    self.handset.wait(20 if reply != {} else 1)
                except subprocess.TimeoutExpired:
                    self.assertEqual(reply, {})
                self.start_handset() if self.handset.poll() is not None else None
                snap = self.snapshot()
                manifest = plistlib.loads(snap["Manifest.plist"])
                self.assertFalse([n for n in snap if ".wrpart." in n], "temporary files left behind")
                if reply == {}:
                    # Killed after its answer: the newer backup is whole.
                    self.assert_backup_of(self.newer)
                    self.assert_still_restorable(self.newer)
                    return
                self.assertEqual(reply, {"errorCode": -10})
                if set(manifest["Files"]) == set(FILES):
                    self.assert_earlier_backup_whole()
                else:
                    # Killed after the new manifest was in place: every file it lists is there.
                    for e in manifest["Files"].values():
                        self.assertEqual(hashlib.sha1(snap[e["Digest"]]).hexdigest(), e["Digest"])
                    self.assert_still_restorable(self.newer)
                    return
                self.edit_state(lambda s: s["Backup"].update(Files=handset_files(self.newer)))

    def test_a_detached_handset_ends_the_backup(self):
        self.script(BackupFaults=[{"Do": "slow", "Seconds": 1.0}])
        p = self.parent()
        try:
            before = len(self.journal_lines())
            p.send({"QVRRequestKey": "QVRBackupRequest", "QVRMessageSignatureKey": ["d", "t", "o"], "d": -1, "t": UDID})
            deadline = time.time() + 30
            while "request Backup" not in self.journal_lines()[before:]:
                self.assertLess(time.time(), deadline)
                time.sleep(0.05)
            self.stop_handset()
            reply = p.read()
            while reply is not None and "QVRBackupPercentageKey" in reply:
                reply = p.read()
            self.assertEqual(reply, {"errorCode": -10})
        finally:
            p.close()
        self.script(BackupFaults=[])
        self.start_handset()
        self.assert_earlier_backup_whole()

    def test_escaping_paths_are_refused_and_nothing_lands_outside_the_root(self):
        outside = os.path.join(self.tmp, "outside")
        os.makedirs(outside)
        os.symlink(outside, os.path.join(self.folder(), "link"))
        paths = ["../escaped", "../../escaped", "/%s/abs" % outside.strip("/"), "%s/../../escaped" % UDID,
                 "%s/link/escaped" % UDID, "%s\\..\\escaped" % UDID, "c:escaped", "%s/./x" % UDID, ""]
        for path in paths:
            with self.subTest(path=path):
                self.assertEqual(self.faulty_backup([{"Do": "escape", "Path": path}]), {"errorCode": -36})
                self.assertEqual(os.listdir(outside), [])
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "appdata", "Sorrindel", "escaped")))
                self.assertFalse(os.path.exists(os.path.join(self.tmp, "appdata", "escaped")))
                snap = self.snapshot()
                for name, data in self.earlier.items():
                    self.assertEqual(snap.get(name), data, name)
        os.unlink(os.path.join(self.folder(), "link"))
        self.assert_still_restorable(FILES)


class HelperTest(ToolTest):
    """The device helper beside the tool: its cancel and its backup requests."""

    def setUp(self):
        super().setUp()
        for k in ("HELPER_LAUNCHER", "HELPER_BODY"):
            self.assertIn(k, os.environ, "run through ctest")
        app = os.path.dirname(self.launcher)
        self.helper_launcher = os.path.join(app, "OstrelParvexHelper.exe")
        shutil.copy(os.environ["HELPER_LAUNCHER"], self.helper_launcher)
        shutil.copy(os.environ["HELPER_BODY"], os.path.join(app, "OstrelParvexHelper_main.so"))
        self.env.update({"TRESSEL_ROOT": os.path.join(self.tmp, "tressel"), "TZ": "UTC"})

    def helper(self):
        name = "helper-%d" % len(self.others)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        sock.bind(os.path.join(self.pipes, name))
        sock.listen(1)
        p = subprocess.Popen([self.helper_launcher, "--pipe", name], env=self.env, cwd=self.tmp,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.others.append(p)
        h = Parent.__new__(Parent)
        h.sock, h.proc = sock, p
        sock.settimeout(30)
        h.conn, _ = sock.accept()
        return h

    def slow_request(self, name, keys, **values):
        """Starts a slow request on a tool; answers the parent once the handset is working on it."""
        self.script(BackupFaults=[{"Do": "slow", "Seconds": 0.7}])
        p = self.parent()
        before = len(self.journal_lines())
        d = {"QVRRequestKey": name, "QVRMessageSignatureKey": list(keys)}
        d.update(values)
        p.send(d)
        deadline = time.time() + 30
        word = "request " + ("Backup" if name == "QVRBackupRequest" else "Restore")
        while word not in self.journal_lines()[before:]:
            self.assertLess(time.time(), deadline, "the handset never got the request")
            time.sleep(0.05)
        return p

    def reply_of(self, p):
        while True:
            m = p.read()
            if m is None or "QVRBackupPercentageKey" not in m:
                return m

    def cancel(self, target):
        h = self.helper()
        try:
            self.assertEqual(h.ask("QVRCancelBackupRestoreRequest", ["t"], t=target)[0], {})
        finally:
            h.close()

    def test_the_helpers_cancel_stops_a_backup_and_a_restore_of_its_target(self):
        for name, keys, values in (
                ("QVRBackupRequest", ["d", "t", "o"], {"d": -1, "t": UDID}),
                ("QVRRestoreWithApplicationsRequest", ["d", "t", "s", "a", "o"], {"d": -1, "t": UDID, "s": UDID})):
            with self.subTest(request=name):
                if name != "QVRBackupRequest":
                    self.script(BackupFaults=[])
                    self.assertEqual(self.backup()[0], 0)
                    earlier = self.snapshot()
                p = self.slow_request(name, keys, **values)
                try:
                    self.cancel(UDID)
                    self.assertEqual(self.reply_of(p), {"errorCode": -21})
                finally:
                    p.close()
                if name != "QVRBackupRequest":
                    self.assertEqual(self.snapshot(), earlier)

    def test_a_cancel_of_another_target_is_ignored(self):
        p = self.slow_request("QVRBackupRequest", ["d", "t", "o"], d=-1, t=UDID)
        try:
            self.cancel("SOMEONEELSE")
            self.assertEqual(self.reply_of(p), {})
        finally:
            p.close()
        self.assert_backup_of(FILES)

    def test_the_helper_reads_and_archives_the_tools_backups(self):
        self.edit_state(lambda s: s["Backup"].update(Password="pw", Applications={
            "com.ostrel.game": {"AppInfo": {"Name": "Game"}, "Extra": 1}}))
        self.assertEqual(self.backup()[0], 0)
        # A fixture beside it, made as an older backup component would.
        old = os.path.join(self.root, "OLDER")
        os.makedirs(old)
        inner = plistlib.dumps({"Version": "6.2", "Applications": {"com.ostrel.old": {"AppInfo": {"Name": "Old"}}}})
        with open(os.path.join(old, "Manifest.plist"), "wb") as f:
            plistlib.dump({"Version": "6.2", "Data": inner,
                           "Date": __import__("datetime").datetime(2020, 5, 6, 7, 8, 9)}, f)
        with open(os.path.join(old, "Info.plist"), "wb") as f:
            plistlib.dump({"Display Name": "Older", "Product Version": "4.9", "Product Type": "Quillo1,1",
                           "Last Backup Date": __import__("datetime").datetime(2020, 5, 6, 7, 8, 9)}, f)
        h = self.helper()
        try:
            sources = h.ask("QVRGetSourcesForRestoreRequest", ["f"], f=self.root)[0]["QVRSourcesForRestoreKey"]
            by_id = {s["Source Identifier"]: s for s in sources}
            self.assertEqual(set(by_id), {UDID, "OLDER"})
            mine = by_id[UDID]
            self.assertEqual((mine["Is Encrypted"], mine["Contains Application Data"]), (True, True))
            self.assertEqual(mine["Unique Identifier"], UDID)
            self.assertEqual(mine["Backup Path"], self.folder())
            apps = h.ask("QVRGetBackupApplications", ["f", "t"], f=self.root, t=UDID)[0]["QVRBackupApplicationsKey"]
            self.assertEqual(apps, {"com.ostrel.game": {"AppInfo": {"Name": "Game"}, "Extra": 1}})
            apps = h.ask("QVRGetBackupApplications", ["f", "t"], f=self.root, t="OLDER")[0]["QVRBackupApplicationsKey"]
            self.assertEqual(apps, {"com.ostrel.old": {"Name": "Old"}})
            compatible = h.ask("QVRGetCompatibleSourcesForRestoreRequest", ["f", "d"], f=self.root,
                               d={"Product Version": "4.10", "Product Type": "Quillo1,1"})[0]["QVRSourcesForRestoreKey"]
            self.assertIn("OLDER", {s["Source Identifier"] for s in compatible}, "4.9 restores onto 4.10")
            for bad in ("..", "/", "\\", ""):
                self.assertEqual(h.ask("QVRGetBackupInfo", ["t"], t=bad)[0], {"errorCode": -32})
            self.assertEqual(h.ask("QVBArchiveBackupRequest", ["t"], t="OLDER")[0], {})
            self.assertTrue(os.path.isdir(os.path.join(self.root, "OLDER-20200506-070809")))
            self.assertEqual(h.ask("QVRGetBackupInfo", ["t"], t="OLDER")[0], {"errorCode": -32})
            self.assertEqual(h.ask("QVBArchiveBackupRequest", ["t"], t="..")[0], {})
            self.assertEqual(sorted(os.listdir(self.root)), sorted([UDID, "OLDER-20200506-070809"]))
        finally:
            h.close()
        # The tool still restores from its own tree afterwards.
        self.assertEqual(self.tool("--restore", "--source", UDID, "--target", UDID, "-P", "pw")[0], 0)


if __name__ == "__main__":
    unittest.main()
