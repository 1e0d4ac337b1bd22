#!/usr/bin/python3
"""A parent application for the device helper: it creates the pipe, starts
OstrelParvexHelper.exe (the launcher beside OstrelParvexHelper_main.so) with
"--pipe" and talks to it as a real process. Its own framing reader and writer
and plistlib for the bodies; nothing shared with the helper."""

import os
import plistlib
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

ENV_PATHS = ("HELPER_LAUNCHER", "HELPER_BODY", "HELPER_VERDAL", "HELPER_RARAREDARIR", "HELPER_JORV",
             "NOTE_OBSERVER", "NOTE_POSTER", "PLAN_SESSION")
CAP = 4 * 1024 * 1024


def length(n):
    return struct.pack("<I", n)


def body(d):
    return plistlib.dumps(d, fmt=plistlib.FMT_XML)


def request(name, keys=(), **values):
    d = {"QVRRequestKey": name, "QVRMessageSignatureKey": list(keys)}
    d.update(values)
    return d


class Helper:
    """One helper process and the parent's end of its pipe."""

    def __init__(self, test, args, pipe="helper", serve=True, env=None):
        self.test = test
        self.listener = None
        self.conn = None
        if serve:
            self.listener = test.make_pipe(pipe)
        out = open(os.path.join(test.tmp, "stdout-%d" % test.next_id()), "w+b")
        err = open(os.path.join(test.tmp, "stderr-%d" % test.next_id()), "w+b")
        self.out, self.err = out, err
        self.proc = subprocess.Popen([test.launcher] + args, env=env or test.env, stdout=out, stderr=err,
                                     cwd=test.tmp)

    def accept(self, timeout=20):
        self.listener.settimeout(timeout)
        self.conn, _ = self.listener.accept()
        self.conn.settimeout(20)
        return self.conn

    def send_raw(self, *messages):
        for m in messages:
            self.conn.send(m)

    def send(self, d):
        b = body(d)
        self.send_raw(length(len(b)), b)

    def read(self, conn=None):
        conn = conn or self.conn
        head = conn.recv(8)
        if len(head) == 0:
            return None
        assert len(head) == 4, head
        n = struct.unpack("<I", head)[0]
        b = conn.recv(n + 1)
        assert len(b) == n, (len(b), n)
        d = plistlib.loads(b)
        assert isinstance(d, dict)
        return d

    def ask(self, d):
        self.send(d)
        return self.read()

    def wait(self, timeout=20):
        return self.proc.wait(timeout)

    def stdout(self):
        self.out.seek(0)
        return self.out.read().decode("utf-8", "replace")

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode("utf-8", "replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for s in (self.conn, self.listener):
            if s:
                s.close()
        self.out.close()
        self.err.close()


def own_tests_only(cls):
    """A test class built on HelperTest runs its own tests, not these again."""
    for name in vars(HelperTest):
        if name.startswith("test_") and name not in vars(cls):
            setattr(cls, name, None)
    return cls


class HelperTest(unittest.TestCase):
    def setUp(self):
        for k in ENV_PATHS:
            self.assertIn(k, os.environ, "run through ctest")
        self.tmp = tempfile.mkdtemp(prefix="devicehelper-")
        self.counter = 0
        app = os.path.join(self.tmp, "app")
        os.makedirs(app)
        self.launcher = os.path.join(app, "OstrelParvexHelper.exe")
        shutil.copy(os.environ["HELPER_LAUNCHER"], self.launcher)
        shutil.copy(os.environ["HELPER_BODY"], os.path.join(app, "OstrelParvexHelper_main.so"))
        for k, name in (("HELPER_VERDAL", "Verdal.so"), ("HELPER_RARAREDARIR", "RARaredArir.so"),
                        ("HELPER_JORV", "Jorv.so")):
            shutil.copy(os.environ[k], os.path.join(app, name))
        self.pipes = os.path.join(self.tmp, "pipes")
        os.makedirs(self.pipes, mode=0o700)
        t = self.tmp
        self.env = {
            "PATH": "/usr/bin:/bin",
            "HOME": os.path.join(t, "home"),
            "XDG_CONFIG_HOME": os.path.join(t, "config"),
            "XDG_DATA_HOME": os.path.join(t, "data"),
            "XDG_STATE_HOME": os.path.join(t, "state"),
            "XDG_RUNTIME_DIR": os.path.join(t, "runtime"),
            "REGISTRY_DIR": os.path.join(t, "registry"),
            "JORV_CAPTURE_FILE": os.path.join(t, "jorv.log"),
            "JORV_SOCKET_PATH": os.path.join(t, "no-syslog"),
            "RARAREDARIR_DUMP_DIR": os.path.join(t, "dumps"),
            "OS_PIPE_DIR": self.pipes,
            "ZO_DISTRIBUTED_NOTIFICATION_DIR": os.path.join(t, "notes"),
            "ZO_PREFERENCES_DIR": os.path.join(t, "prefs"),
            "TRESSEL_ROOT": os.path.join(t, "tressel"),
            "WENDREL_LOG_DIR": os.path.join(t, "logs"),
            "DEVICEHELPER_TIME_SCALE": "0.05",
        }
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.helpers = []
        self.others = []

    def tearDown(self):
        for s in getattr(self, "others_socks", []):
            s.close()
        for h in self.helpers:
            h.close()
        for p in self.others:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def next_id(self):
        self.counter += 1
        return self.counter

    def make_pipe(self, name):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.bind(os.path.join(self.pipes, name))
        s.listen(2)
        return s

    def start(self, args=None, **kw):
        pipe = kw.pop("pipe", "helper")
        h = Helper(self, args if args is not None else ["--pipe", pipe], pipe=pipe, **kw)
        self.helpers.append(h)
        return h

    def start_long(self, pipe="helper"):
        h = Helper(self, ["--pipe", pipe, "--parentPipe"], pipe=pipe)
        self.helpers.append(h)
        h.accept()
        return h

    def observe(self, *names):
        folder = os.path.join(self.tmp, "seen-%d" % self.next_id())
        os.makedirs(folder)
        p = subprocess.Popen([os.environ["NOTE_OBSERVER"], folder] + list(names), env=self.env)
        self.others.append(p)
        deadline = time.time() + 20
        while not os.path.exists(os.path.join(folder, "ready")):
            self.assertLess(time.time(), deadline, "observer not ready")
            time.sleep(0.02)
        return folder

    def seen(self, folder, count, settle=0.5):
        deadline = time.time() + 20
        while True:
            files = sorted((f for f in os.listdir(folder) if f.endswith(".plist")), key=lambda f: int(f[:-6]))
            if len(files) >= count or time.time() > deadline:
                break
            time.sleep(0.02)
        time.sleep(settle)
        files = sorted((f for f in os.listdir(folder) if f.endswith(".plist")), key=lambda f: int(f[:-6]))
        out = []
        for f in files:
            with open(os.path.join(folder, f), "rb") as fh:
                out.append(plistlib.load(fh))
        return out

    def post(self, name, obj, info):
        path = "-"
        if info is not None:
            path = os.path.join(self.tmp, "info-%d.plist" % self.next_id())
            with open(path, "wb") as fh:
                plistlib.dump(info, fh)
        subprocess.run([os.environ["NOTE_POSTER"], name, obj or "-", path], env=self.env, check=True, timeout=20)

    # ---- single link ----

    def test_one_request_one_reply(self):
        h = self.start()
        h.accept()
        self.assertEqual(h.ask(request("QVRIsSyncEnabledRequest")), {"QVRIsSyncEnabledKey": True})
        self.assertEqual(h.ask(request("QVRCancelSyncRequest", ["t"], t="x")), {})
        h.conn.shutdown(socket.SHUT_RDWR)
        self.assertEqual(h.wait(), 0)

    def test_framing_ends_the_link_without_reply(self):
        d = body({"QVRRequestKey": "QVRIsSyncEnabledRequest", "QVRMessageSignatureKey": []})
        arr = body(["not", "a", "dictionary"])
        cases = [
            ("body shorter than its length", [length(len(d) + 10), d]),
            ("length and body in one message", [length(len(d)) + d]),
            ("length 0", [length(0)]),
            ("length above the cap", [length(CAP + 1), d]),
            ("root not a dictionary", [length(len(arr)), arr]),
            ("parent closes", []),
        ]
        for what, messages in cases:
            with self.subTest(what):
                h = self.start(pipe="f%d" % self.next_id())
                h.accept()
                try:
                    h.send_raw(*messages)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the helper may end the link before the rest arrives
                if not messages:
                    h.conn.shutdown(socket.SHUT_RDWR)
                self.assertEqual(h.wait(), 0, h.stdout())
                h.conn.settimeout(2)
                try:
                    rest = h.conn.recv(16)
                except (socket.timeout, OSError):
                    rest = b""
                self.assertEqual(rest, b"", what)

    def test_dispatcher_answers_empty(self):
        h = self.start()
        h.accept()
        cases = [
            ("no name", {"QVRMessageSignatureKey": []}),
            ("other letter case", request("QVRisSyncEnabledRequest")),
            ("no signature", {"QVRRequestKey": "QVRIsSyncEnabledRequest"}),
            ("seven keys", request("QVRCancelSyncRequest", list("abcdefg"), a="x")),
            ("key without entry", request("QVRCancelSyncRequest", ["t"])),
            ("wrong type", request("QVRCancelSyncRequest", ["t"], t=12)),
        ]
        for what, req in cases:
            with self.subTest(what):
                self.assertEqual(h.ask(req), {})
        h.conn.shutdown(socket.SHUT_RDWR)
        self.assertEqual(h.wait(), 0)
        self.assertIn("Too many args: 7, message name QVRCancelSyncRequest\n", h.stderr())

    def test_cancels_post_one_notification_each(self):
        names = ["com.ostrel.Tressel.PellinSync.Cancel", "com.ostrel.dunmarch.Cancel",
                 "com.ostrel.pxcrashcopy.Cancel"]
        folder = self.observe(*names)
        h = self.start()
        h.accept()
        for req in ("QVRCancelSyncRequest", "QVRCancelSyncRequest", "QVRCancelBackupRestoreRequest",
                    "QVRCancelCrashCopyRequest"):
            self.assertEqual(h.ask(request(req, ["target"], target="abc")), {})
        # Without a target nothing is posted.
        self.assertEqual(h.ask(request("QVRCancelSyncRequest", ["target"])), {})
        seen = self.seen(folder, 4)
        self.assertEqual(seen, [
            {"name": names[0], "userInfo": {"target": "abc"}},
            {"name": names[0], "userInfo": {"target": "abc"}},
            {"name": names[1], "userInfo": {"QVRBackupCancelTarget": "abc"}},
            {"name": names[2], "userInfo": {"QVRCrashCopyCancelTarget": "abc"}},
        ])

    def test_other_command_lines_open_no_pipe(self):
        for args in (["--pipe", "p1", "--parentpipe"], ["--pipeX", "p1"], ["--pipe"], []):
            with self.subTest(args=args):
                listener = self.make_pipe("p1")
                try:
                    h = self.start(args, serve=False)
                    self.assertEqual(h.wait(), 0)
                    listener.settimeout(0.2)
                    with self.assertRaises(socket.timeout):
                        listener.accept()
                finally:
                    listener.close()
                    os.unlink(os.path.join(self.pipes, "p1"))

    def test_names_outside_the_folder_are_refused(self):
        h = self.start(["--pipe", "../escape"], serve=False)
        self.assertEqual(h.wait(), 0)
        self.assertIn("Couldn't connect to parent pipe ../escape, error 22", h.stdout())

    @unittest.skipUnless(os.geteuid() == 0, "needs root to serve as another user")
    def test_a_pipe_served_by_another_user_is_refused(self):
        path = os.path.join(self.pipes, "other")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        s.bind(path)
        pid = os.fork()
        if pid == 0:
            try:
                os.setgid(65534)
                os.setuid(65534)
                s.listen(1)  # the listening socket's owner is whoever listens
                time.sleep(10)
            finally:
                os._exit(0)
        try:
            time.sleep(0.3)
            h = self.start(["--pipe", "other"], serve=False)
            self.assertEqual(h.wait(), 0)
            self.assertIn("Couldn't connect to parent pipe other, error 13", h.stdout())
        finally:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            s.close()

    # ---- long-running form and the callback pipe ----

    def callback_pipe(self, h, name="cb"):
        cb = self.make_pipe(name)
        h.send(request("QVRSetUpNotificationPipeRequest", ["n"], n=name))
        cb.settimeout(20)
        conn, _ = cb.accept()
        conn.settimeout(20)
        self.assertEqual(h.read(), {})
        self.others_socks = getattr(self, "others_socks", []) + [cb, conn]
        return conn

    def session(self, how, *entities):
        os.makedirs(self.env["TRESSEL_ROOT"], exist_ok=True)
        subprocess.run([os.environ["PLAN_SESSION"], "com.ostrel.test.client", how] + list(entities), env=self.env,
                       check=True, timeout=60)

    def plan_ended(self, info, obj="HarloPlanEndedObject"):
        self.post("HarloPlanChangedNotification", obj, info)

    def expect_callback(self, h, conn):
        d = h.read(conn)
        self.assertEqual(d["QVRRequestKey"], "QVRNoteSyncPlanEndedCallbackRequest")
        self.assertEqual(d["QVRMessageSignatureKey"], ["QVRSyncPlanEndedPlanInfoKey"])
        b = body({})
        conn.send(length(len(b)))
        conn.send(b)
        return d["QVRSyncPlanEndedPlanInfoKey"]

    def expect_nothing(self, conn, wait=1.0):
        conn.settimeout(wait)
        with self.assertRaises(socket.timeout):
            conn.recv(16)
        conn.settimeout(20)

    def test_plan_ends_reach_the_callback_pipe(self):
        h = self.start_long()
        # Before the set-up nothing goes anywhere, and the helper lives on.
        self.plan_ended({"HarloPlanStatusKey": "HarloPlanStatusFinished"})
        time.sleep(0.5)
        conn = self.callback_pipe(h)
        # A session of the framework, run by another process of the user.
        self.session("finish", "com.ostrel.contacts.Contact", "com.ostrel.contacts.Group")
        self.assertEqual(self.expect_callback(h, conn), {
            "QVRSyncPlanEndedDataClassNames": ["com.ostrel.Contacts"],
            "QVRSyncPlanEndedClientIdentifiers": ["com.ostrel.test.client"],
            "QVRSyncPlanEndedDidFinish": True})
        self.session("cancel", "com.ostrel.bookmarks.Bookmark")
        self.assertEqual(self.expect_callback(h, conn), {
            "QVRSyncPlanEndedDataClassNames": ["com.ostrel.Bookmarks"],
            "QVRSyncPlanEndedClientIdentifiers": ["com.ostrel.test.client"],
            "QVRSyncPlanEndedDidFinish": False})
        self.plan_ended({"HarloPlanStatusKey": "HarloPlanStatusFinished"})
        self.assertEqual(self.expect_callback(h, conn), {"QVRSyncPlanEndedDidFinish": True})
        self.plan_ended({"HarloPlanStatusKey": "HarloPlanStatusCancelled"})
        self.assertEqual(self.expect_callback(h, conn), {"QVRSyncPlanEndedDidFinish": False})
        self.plan_ended({"HarloPlanStatusKey": "HarloPlanStatusFinished"}, obj="HarloPlanStartedObject")
        self.plan_ended({"HarloPlanStatusKey": "HarloPlanStatusFinished"}, obj=None)
        self.expect_nothing(conn)
        # Requests go on meanwhile.
        self.assertEqual(h.ask(request("QVRIsSyncEnabledRequest")), {"QVRIsSyncEnabledKey": True})
        h.conn.shutdown(socket.SHUT_RDWR)
        self.assertEqual(h.wait(), 0)

    def test_a_parent_that_never_answers_does_not_block_the_next_set_up(self):
        h = self.start_long()
        conn = self.callback_pipe(h)
        self.plan_ended({"HarloPlanStatusKey": "HarloPlanStatusFinished"})
        self.assertIsNotNone(h.read(conn))  # and no answer
        started = time.time()
        conn2 = self.callback_pipe(h, "cb2")
        self.assertLess(time.time() - started, 15)
        # The late answer on the old pipe answers nothing any more.
        b = body({"late": True})
        try:
            conn.send(length(len(b)))
            conn.send(b)
        except OSError:
            pass
        self.plan_ended({"HarloPlanStatusKey": "HarloPlanStatusFinished"})
        self.assertEqual(self.expect_callback(h, conn2), {"QVRSyncPlanEndedDidFinish": True})

    def test_a_set_up_with_a_missing_pipe_answers_empty(self):
        h = self.start_long()
        self.assertEqual(h.ask(request("QVRSetUpNotificationPipeRequest", ["n"], n="missing")), {})
        self.plan_ended({"HarloPlanStatusKey": "HarloPlanStatusFinished"})
        time.sleep(0.5)
        self.assertEqual(h.ask(request("QVRIsSyncEnabledRequest")), {"QVRIsSyncEnabledKey": True})
        self.assertIsNone(h.proc.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
