#!/usr/bin/python3
"""The crash-report copier as its parent runs it: PXCrashReportTool.exe (the
launcher beside PXCrashReportTool_main.so) started with "--pipe", driven
over the process link by this parent, against the simulated handset's
file-conduit service and the simulated crash-report server over TLS. Its
own framing reader and writer, plistlib for the bodies and Python's email
parser for the forms; nothing shared with the tool."""

import base64
import datetime
import email
import email.parser
import os
import plistlib
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

ENV_PATHS = ("TOOL_LAUNCHER", "TOOL_BODY", "TOOL_VERDAL", "TOOL_RARAREDARIR", "TOOL_JORV", "HANDSET_SIM",
             "CRASH_SERVER", "NOTE_POSTER", "LOCK_HOLDER")
UDID = "feedc0de0123456789abcdef0123456789abcdef"
DEVICE = "Field Quillo"
USER, PASSWORD = "reporter", "s3cret-setting"
EPOCH_2001 = datetime.datetime(2001, 1, 1, tzinfo=datetime.timezone.utc).timestamp()
# The sanitizer lanes' settings reach the tool, and a report it leaves (its
# text is all that tells a race from a plain failure) is shown.
SANITIZER_SETTINGS = ("TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")
SANITIZER_MARKS = ("Sanitizer", "runtime error:")


