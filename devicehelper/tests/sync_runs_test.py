#!/usr/bin/python3
"""The begin-sync request through the real helper, with a scripted tool in
place of the sync tool: the arguments it gets, the statuses relayed while
it runs and the reply once it has ended."""

import os
import shutil
import time
import unittest

import parent_test as base

CLIENT = "com.ostrel.Sorrindel.T1"
PROGRESS = "com.ostrel.ParvexSync.progress"
COMPUTER_GREATER = "com.ostrel.Tressel.PellinSync.syncVersionMismatchComputerGreater"
DEVICE_GREATER = "com.ostrel.Tressel.PellinSync.syncVersionMismatchDeviceGreater"


def begin(device="5", target="T1", tool=None, names=None, reset=None, clear=None):
    keys, values = ["d", "t", "p"], {"d": device, "t": target, "p": tool}
    for key, value in (("l", names), ("r", reset), ("c", clear)):
        keys.append(key)
        if value is not None:
            values[key] = value
    return base.request("QVRBeginSyncRequest", keys, **values)


@base.own_tests_only
class SyncRunsTest(base.HelperTest):
    def setUp(self):
        super().setUp()
        self.tool = os.path.join(self.tmp, "tool.sh")
        shutil.copy(os.environ["SCRIPTED_TOOL"], self.tool)
        self.args_file = os.path.join(self.tmp, "tool-args")
        self.env["NOTE_POSTER"] = os.environ["NOTE_POSTER"]
        self.env["SCRIPTED_TOOL_ARGS"] = self.args_file

    def script(self, entries):
        lines = []
        for name, obj, info in entries:
            path = "-"
            if info is not None:
                path = os.path.join(self.tmp, "info-%d.plist" % self.next_id())
                with open(path, "wb") as fh:
                    base.plistlib.dump(info, fh)
            lines.append("%s|%s|%s\n" % (name, obj or "-", path))
        path = os.path.join(self.tmp, "script-%d" % self.next_id())
        with open(path, "w") as fh:
            fh.writelines(lines)
        self.env["SCRIPTED_TOOL_SCRIPT"] = path

    def run_sync(self, req, env_end=None):
        if env_end is not None:
            self.env["SCRIPTED_TOOL_END"] = env_end
        h = self.start(pipe="helper-%d" % self.next_id())
        h.accept()
        h.send(req)
        messages = []
        start = time.time()
        while True:
            m = h.read()
            self.assertIsNotNone(m)
            messages.append(m)
            if m.get("QVRStatus") in ("ProgressSyncCompleted", None) or m == {}:
                break
        return messages, time.time() - start

    def tool_args(self):
        with open(self.args_file) as fh:
            return fh.read().splitlines()

    def test_sync_relays_the_progress_table(self):
        progress = lambda word, **extra: (PROGRESS, word, dict({"clientIdentifier": CLIENT}, **extra))
        self.script([
            progress("PendingSync", dataClassName="com.ostrel.Bookmarks", errorCode=0),
            progress("BeginSync", dataClassName="com.ostrel.Bookmarks"),
            progress("Pushing"),
            (PROGRESS, "Pushing", {"clientIdentifier": "com.ostrel.Sorrindel.OTHER", "dataClassName": "x"}),
            (PROGRESS, "Pushing", {"dataClassName": "no client"}),
            progress("Somewhere", dataClassName="com.ostrel.Bookmarks"),
            progress("Mingling", dataClassName="com.ostrel.Bookmarks"),
            progress("Pulling", dataClassName="com.ostrel.Bookmarks"),
            (COMPUTER_GREATER, "com.ostrel.Contacts", {"clientIdentifier": "com.ostrel.Sorrindel.OTHER"}),
            (DEVICE_GREATER, None, None),
            progress("Finished", dataClassName="com.ostrel.Bookmarks", errorCode=0),
            progress("Cancelled", dataClassName="com.ostrel.Contacts", errorCode=-16),
        ])
        messages, _ = self.run_sync(begin(tool=self.tool, names=["com.ostrel.Bookmarks"]))
        B = "com.ostrel.Bookmarks"
        self.assertEqual(messages, [
            {"QVRStatus": "ProgressSyncStarting"},
            {"QVRStatus": "ProgressSyncPlanPending", "QVRDataClassNameKey": B, "errorCode": 0},
            {"QVRStatus": "ProgressSyncPlanCreated", "QVRDataClassNameKey": B},
            {"QVRStatus": "ProgressSyncPlanPushing", "QVRDataClassNameKey": ""},
            {"QVRStatus": "ProgressSyncPlanMingling", "QVRDataClassNameKey": B},
            {"QVRStatus": "ProgressSyncPlanPulling", "QVRDataClassNameKey": B},
            {"QVRStatus": "ProgressVersionMismatchComputerGreater", "QVRDataClassNameKey": "com.ostrel.Contacts"},
            {"QVRStatus": "ProgressVersionMismatchDeviceGreater"},
            {"QVRStatus": "ProgressSyncPlanFinished", "QVRDataClassNameKey": B, "errorCode": 0},
            {"QVRStatus": "ProgressSyncPlanCancelled", "QVRDataClassNameKey": "com.ostrel.Contacts", "errorCode": -16},
            {"QVRStatus": "ProgressSyncCompleted"},
        ])
        self.assertEqual(self.tool_args(), ["--device", "5", "--target", "T1", "--dataclassnames", B])

    def test_sync_options_in_order(self):
        rows = [
            (dict(names=["com.ostrel.Contacts", "com.ostrel.Calendars"], reset=True, clear=True),
             ["--dataclassnames", "com.ostrel.Contacts,com.ostrel.Calendars", "--reset"]),
            (dict(names=["com.ostrel.Contacts"], clear=True), ["--dataclassnames", "com.ostrel.Contacts", "--clear"]),
            (dict(names=[], reset=False), []),
            (dict(), []),
            (dict(target="x --reset"), None),
        ]
        self.script([])
        for kw, options in rows:
            with self.subTest(kw=kw):
                h = self.start(pipe="helper-%d" % self.next_id())
                h.accept()
                h.send(begin(tool=self.tool, **kw))
                self.assertEqual(h.read(), {"QVRStatus": "ProgressSyncStarting"})
                self.assertEqual(h.read(), {"QVRStatus": "ProgressSyncCompleted"})
                if options is None:
                    self.assertEqual(self.tool_args(), ["--device", "5", "--target", "x --reset"])
                else:
                    self.assertEqual(self.tool_args(), ["--device", "5", "--target", "T1"] + options)

    def test_sync_a_tool_that_ends_at_once_is_answered_after_about_3_s(self):
        self.script([])
        messages, took = self.run_sync(begin(tool=self.tool))
        self.assertEqual(messages[-1], {"QVRStatus": "ProgressSyncCompleted"})
        self.assertGreaterEqual(took, 2.8)
        self.assertLess(took, 20)  # the 3 s wait, not a hang, on a loaded machine

    def test_sync_a_missing_or_failing_tool_is_answered_with_an_exit_status(self):
        messages, took = self.run_sync(begin(tool=os.path.join(self.tmp, "no-such-tool")))
        self.assertEqual(messages, [{"QVRStatus": "ProgressSyncCompleted", "QVRSyncToolExitStatusKey": -1}])
        self.assertLess(took, 2.8)  # answered without the 3 s wait
        self.script([])
        for end in ("crash", "3"):
            with self.subTest(end=end):
                messages, _ = self.run_sync(begin(tool=self.tool), env_end=end)
                self.assertEqual(messages[-1], {"QVRStatus": "ProgressSyncCompleted", "QVRSyncToolExitStatusKey": -1})

    def test_sync_refuses_bad_values_and_starts_nothing(self):
        rows = [
            ("device not a number", begin(device="abc", tool=self.tool)),
            ("device with a tail", begin(device="5x", tool=self.tool)),
            ("empty device", begin(device="", tool=self.tool)),
            ("empty target", begin(target="", tool=self.tool)),
            ("control character", begin(target="a\tb", tool=self.tool)),
            ("comma in a data class", begin(tool=self.tool, names=["a,b"])),
            ("long target", begin(target="T" * 1024, tool=self.tool)),
            ("no device", begin(device=None, tool=self.tool)),
        ]
        for what, req in rows:
            with self.subTest(what):
                if req["d"] is None:
                    del req["d"]
                h = self.start(pipe="helper-%d" % self.next_id())
                h.accept()
                h.send(req)
                self.assertEqual(h.read(), {})
                self.assertFalse(os.path.exists(self.args_file))


def load_tests(loader, tests, pattern):
    suite = unittest.TestSuite()
    for name in loader.getTestCaseNames(SyncRunsTest):
        if name.startswith("test_sync"):
            suite.addTest(SyncRunsTest(name))
    return suite


if __name__ == "__main__":
    unittest.main(verbosity=2)
