#!/usr/bin/python3
"""The whole road of a sync: this parent starts the real device helper
through its launcher and asks it to begin a sync; the helper starts the
shipped sync tool through its launcher, which syncs bookmarks with the
simulated handset. The truth is read with sqlite3 and plistlib, the handset's state
with plistlib."""

import os
import plistlib
import shutil
import sqlite3
import subprocess
import threading
import time
import unittest

import parent_test as base

UDID = "SIM0000000000000000000000000000000000001"
CLIENT = "com.ostrel.Sorrindel." + UDID
BOOKMARKS = "com.ostrel.Bookmarks"
MAIL = "com.ostrel.MailAccounts"
ENTITY_KEY = "com.ostrel.tressel.entityname"
BOOKMARK = "com.ostrel.bookmarks.Bookmark"


class EndToEndTest(base.HelperTest):
    def setUp(self):
        super().setUp()
        tools = os.path.join(self.tmp, "tools")
        os.makedirs(tools)
        self.tool = os.path.join(tools, "OstrelSorrindel.exe")
        shutil.copy(os.environ["HELPER_LAUNCHER"], self.tool)
        shutil.copy(os.environ["TOOL_BODY"], os.path.join(tools, "OstrelSorrindel_main.so"))
        for k, name in (("HELPER_VERDAL", "Verdal.so"), ("HELPER_RARAREDARIR", "RARaredArir.so"),
                        ("HELPER_JORV", "Jorv.so")):
            shutil.copy(os.environ[k], os.path.join(tools, name))
        t = self.tmp
        self.env.update({
            "WENDREL_DEVICE_DIR": os.path.join(t, "devices"),
            "WENDREL_LOCK_DIR": os.path.join(t, "locks"),
            "WENDREL_TIME_SCALE": "0.05",
        })
        os.makedirs(self.env["TRESSEL_ROOT"])
        self.state = os.path.join(t, "handset-state.plist")
        self.journal = os.path.join(t, "handset-journal")
        with open(self.state, "wb") as fh:
            plistlib.dump({"DataClasses": {BOOKMARKS: {
                "Records": {"dev-1": {ENTITY_KEY: BOOKMARK, "name": "from the handset", "url": "http://a/"}},
                "ChangeLog": [{"Id": "dev-1"}]}}}, fh)
        ready = os.path.join(t, "handset-ready")
        p = subprocess.Popen(["/usr/bin/python3", os.environ["HANDSET_SIM"], "--device-dir",
                              self.env["WENDREL_DEVICE_DIR"], "--udid", UDID, "--name", "Simulated Handset",
                              "--state", self.state, "--journal", self.journal, "--ready-file", ready,
                              "--unix", os.path.join(t, "sync.sock")], env=self.env)
        self.others.append(p)
        deadline = time.time() + 20
        while not os.path.exists(ready):
            self.assertLess(time.time(), deadline, "handset not ready")
            time.sleep(0.02)
        shutil.copytree(os.environ["HELPER_RESOURCES"], os.path.join(self.tmp, "app", "Resources"))
        if self._testMethodName.endswith("_registered_by_the_helper"):
            return
        # As the helper's registration request does: the tool is the client's alert tool.
        subprocess.run([os.environ["REGISTER_CLIENT"], "--alert-tool", self.tool, CLIENT, "Simulated Handset",
                        "com.ostrel.bookmarks.Folder", BOOKMARK], env=self.env, check=True, timeout=30,
                       stdout=subprocess.DEVNULL)

    def framework_edit(self, *changes):
        """Another client of the framework adds ("id=name") and deletes ("-id") bookmarks."""
        subprocess.run([os.environ["FRAMEWORK_EDIT"], "edit"] + list(changes), env=self.env, check=True,
                       timeout=120, stdout=subprocess.DEVNULL)

    def device_state(self):
        with open(self.state, "rb") as fh:
            return plistlib.load(fh)

    def truth_names(self):
        con = sqlite3.connect(os.path.join(self.env["TRESSEL_ROOT"], "truth.db"))
        try:
            return sorted(plistlib.loads(blob).get("name") for (blob,) in con.execute("SELECT record FROM records"))
        finally:
            con.close()

    def device_names(self):
        with open(self.state, "rb") as fh:
            state = plistlib.load(fh)
        records = state["DataClasses"][BOOKMARKS].get("Records", {})
        return sorted(r.get("name") for r in records.values())

    def sync(self, on_status=None, h=None, data_classes=(BOOKMARKS,)):
        if h is None:
            h = self.start(pipe="helper-%d" % self.next_id())
            h.accept()
        h.send(base.request("QVRBeginSyncRequest", ["d", "t", "p", "l"], d="1", t=UDID, p=self.tool,
                            l=list(data_classes)))
        messages = []
        while True:
            m = h.read(h.conn)
            self.assertIsNotNone(m)
            messages.append(m)
            if m.get("QVRStatus") == "ProgressSyncCompleted" or m == {}:
                return messages
            if on_status:
                on_status(h, m)

    def add_device_record(self, rid, name):
        with open(self.state, "rb") as fh:
            state = plistlib.load(fh)
        entry = state["DataClasses"][BOOKMARKS]
        entry["Records"][rid] = {ENTITY_KEY: BOOKMARK, "name": name, "url": "http://%s/" % rid}
        entry.setdefault("ChangeLog", []).append({"Id": rid})
        with open(self.state, "wb") as fh:
            plistlib.dump(state, fh)

    def children(self, pid):
        out = []
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as fh:
                out += [int(x) for x in fh.read().split()]
        return out

    def test_e2e_a_cancel_through_a_second_helper_changes_nothing(self):
        self.sync()
        self.add_device_record("dev-2", "cancelled one")
        # The framework mingles slowly, so the cancel lands inside the run.
        with open(os.path.join(self.env["TRESSEL_ROOT"], "FaultPlan.plist"), "wb") as fh:
            plistlib.dump([{"operation": "mingle", "action": "delay", "seconds": 3.0}], fh)
        sent = []

        def cancel(h, m):
            if m.get("QVRStatus") == "ProgressSyncPlanPushing" and not sent:
                other = self.start(pipe="canceller-%d" % self.next_id())
                other.accept()
                self.assertEqual(other.ask(base.request("QVRCancelSyncRequest", ["t"], t=UDID)), {})
                sent.append(1)

        messages = self.sync(cancel)
        self.assertTrue(sent)
        cancelled = [m for m in messages if m.get("QVRStatus") == "ProgressSyncPlanCancelled"]
        self.assertEqual(cancelled, [{"QVRStatus": "ProgressSyncPlanCancelled", "QVRDataClassNameKey": BOOKMARKS,
                                      "errorCode": 0}], messages)
        self.assertNotIn("ProgressSyncPlanFinished", [m.get("QVRStatus") for m in messages])
        self.assertEqual(messages[-1], {"QVRStatus": "ProgressSyncCompleted"})
        self.assertEqual(self.truth_names(), ["from the handset"])
        messages = self.sync()
        self.assertIn("ProgressSyncPlanFinished", [m.get("QVRStatus") for m in messages])
        self.assertEqual(self.truth_names(), ["cancelled one", "from the handset"])
        self.assertEqual(self.device_names(), ["cancelled one", "from the handset"])

    def test_e2e_a_killed_tool_loses_nothing(self):
        import random
        self.sync()
        expected = ["from the handset"]
        for seed in (2, 7, 9, 5, 19):
            rng = random.Random(seed)
            at = rng.randint(1, 6)
            print("seed %d: kill after status %d" % (seed, at))
            self.add_device_record("dev-k%d" % seed, "killed %d" % seed)
            seen = []

            def kill(h, m):
                seen.append(m)
                if len(seen) == at:
                    for child in self.children(h.proc.pid):
                        os.kill(child, 9)

            messages = self.sync(kill)
            # Killed before its end: the reply says the tool did not end normally.
            self.assertEqual(messages[-1], {"QVRStatus": "ProgressSyncCompleted", "QVRSyncToolExitStatusKey": -1})
            messages = self.sync()
            self.assertEqual(messages[-1], {"QVRStatus": "ProgressSyncCompleted"}, messages)
            expected.append("killed %d" % seed)
            self.assertEqual(self.truth_names(), sorted(expected))
            self.assertEqual(self.device_names(), sorted(expected))

    def test_e2e_a_sync_runs_from_the_helper_to_the_handset(self):
        self.framework_edit("fw-1=from the computer")
        messages = self.sync()
        statuses = [(m.get("QVRStatus"), m.get("QVRDataClassNameKey")) for m in messages]
        self.assertEqual(statuses, [
            ("ProgressSyncStarting", None),
            ("ProgressSyncPlanPending", BOOKMARKS),
            ("ProgressSyncPlanCreated", BOOKMARKS),
            ("ProgressSyncPlanPushing", BOOKMARKS),
            ("ProgressSyncPlanMingling", BOOKMARKS),
            ("ProgressSyncPlanPulling", BOOKMARKS),
            ("ProgressSyncPlanFinished", BOOKMARKS),
            ("ProgressSyncCompleted", None),
        ], messages)
        self.assertEqual(messages[-1], {"QVRStatus": "ProgressSyncCompleted"})
        both = ["from the computer", "from the handset"]
        self.assertEqual(self.truth_names(), both)
        self.assertEqual(self.device_names(), both)
        with open(self.journal) as fh:
            first_run = len(fh.read())

        # Changes on both sides: the device adds one; the framework adds one
        # and deletes the record it gave before.
        self.add_device_record("dev-2", "second")
        self.framework_edit("fw-2=the computer's second", "-fw-1")
        # A mark the device does not log as a change: a record sent again
        # by the computer would lose it.
        state = self.device_state()
        state["DataClasses"][BOOKMARKS]["Records"]["dev-1"]["untouched"] = True
        with open(self.state, "wb") as fh:
            plistlib.dump(state, fh)
        messages = self.sync()
        self.assertEqual(messages[-1], {"QVRStatus": "ProgressSyncCompleted"})
        self.assertIn("ProgressSyncPlanFinished", [m.get("QVRStatus") for m in messages])
        expected = ["from the handset", "second", "the computer's second"]
        self.assertEqual(self.truth_names(), expected)
        self.assertEqual(self.device_names(), expected)
        self.assertTrue(self.device_state()["DataClasses"][BOOKMARKS]["Records"]["dev-1"].get("untouched"))
        with open(self.journal) as fh:
            second_run = fh.read()[first_run:]
        self.assertIn("SDMessageGetChangesFromDevice", second_run)
        self.assertNotIn("SDMessageGetAllRecordsFromDevice", second_run)

    def test_e2e_a_plan_ended_report_reaches_the_callback_pipe(self):
        h = self.start_long(pipe="long-%d" % self.next_id())
        conn = self.callback_pipe(h)
        reports = []

        def answer():
            try:
                while True:
                    d = h.read(conn)
                    if d is None:
                        return
                    reports.append(d)
                    b = base.body({})
                    conn.send(base.length(len(b)))
                    conn.send(b)
            except OSError:
                return

        conn.settimeout(120)
        t = threading.Thread(target=answer, daemon=True)
        t.start()
        messages = self.sync(h=h)
        self.assertEqual(messages[-1], {"QVRStatus": "ProgressSyncCompleted"}, messages)
        self.assertIn("ProgressSyncPlanFinished", [m.get("QVRStatus") for m in messages])
        deadline = time.time() + 30
        while not reports and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(reports), 1, reports)
        self.assertEqual(reports[0]["QVRRequestKey"], "QVRNoteSyncPlanEndedCallbackRequest")
        self.assertEqual(reports[0]["QVRSyncPlanEndedPlanInfoKey"], {
            "QVRSyncPlanEndedDataClassNames": [BOOKMARKS],
            "QVRSyncPlanEndedClientIdentifiers": [CLIENT],
            "QVRSyncPlanEndedDidFinish": True})
        # The link goes on serving requests.
        self.assertIsInstance(h.ask(base.request("QVRIsSyncEnabledRequest")), dict)

    def test_e2e_a_mail_filter_set_through_the_helper_registered_by_the_helper(self):
        # The helper registers the client, enables mail accounts and keeps
        # the chosen accounts as the filter; the tool sends only those.
        h = self.start_long(pipe="long-%d" % self.next_id())
        self.assertEqual(h.ask(base.request("QVRRegisterClientWithTargetIdentifierAndDisplayNameRequest",
                                            ["a0", "a1", "a2"], a0=UDID, a1="Simulated Handset", a2=self.tool)), {})
        self.assertEqual(h.ask(base.request("QVRSetDataClassInfoForTargetRequest", ["a0", "a1"], a0=UDID,
                                            a1=[{"kQVRDataClassName": MAIL, "kQVRDataClassEnabled": True}])), {})
        subprocess.run([os.environ["FRAMEWORK_EDIT"], "mail", "Joe=IMAPAccount:joe@mail.example.org",
                        "Ann=IMAPAccount:ann@mail.example.org", "Kim=POPAccount:kim@pop.example.org",
                        "Box=EWSAccount:x@ews.example.org"],
                       env=self.env, check=True, timeout=120, stdout=subprocess.DEVNULL)
        # The names the helper offers are the accounts' identities.
        offered = h.ask(base.request("QVRGetCollectionsForDataClassNameRequest", ["a0", "a1"], a0=UDID, a1=MAIL))
        names = sorted(c.get("QVRCollectionName") for c in offered.get("QVRDataClassCollectionsKey", []))
        self.assertIn("IMAP:joe@mail.example.org", names)
        self.assertEqual(h.ask(base.request("QVRSetFilteredCollectionNamesForDataClassNameRequest", ["a0", "a1", "a2"],
                                            a0=UDID, a1=MAIL, a2=["IMAP:joe@mail.example.org",
                                                                  "POP:kim@pop.example.org"])), {})
        messages = self.sync(data_classes=(MAIL,))
        self.assertEqual(messages[-1].get("QVRStatus"), "ProgressSyncCompleted")
        records = self.device_state()["DataClasses"].get(MAIL, {}).get("Records", {})
        got = sorted((r.get("AccountType"), r.get("Username"), r.get("Hostname")) for r in records.values())
        self.assertEqual(got, [("IMAPAccount", "joe", "mail.example.org"), ("POPAccount", "kim", "pop.example.org")])

    def test_e2e_a_one_shot_group_starts_a_quiet_sync(self):
        self.one_shot_quiet_sync()

    def test_e2e_a_one_shot_group_starts_a_quiet_sync_registered_by_the_helper(self):
        h = self.start_long(pipe="long-%d" % self.next_id())
        self.assertEqual(h.ask(base.request("QVRRegisterClientWithTargetIdentifierAndDisplayNameRequest",
                                            ["a0", "a1", "a2"], a0=UDID, a1="Simulated Handset", a2=self.tool)), {})
        self.assertEqual(h.ask(base.request("QVRSetDataClassInfoForTargetRequest", ["a0", "a1"], a0=UDID,
                                            a1=[{"kQVRDataClassName": BOOKMARKS, "kQVRDataClassEnabled": True}])),
                         {})
        self.one_shot_quiet_sync()

    def one_shot_quiet_sync(self):
        progress = self.observe("com.ostrel.ParvexSync.progress", "com.ostrel.tressel.PellinSync.SyncStatusChangedNotification")
        self.framework_edit("fw-1=from the computer")
        subprocess.run([os.environ["FRAMEWORK_EDIT"], "oneshot", CLIENT], env=self.env, check=True, timeout=60,
                       stdout=subprocess.DEVNULL)
        # The framework starts the tool with "--sync CLIENT"; nobody asked the helper.
        both = ["from the computer", "from the handset"]
        deadline = time.time() + 120
        while time.time() < deadline and not (self.device_names() == both and self.truth_names() == both):
            time.sleep(0.1)
        self.assertEqual(self.truth_names(), both)
        self.assertEqual(self.device_names(), both)
        logs = ""
        for folder, _, files in os.walk(self.env["WENDREL_LOG_DIR"]):
            for f in files:
                with open(os.path.join(folder, f), errors="replace") as fh:
                    logs += fh.read()
        self.assertIn("Alert tool invoked for client %s, target id %s, device id set to -1" % (CLIENT, UDID), logs)
        # Quiet: no progress, no status.
        self.assertEqual(self.seen(progress, 0, settle=1.0), [])


def load_tests(loader, tests, pattern):
    suite = unittest.TestSuite()
    for name in loader.getTestCaseNames(EndToEndTest):
        if name.startswith("test_e2e"):
            suite.addTest(EndToEndTest(name))
    return suite


if __name__ == "__main__":
    unittest.main(verbosity=2)