def openssl(cwd, *args):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_pki(folder, names, san=None):
    os.makedirs(folder, exist_ok=True)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl(folder, "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Root")
    for n in names:
        openssl(folder, "req", *ec, "-keyout", n + ".key", "-out", n + ".csr", "-subj", "/CN=" + n)
        extra = []
        if san:
            with open(os.path.join(folder, "san.ext"), "w") as f:
                f.write("subjectAltName=%s\n" % san)
            extra = ["-extfile", "san.ext"]
        openssl(folder, "x509", "-req", "-in", n + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", n + ".pem", "-days", "2", *extra)


def report(name=None, description="Thread 0 crashed", os_version="Quillo OS 4.0", **extra):
    d = {"bug_type": "109", "description": description}
    if name is not None:
        d["name"] = name
    if os_version is not None:
        d["os_version"] = os_version
    d.update(extra)
    return plistlib.dumps(d, fmt=plistlib.FMT_XML)


def parse_form(raw):
    """The request's headers and its form as [(name, value, base64?)]."""
    head, body = raw.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = email.parser.BytesHeaderParser().parsebytes("\r\n".join(lines[1:]).encode("latin-1") + b"\r\n\r\n")
    m = email.message_from_bytes(b"Content-Type: " + headers["Content-Type"].encode() + b"\r\n\r\n" + body)
    assert m.is_multipart() and not m.defects, m.defects
    fields = []
    for p in m.get_payload():
        fields.append((p.get_param("name", header="content-disposition"),
                       p.get_payload(decode=True).decode("utf-8"),
                       p.get("Content-Transfer-Encoding") == "base64"))
    return lines[0], headers, fields


class Tool:
    """One tool process and the parent's end of its pipe."""

    def __init__(self, test, args, pipe=None):
        self.test = test
        self.listener = None
        self.conn = None
        if pipe:
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
            self.listener.bind(os.path.join(test.pipes, pipe))
            self.listener.listen(2)
        n = test.next_id()
        self.out = open(os.path.join(test.tmp, "stdout-%d" % n), "w+b")
        self.err = open(os.path.join(test.tmp, "stderr-%d" % n), "w+b")
        self.proc = subprocess.Popen([test.launcher] + args, env=test.env, stdout=self.out, stderr=self.err,
                                     cwd=test.tmp)
        self.statuses = []

    def accept(self, timeout=30):
        self.listener.settimeout(timeout)
        self.conn, _ = self.listener.accept()
        self.conn.settimeout(120)

    def send(self, d):
        b = plistlib.dumps(d, fmt=plistlib.FMT_XML)
        self.conn.send(struct.pack("<I", len(b)))
        self.conn.send(b)

    def read(self):
        head = self.conn.recv(8)
        if not head:
            return None
        assert len(head) == 4, head
        n = struct.unpack("<I", head)[0]
        b = self.conn.recv(n + 1)
        assert len(b) == n
        return plistlib.loads(b)

    def ask(self, name, keys=(), **values):
        d = {"QVRRequestKey": name, "QVRMessageSignatureKey": list(keys)}
        d.update(values)
        self.send(d)
        while True:
            m = self.read()
            if m is None:
                return None
            if "CrashLogCopyState" in m:
                self.statuses.append(m)
                continue
            return m

    def target(self, name, target=UDID):
        return self.ask(name, ["t"], t=target)

    def finish(self, timeout=60):
        if self.conn:
            self.conn.shutdown(socket.SHUT_RDWR)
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
        text = self.stderr()
        if any(m in text for m in SANITIZER_MARKS):
            sys.stderr.write("---- stderr of %s (exit %s):\n%s\n" % (self.proc.args, self.proc.returncode, text))
        for s in (self.conn, self.listener):
            if s:
                s.close()
        self.out.close()
        self.err.close()


class ToolTest(unittest.TestCase):
    def setUp(self):
        for k in ENV_PATHS:
            self.assertIn(k, os.environ, "run through ctest")
        self.tmp = tempfile.mkdtemp(prefix="crashtool-")
        self.counter = 0
        t = self.tmp
        app = os.path.join(t, "app")
        os.makedirs(app)
        self.launcher = os.path.join(app, "PXCrashReportTool.exe")
        shutil.copy(os.environ["TOOL_LAUNCHER"], self.launcher)
        shutil.copy(os.environ["TOOL_BODY"], os.path.join(app, "PXCrashReportTool_main.so"))
        for k, name in (("TOOL_VERDAL", "Verdal.so"), ("TOOL_RARAREDARIR", "RARaredArir.so"),
                        ("TOOL_JORV", "Jorv.so")):
            shutil.copy(os.environ[k], os.path.join(app, name))
        self.pipes = os.path.join(t, "pipes")
        os.makedirs(self.pipes, mode=0o700)
        self.pki = os.path.join(t, "pki")
        make_pki(self.pki, ["server"], san="IP:127.0.0.1")
        self.pairing = os.path.join(t, "pairing")
        make_pki(self.pairing, ["host", "device"])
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
            "WENDREL_DEVICE_DIR": os.path.join(t, "devices"),
            "WENDREL_LOCK_DIR": os.path.join(t, "locks"),
            "WENDREL_LOG_DIR": os.path.join(t, "logs"),
            "PARVEX_APPDATA_DIR": os.path.join(t, "appdata"),
            "SORVATH_CA_FILE": os.path.join(self.pki, "ca.pem"),
            "CRASHCOPY_TIME_SCALE": "0.2",
            "CRASHCOPY_RESTORE_LOG": os.path.join(t, "RestoreLog"),
        }
        self.env.update({k: os.environ[k] for k in SANITIZER_SETTINGS if k in os.environ})
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        # Every log line written, so the tests can read them.
        os.makedirs(self.env["ZO_PREFERENCES_DIR"])
        with open(os.path.join(self.env["ZO_PREFERENCES_DIR"], "com.ostrel.Wendrel.plist"), "wb") as f:
            plistlib.dump({"LogLevel": 6}, f)
        self.folder = os.path.join(t, "appdata", "Logs", "CrashReporter", "Parvex", DEVICE)
        self.tree = os.path.join(t, "tree")
        os.makedirs(self.tree)
        self.record = os.path.join(t, "record")
        self.tools = []
        self.others = []
        self.server = None
        self.handset = None

    def tearDown(self):
        for h in self.tools:
            h.close()
        for p in self.others:
            if p.poll() is None:
                p.kill()
                p.wait()
            for f in (p.stdin, p.stdout):
                if f:
                    f.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def next_id(self):
        self.counter += 1
        return self.counter

    # ---- peers ----

    def start_server(self, answer="200"):
        port_file = os.path.join(self.tmp, "server.port")
        p = subprocess.Popen(["/usr/bin/python3", os.environ["CRASH_SERVER"], "--record", self.record, "--answer",
                              answer, "--port-file", port_file, "--cert", os.path.join(self.pki, "server.pem"),
                              "--key", os.path.join(self.pki, "server.key")])
        self.others.append(p)
        self.wait_for(lambda: os.path.exists(port_file), "server port")
        with open(port_file) as f:
            self.port = int(f.read())
        self.url = "https://127.0.0.1:%d/convert.jsp" % self.port
        self.configure(self.url)

    def configure(self, url):
        reg = os.path.join(self.env["REGISTRY_DIR"])
        os.makedirs(reg, exist_ok=True)
        with open(os.path.join(reg, "HKEY_LOCAL_MACHINE.reg"), "w", newline="") as f:
            f.write("Windows Registry Editor Version 5.00\r\n\r\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel Inc.\\Parvex Crash Reporter]\r\n"
                    "\"SubmissionURL\"=\"%s\"\r\n\"SubmissionUser\"=\"%s\"\r\n\"SubmissionPassword\"=\"%s\"\r\n\r\n"
                    % (url, USER, PASSWORD))

    def start_handset(self, conduit=None, copy_domain=None, crash_reports=None):
        state = os.path.join(self.tmp, "handset.plist")
        entry = {"Name": DEVICE, "Values": {"ProductName": "Quillo OS", "ProductVersion": "4.0"},
                 "Domains": {"com.ostrel.ParvexCrashCopy": copy_domain or {}}}
        s = {"Entry": entry}
        if conduit:
            s["Conduit"] = conduit
        if crash_reports:
            s["CrashReports"] = crash_reports
        with open(state, "wb") as f:
            plistlib.dump(s, f)
        self.handset_state = state
        ready = os.path.join(self.tmp, "handset.ready")
        p = subprocess.Popen(["/usr/bin/python3", os.environ["HANDSET_SIM"], "--device-dir",
                              self.env["WENDREL_DEVICE_DIR"], "--udid", UDID, "--state", state, "--journal",
                              os.path.join(self.tmp, "journal.txt"), "--ready-file", ready, "--unix",
                              os.path.join(self.tmp, "h.sock")] +
                             ([] if crash_reports else ["--crash-tree", self.tree, "--pairing", self.pairing]),
                             env=dict(os.environ, **{k: v for k, v in self.env.items() if k != "PATH"}))
        self.others.append(p)
        self.wait_for(lambda: os.path.exists(ready), "handset ready")
        self.handset = p

    def put(self, name, data):
        path = os.path.join(self.tree, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def wait_for(self, cond, what, timeout=60):
        deadline = time.time() + timeout
        while not cond():
            self.assertLess(time.time(), deadline, what)
            time.sleep(0.05)

    def received(self):
        if not os.path.isdir(self.record):
            return []
        names = sorted((f for f in os.listdir(self.record) if f.endswith(".req")), key=lambda f: int(f[:-4]))
        out = []
        for n in names:
            with open(os.path.join(self.record, n), "rb") as f:
                out.append(f.read())
        return out

    def forms(self):
        return [parse_form(r) for r in self.received()]

    def tool(self, args=None, pipe="crash"):
        h = Tool(self, args if args is not None else ["--pipe", pipe], pipe=pipe if args is None else None)
        self.tools.append(h)
        if args is None:
            h.accept()
        return h

    def hold_lock(self, name):
        p = subprocess.Popen([os.environ["LOCK_HOLDER"], name], env=self.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE)
        self.others.append(p)
        self.assertEqual(p.stdout.readline(), b"locked\n")
        return p

    def logs(self):
        text = ""
        for root, _, files in os.walk(self.env["WENDREL_LOG_DIR"]):
            for f in files:
                with open(os.path.join(root, f), "rb") as fh:
                    text += fh.read().decode("utf-8", "replace")
        return text

    def local_plists(self):
        if not os.path.isdir(self.folder):
            return []
        return sorted(f for f in os.listdir(self.folder) if f.endswith(".plist"))

    # ---- the whole round ----

    def test_logs_are_copied_and_submitted_end_to_end(self):
        self.start_server()
        self.put("a.plist", report(name="Notes"))
        self.put("b.plist", report(name="Caf\u00e9 \u540d", os_version=None, system_ID="SYS-9"))
        self.put("c.plist", report(name="Mail", description="line 1\nline 2 \u00fc"))
        self.start_handset()
        started = time.time() - EPOCH_2001
        h = self.tool()
        self.assertEqual(h.target("QVRConnectToCrashReportCopyTargetRequest"), {"QVRCrashReportCopyRequestComplete": True})
        self.assertEqual(h.target("QVRGetNumberOfCrashReportsRequest"), {"TotalCrashLogs": 3})
        self.assertEqual(h.target("QVRCopyCrashReportsRequest"), {"QVRCrashReportCopyRequestComplete": True})
        # Status in order: each copied log counted up to three.
        counts = [s["CurrentCrashLogNumber"] for s in h.statuses]
        self.assertEqual(counts, sorted(counts))
        self.assertEqual(counts[-1], 3)
        self.assertIn("Copying diagnostic log 3 of 3", [s["CrashLogCopyStateString"] for s in h.statuses])
        self.assertEqual(self.local_plists(), ["a.plist", "b.plist", "c.plist"])
        self.assertEqual(h.target("QVRGetNumberOfCrashReportsToSubmit"), {"TotalCrashLogsToSubmit": 3})
        self.assertEqual(h.target("QVRSubmitCrashReportsRequest"), {"QVRCrashReportCopyRequestComplete": True})
        # The detached child posts every report and empties the folder.
        self.wait_for(lambda: len(self.received()) == 3 and not self.local_plists(), "three forms")
        ended = time.time() - EPOCH_2001
        self.assertEqual(h.target("QVRDisconnectFromCrashReportCopyTargetRequest"),
                         {"QVRCrashReportCopyRequestComplete": True})
        self.assertEqual(h.finish(), 0)
        by_app = {}
        for line, headers, fields in self.forms():
            self.assertEqual(line, "POST /convert.jsp HTTP/1.1")
            self.assertNotIn("Expect", headers)
            self.assertEqual(headers["Authorization"],
                             "Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode())
            boundary = headers.get_param("boundary", header="content-type")
            self.assertTrue(boundary.startswith("Ostrel-Multipart-Form-Message-"))
            t = int(boundary.rsplit("-", 1)[1])
            self.assertGreaterEqual(t, int(started) - 1)
            self.assertLessEqual(t, int(ended) + 1)
            d = {n: (v, b) for n, v, b in fields}
            by_app[d["app_name"][0]] = (fields, d)
        self.assertEqual(sorted(by_app), ["Café 名", "Mail", "Notes"])
        fields, d = by_app["Notes"]
        self.assertEqual([n for n, _, _ in fields],
                         ["os_version", "crc_version", "host_os_version", "machine_config", "bug_type", "app_name",
                          "page_source", "system_profile"])
        self.assertEqual(d["crc_version"], ("3.0", False))
        self.assertEqual(d["machine_config"], ("Simulated,7", False))
        self.assertTrue(d["host_os_version"][0].startswith("OS:Windows;OSBuild:"))
        self.assertEqual(d["page_source"], ("Thread 0 crashed", True))
        fields, d = by_app["Café 名"]
        self.assertEqual(d["crc_version"], ("2.0", False))
        self.assertEqual(d["app_name"], ("Café 名", True))
        self.assertEqual(d["page_source"], ("System ID: SYS-9\nThread 0 crashed", True))
        self.assertEqual(by_app["Mail"][1]["page_source"], ("line 1\nline 2 \u00fc", True))
        # A second round copies and sends nothing new.
        h = self.tool(pipe="crash2")
        self.assertEqual(h.target("QVRGetNumberOfCrashReportsRequest"), {"TotalCrashLogs": 0})
        self.assertEqual(h.target("QVRCopySubmitCrashReportsRequest"), {"QVRCrashReportCopyRequestComplete": True})
        self.assertEqual(h.finish(), 0)
        self.assertEqual(len(self.received()), 3)
        # No credential in any log line.
        logs = self.logs()
        self.assertIn("Submitting crash logs to the crash report server", logs)
        self.assertNotIn(PASSWORD, logs)
        self.assertNotIn(base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode(), logs)

    def test_killed_at_a_random_point_every_log_still_arrives(self):
        self.start_server()
        n = 12
        for i in range(n):
            self.put("r%02d.plist" % i, report(name="App%02d" % i))
        self.start_handset()
        rng = random.Random(os.getpid())
        # The copier killed mid-copy, then run again.
        h = self.tool()
        h.send({"QVRRequestKey": "QVRCopyCrashReportsRequest", "QVRMessageSignatureKey": ["t"], "t": UDID})
        time.sleep(rng.uniform(0.05, 1.0))
        h.proc.send_signal(signal.SIGKILL)
        h.proc.wait()
        h = self.tool(pipe="again")
        self.assertEqual(h.target("QVRCopyCrashReportsRequest"), {"QVRCrashReportCopyRequestComplete": True})
        self.assertEqual(h.finish(), 0)
        self.assertEqual(self.local_plists(), ["r%02d.plist" % i for i in range(n)])
        # The submission child killed once the first forms arrived, then run again.
        child = self.tool(["--submit", DEVICE])
        first = rng.randint(1, 4)
        self.wait_for(lambda: len(self.received()) >= first, "first forms")
        child.proc.send_signal(signal.SIGKILL)
        child.proc.wait()
        again = self.tool(["--submit", DEVICE])
        self.assertEqual(again.proc.wait(120), 0)
        apps = [d[5][1] for _, _, d in self.forms()]
        self.assertEqual(sorted(set(apps)), ["App%02d" % i for i in range(n)])
        self.assertLessEqual(len(apps) - len(set(apps)), 1, apps)
        self.assertEqual(self.local_plists(), [])

    def test_the_submission_child_holds_nothing_of_the_link(self):
        # A server that never answers keeps the child inside its post.
        self.start_server("stall")
        self.env["SORVATH_STALL_SECONDS"] = "30"
        self.put("a.plist", report(name="Notes"))
        self.start_handset()
        h = self.tool()
        self.assertEqual(h.target("QVRCopyCrashReportsRequest"), {"QVRCrashReportCopyRequestComplete": True})
        self.assertEqual(h.target("QVRSubmitCrashReportsRequest"), {"QVRCrashReportCopyRequestComplete": True})
        self.wait_for(lambda: len(self.received()) == 1, "the child's post")
        wanted = [self.launcher.encode(), b"--submit", DEVICE.encode()]
        child = None
        for pid in os.listdir("/proc"):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if f.read().split(b"\0")[:-1] == wanted:
                        child = int(pid)
            except (OSError, ValueError):
                pass
        self.assertIsNotNone(child)

        def descriptors(pid):
            out = {}
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    out[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                except OSError:
                    pass
            return out

        try:
            mine = descriptors(child)
            tools = descriptors(h.proc.pid)
            self.assertEqual(mine[0], "/dev/null")
            shared = {t for t in tools.values() if t.startswith(("socket:", "pipe:"))} & set(mine.values())
            self.assertEqual(shared, set(), (mine, tools))
            # Its own session: it outlives the tool.
            self.assertEqual(os.getsid(child), child)
        finally:
            os.kill(child, signal.SIGKILL)
        self.assertEqual(h.finish(), 0)

    # ---- locks and cancels ----

    def test_a_second_submitter_gives_way_and_a_second_copier_gets_minus_24(self):
        self.start_server()
        self.put("a.plist", report(name="Notes"))
        self.start_handset()
        h = self.tool()
        self.assertEqual(h.target("QVRCopyCrashReportsRequest"), {"QVRCrashReportCopyRequestComplete": True})
        self.assertEqual(h.finish(), 0)
        holder = self.hold_lock(DEVICE)
        child = self.tool(["--submit", DEVICE])
        self.assertEqual(child.proc.wait(60), 0)
        self.assertEqual(self.received(), [])
        holder.kill()
        holder.wait()
        child = self.tool(["--submit", DEVICE])
        self.assertEqual(child.proc.wait(60), 0)
        self.assertEqual(len(self.received()), 1)
        child = self.tool(["--submit", DEVICE])
        self.assertEqual(child.proc.wait(60), 0)
        self.assertEqual(len(self.received()), 1)
        # The copying lock held by another process.
        self.hold_lock("CrashReportCopyLock-" + DEVICE)
        h = self.tool(pipe="other")
        self.assertEqual(h.target("QVRConnectToCrashReportCopyTargetRequest"), {"errorCode": -24})
        self.assertEqual(h.finish(), 0)

    def test_a_cancel_notification_stops_the_copy_between_files(self):
        for i in range(12):
            self.put("r%02d.plist" % i, report(name="App%d" % i))
        self.start_handset(conduit={"ReadDelay": 0.4})
        h = self.tool()
        h.send({"QVRRequestKey": "QVRCopyCrashReportsRequest", "QVRMessageSignatureKey": ["t"], "t": UDID})
        # Mid-copy: once the first log is home.
        while True:
            m = h.read()
            self.assertIn("CrashLogCopyState", m)
            if m["CurrentCrashLogNumber"] >= 1:
                break
        info = os.path.join(self.tmp, "cancel.plist")
        for target, path in (("unknown-target", info + ".u"), (UDID, info)):
            with open(path, "wb") as f:
                plistlib.dump({"QVRCrashCopyCancelTarget": target}, f)
            subprocess.run([os.environ["NOTE_POSTER"], "com.ostrel.pxcrashcopy.Cancel", "-", path], env=self.env,
                           check=True, timeout=30)
        while True:
            m = h.read()
            self.assertIsNotNone(m)
            if "CrashLogCopyState" not in m:
                break
        # Answered, with fewer logs than the handset holds.
        self.assertIn(m, ({"QVRCrashReportCopyRequestComplete": True}, {"errorCode": -1}))
        self.assertLess(len(self.local_plists()), 12, self.logs())
        self.assertEqual(h.finish(), 0)
        # The unknown target only logs.
        self.assertIn("No crash report copier running for target unknown-target", self.logs())

    def test_a_failed_copy_answers_its_code(self):
        # An older handset whose crash-report service stalls mid-log.
        self.start_handset(crash_reports={"Logs": [{"Name": "A.ips", "Data": b"a" * 10000}], "PieceSize": 1000,
                                          "SystemInfo": {"SysInfoMachineConfigKey": "Simulated,7"},
                                          "Faults": [{"Do": "stall", "Seconds": 20}]})
        h = self.tool()
        self.assertEqual(h.target("QVRCopyCrashReportsRequest"), {"errorCode": -1})
        self.assertEqual(h.finish(), 0)

    # ---- requests ----

    def test_requests(self):
        self.start_handset(copy_domain={"ShouldSubmit": True})
        h = self.tool()
        six = {"QVRRequestKey": "QVRGetNumberOfCrashReportsRequest",
               "QVRMessageSignatureKey": ["a", "b", "c", "d", "e", "f"], "a": UDID}
        h.send(six)
        self.assertEqual(h.read(), {})
        self.assertEqual(h.ask("QVRGetNumberOfCrashReportsRequest", ["missing"]), {"TotalCrashLogs": 0})
        self.assertEqual(h.ask("QVRGetNumberOfCrashReportsToSubmit", ["missing"]), {"TotalCrashLogsToSubmit": 0})
        # A target that is no text gets no copier.
        self.assertEqual(h.ask("QVRConnectToCrashReportCopyTargetRequest", ["t"], t=7), {"errorCode": -22})
        self.assertEqual(h.ask("QVRCopyCrashReportPath", ["t"], t=[UDID]), {"errorCode": -24})
        self.assertEqual(h.ask("QVRSetCrashReportCopyPreferencesRequest", ["t", "p", "s"], t=1, p=True, s=True),
                         {"QVRCrashReportCopyRequestComplete": False})
        self.assertEqual(h.ask("QVRCancelCopySubmitCrashReportsRequest", ["t"], t="nobody"), {})
        self.assertEqual(h.ask("QVRNoSuchRequest", ["t"], t=UDID), {})
        self.assertEqual(h.ask("QVRCopyCrashReportPath", ["t"], t=UDID),
                         {"CrashLogPath": self.folder})
        # "RestoreLogs" preferences stay on the computer.
        self.assertEqual(h.ask("QVRSetCrashReportCopyPreferencesRequest", ["t", "p", "s"], t="RestoreLogs", p=False,
                               s=True), {"QVRCrashReportCopyRequestComplete": True})
        self.assertEqual(h.ask("QVRGetCrashReportCopyPreferencesRequest", ["t"], t="RestoreLogs"),
                         {"QVRCrashReportCopyRequestComplete": True, "QVRCrashReportCopyShouldPromptKey": False,
                          "QVRCrashReportCopyShouldSubmitKey": True})
        # A device target: the handset's submit value, the computer's prompt
        # default, both written back to the handset.
        self.assertEqual(h.ask("QVRGetCrashReportCopyPreferencesRequest", ["t"], t=UDID),
                         {"QVRCrashReportCopyRequestComplete": True, "QVRCrashReportCopyShouldPromptKey": True,
                          "QVRCrashReportCopyShouldSubmitKey": True})
        self.assertEqual(h.ask("QVRSetCrashReportCopyPreferencesRequest", ["t", "p", "s"], t=UDID, p=False, s=False),
                         {"QVRCrashReportCopyRequestComplete": True})
        self.assertEqual(h.ask("QVRGetCrashReportCopyPreferencesRequest", ["t"], t=UDID),
                         {"QVRCrashReportCopyRequestComplete": True, "QVRCrashReportCopyShouldPromptKey": False,
                          "QVRCrashReportCopyShouldSubmitKey": False})
        self.assertEqual(h.finish(), 0)
        self.assertIn("Too many args: 6, message name QVRGetNumberOfCrashReportsRequest\n", h.stderr())

    def test_with_copying_off(self):
        self.start_handset()
        prefs = self.env["ZO_PREFERENCES_DIR"]
        path = os.path.join(prefs, "com.ostrel.MirraneCrashReporter.plist")
        with open(path, "wb") as f:
            plistlib.dump({"CrashCopyEnabled": False}, f)
        h = self.tool()
        self.assertEqual(h.target("QVRCopyCrashReportsRequest"), {"errorCode": -22})
        self.assertEqual(h.target("QVRSubmitCrashReportsRequest"), {"errorCode": -22})
        self.assertEqual(h.target("QVRConnectToCrashReportCopyTargetRequest"), {"errorCode": -22})
        self.assertEqual(h.target("QVRCopySubmitCrashReportsRequest"), {"errorCode": 3})
        self.assertEqual(h.ask("QVRSubmitRestoreLogRequest", ["p", "o"], p="/nonexistent", o={}), {"errorCode": -22})
        self.assertEqual(h.finish(), 0)

    # ---- command lines ----

    def test_command_lines(self):
        self.start_server()
        with open(self.env["CRASHCOPY_RESTORE_LOG"], "w") as f:
            f.write("restore step 1\nrestore step 2\n")
        os.makedirs(os.path.join(self.tmp, "appdata", "Logs", "CrashReporter", "Parvex", "Empty"))
        cases = [
            ([], 1, "Error: invalid arguments to PXCrashReportTool\n"),
            (["--pipe"], 1, "Target not specified. Exiting.\n"),
            (["--submit"], 1, "Target not specified. Exiting.\n"),
            (["--submit", ""], 255, ""),
            (["--submit", "Empty"], 0, ""),
            (["-x", "--target=RestoreLogs"], 0, ""),
        ]
        for args, code, out in cases:
            with self.subTest(args=args):
                t = self.tool(args)
                self.assertEqual(t.proc.wait(60), code)
                self.assertEqual(t.stdout(), out)
        forms = self.forms()
        self.assertEqual(len(forms), 1)
        d = {n: v for n, v, _ in forms[0][2]}
        self.assertEqual(d["bug_type"], "194")
        self.assertEqual(d["app_name"], "QuilloRestore")
        self.assertEqual(d["page_source"], "restore step 1\nrestore step 2\n")
        self.assertTrue(d["host_os_version"].startswith("OS:Windows;OSBuild:"))
        self.assertFalse(os.path.exists(self.env["CRASHCOPY_RESTORE_LOG"] + ".ips"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
