#!/usr/bin/python3
"""Sync clients, data-class settings, filters, collections, providers,
framework switches and preferences through the real helper in its
long-running form, with a simulated handset and the framework in a private
root. What one helper sets is read back through a second one started
afresh, from the simulated handset's record and from the preference files
(plistlib), and through the framework tool, another program of the user."""

import datetime
import os
import plistlib
import shutil
import signal
import sqlite3
import subprocess
import time
import unittest

import parent_test as base

TOOL = os.environ.get("FRAMEWORK_TOOL")
TETHERED = "com.ostrel.mobile.tethered_sync"
BOOKMARKS, CALENDARS, CONTACTS = "com.ostrel.Bookmarks", "com.ostrel.Calendars", "com.ostrel.Contacts"
MAIL, NOTES = "com.ostrel.MailAccounts", "com.ostrel.Notes"
SUPPORTED = [BOOKMARKS, CALENDARS, CONTACTS, MAIL, NOTES]
CAL = "com.ostrel.calendars."
CON = "com.ostrel.contacts."
CAL_FILTER = [CAL + n for n in ("Calendar", "Event", "Task", "AudioAlarm", "DisplayAlarm", "Recurrence")]


def req(name, *values):
    """A request whose i-th signature key is "a<i>"; None leaves the key
    without an entry (an absent argument)."""
    keys = ["a%d" % i for i in range(len(values))]
    return base.request(name, keys, **{k: v for k, v in zip(keys, values) if v is not None})


def client_id(target):
    return "com.ostrel.Sorrindel." + target


@base.own_tests_only
class ClientRequestsTest(base.HelperTest):
    def setUp(self):
        super().setUp()
        for k in ("FRAMEWORK_TOOL", "HANDSET_SIM", "HELPER_RESOURCES"):
            self.assertIn(k, os.environ, "run through ctest")
        shutil.copytree(os.environ["HELPER_RESOURCES"], os.path.join(self.tmp, "app", "Resources"))
        self.devices = os.path.join(self.tmp, "devices")
        os.makedirs(self.devices, mode=0o700)
        self.prefs = self.env["ZO_PREFERENCES_DIR"]
        self.env["WENDREL_DEVICE_DIR"] = self.devices
        # The device listener's retry waits (0 to 8 s) become a hundredth.
        self.env["WENDREL_TIME_SCALE"] = "0.01"
        self.fault_file = os.path.join(self.tmp, "faults.plist")
        self.env["TRESSEL_FAULT_PLAN"] = self.fault_file
        self.handsets = []

    def tearDown(self):
        for p in self.handsets:
            if p.poll() is None:
                p.terminate()
                p.wait(20)
        super().tearDown()

    # ---- the helper, the framework, the handset, the preferences ----

    def helper(self):
        return self.start_long(pipe="helper-%d" % self.next_id())

    def ask(self, *request, helper=None):
        """One request through a helper of its own (afresh) unless one is given."""
        h = helper or self.helper()
        reply = h.ask(req(*request))
        if helper is None:
            self.finish(h)
        return reply

    def finish(self, h):
        h.conn.close()
        h.conn = None
        self.assertEqual(h.wait(), 0, h.stdout())

    def tool(self, *args, stdin=None):
        r = subprocess.run([TOOL] + list(args), env=self.env, capture_output=True, timeout=60, input=stdin)
        self.assertEqual(r.returncode, 0, (args, r.stderr))
        return plistlib.loads(r.stdout) if r.stdout else None

    def client(self, target):
        return self.tool("client", client_id(target))

    def put_records(self, records):
        path = os.path.join(self.tmp, "records-%d.plist" % self.next_id())
        with open(path, "wb") as fh:
            plistlib.dump(records, fh)
        self.tool("put", path)

    def faults(self, *entries):
        with open(self.fault_file, "wb") as fh:
            plistlib.dump(list(entries), fh)

    def handset(self, udid, version="4.2", tethered=None, values=None):
        state = os.path.join(self.tmp, "handset-%s.plist" % udid)
        entry_values = {"ProductVersion": version} if values is None else values
        with open(state, "wb") as fh:
            plistlib.dump({"DataClasses": {}, "Entry": {"Values": entry_values,
                                                          "Domains": {TETHERED: tethered or {}}}}, fh)
        ready = os.path.join(self.tmp, "ready-%s" % udid)
        p = subprocess.Popen(["/usr/bin/python3", os.environ["HANDSET_SIM"], "--device-dir", self.devices, "--udid",
                              udid, "--state", state, "--unix", os.path.join(self.tmp, "sock-%s" % udid),
                              "--ready-file", ready], env=self.env)
        self.handsets.append(p)
        deadline = time.time() + 30
        while not os.path.exists(ready):
            self.assertLess(time.time(), deadline, "handset not ready")
            self.assertIsNone(p.poll())
            time.sleep(0.02)
        return p

    def device_record(self, udid):
        with open(os.path.join(self.devices, udid + ".plist"), "rb") as fh:
            return plistlib.load(fh)

    def edit_device_record(self, udid, change):
        entry = self.device_record(udid)
        change(entry)
        tmp = os.path.join(self.devices, ".%s.edit" % udid)
        with open(tmp, "wb") as fh:
            plistlib.dump(entry, fh, fmt=plistlib.FMT_BINARY)
        os.rename(tmp, os.path.join(self.devices, udid + ".plist"))

    def pref_file(self, domain):
        return os.path.join(self.prefs, domain + ".plist")

    def read_prefs(self, domain):
        path = self.pref_file(domain)
        if not os.path.exists(path):
            return {}
        with open(path, "rb") as fh:
            return plistlib.load(fh)

    def write_prefs(self, domain, values):
        os.makedirs(self.prefs, exist_ok=True)
        with open(self.pref_file(domain), "wb") as fh:
            plistlib.dump(values, fh, fmt=plistlib.FMT_BINARY)

    def register(self, target, name="Phone", tool="/opt/tool/OstrelSorrindel.exe", helper=None):
        self.assertEqual(self.ask("QVRRegisterClientWithTargetIdentifierAndDisplayNameRequest", target, name, tool,
                                  helper=helper), {})

    def info(self, target, helper=None):
        reply = self.ask("QVRGetDataClassInfoForTargetRequest", target, helper=helper)
        return {d["kQVRDataClassName"]: (d["kQVRDataClassEnabled"], d["kQVRDataClassReset"])
                for d in reply["QVRDataClassInfoKey"]}

    def collections(self, target, data_class, helper=None):
        reply = self.ask("QVRGetCollectionsForDataClassNameRequest", target, data_class, helper=helper)
        return reply.get("QVRDataClassCollectionsKey")

    def filter_of(self, target, data_class):
        for f in self.client(target)["Filters"]:
            if f["DataClassName"] == data_class:
                return f
        return None

    # ---- registration ----

    def test_registration_follows_the_handset(self):
        self.register("T1", name="")
        c = self.client("T1")
        self.assertTrue(c["Values"]["ClientDescriptionPath"].endswith("/Resources/ClientDescription.plist"))
        self.assertEqual(c["Enabled"], [])
        self.assertEqual(c["DisplayName"], "Quillo @ T1")
        self.assertTrue(c["ImagePath"].endswith("/Resources/PellinSyncClientImages.icns"))
        self.assertEqual(c["AlertToolPath"], "/opt/tool/OstrelSorrindel.exe")
        self.assertEqual(self.filter_of("T1", CALENDARS)["Criteria"], {"CalendarFilterDayLimitKey": 30})
        self.assertEqual(self.ask("QVRGetClientIdentifierAndDisplayNameForTargetRequest", "T1"),
                         {"QVRClientIdentifierKey": client_id("T1"), "QVRDisplayNameKey": "Quillo @ T1"})
        self.assertEqual(self.ask("QVRGetCalendarDayLimitRequest", "T1"), {"QVRCalendarDayLimitKey": 30})
        self.assertFalse(c["ShouldSynchronize"]["HarloClientTypeApplication"])

        # Contacts on, calendars off; then the 4.2 handset comes.
        self.assertEqual(self.ask("QVRSetDataClassInfoForTargetRequest", "T1",
                                  [{"kQVRDataClassName": CONTACTS, "kQVRDataClassEnabled": True}]), {})
        self.handset("T1", "4.2")
        self.write_prefs("com.ostrel.sync.FakeOrvida", {"TrickleSync": True})
        self.register("T1", name="Ann's phone")
        c = self.client("T1")
        self.assertTrue(c["Values"]["ClientDescriptionPath"].endswith("/Resources/ClientDescription40.plist"))
        self.assertIn(CAL + "CalendarOrder", c["Supported"])
        # The description's new calendar entities came in on, the old ones
        # were off: the half-enabled calendars are switched off whole.
        self.assertFalse([e for e in c["Enabled"] if e.startswith(CAL)])
        self.assertIn(CON + "Contact", c["Enabled"])
        self.assertEqual(c["DisplayName"], "Ann's phone")
        self.assertEqual(self.filter_of("T1", CALENDARS)["Criteria"],
                         {"CalendarFilterDayLimitKey": 30, "CalendarFilterBirthdayCalendarKey": True})
        self.assertTrue(all(c["ShouldSynchronize"][t] for t in
                            ("HarloClientTypeApplication", "HarloClientTypeDevice", "HarloClientTypeServer")))
        info = self.info("T1")
        self.assertEqual(info[CONTACTS], (True, False))
        self.assertEqual(info[CALENDARS], (False, False))

        # The helper's own "TrickleSync" comes first.
        self.write_prefs("OstrelParvexHelper.exe", {"TrickleSync": False})
        self.register("T1")
        self.assertFalse(self.client("T1")["ShouldSynchronize"]["HarloClientTypeServer"])

        self.assertEqual(self.ask("QVRUnregisterTargetRequest", "T1"), {})
        self.assertFalse(self.client("T1")["Registered"])
        self.assertEqual(self.ask("QVRGetClientIdentifierAndDisplayNameForTargetRequest", "T1"), {})

    def test_a_client_unregistered_by_another_helper_is_not_used_from_the_cache(self):
        h = self.helper()
        self.register("U1", helper=h)
        h.ask(req("QVRSetDataClassInfoForTargetRequest", "U1",
                  [{"kQVRDataClassName": CONTACTS, "kQVRDataClassEnabled": True}]))
        self.assertEqual(self.info("U1", helper=h)[CONTACTS], (True, False))
        self.assertEqual(self.ask("QVRUnregisterTargetRequest", "U1"), {})
        self.assertEqual(self.info("U1", helper=h)[CONTACTS], (False, False))
        self.assertEqual(h.ask(req("QVRSetCalendarDayLimitRequest", "U1", 4)), {})
        self.assertEqual(h.ask(req("QVRGetCalendarDayLimitRequest", "U1")), {"QVRCalendarDayLimitKey": 30})
        self.finish(h)
        self.assertFalse(self.client("U1")["Registered"])

    def test_localhost_never_touches_device_values(self):
        # A device entry that happens to carry the name: it must not be read.
        entry = {"UDID": "localhost", "Name": "x", "Paired": True, "Values": {"ProductVersion": "1.0"},
                 "Domains": {TETHERED: {"Contacts": {"DisableTethered": True}}}}
        path = os.path.join(self.devices, "localhost.plist")
        with open(path, "wb") as fh:
            plistlib.dump(entry, fh)
        with open(path, "rb") as fh:
            before = fh.read()
        h = self.helper()
        self.register("localhost", helper=h)
        self.assertEqual(h.ask(req("QVRSetDataClassInfoForTargetRequest", "localhost",
                                   [{"kQVRDataClassName": CONTACTS, "kQVRDataClassEnabled": True}])), {})
        self.assertEqual(self.info("localhost", helper=h)[CONTACTS], (True, False))
        self.finish(h)
        with open(path, "rb") as fh:
            self.assertEqual(fh.read(), before)
        c = self.client("localhost")
        self.assertTrue(c["Values"]["ClientDescriptionPath"].endswith("/ClientDescription50.plist"))
        self.assertTrue(self.filter_of("localhost", CALENDARS)["Criteria"]["CalendarFilterBirthdayCalendarKey"])

    def test_trickle_sync_from_the_second_domain_only_when_the_first_has_none(self):
        for own, second, expected in ((None, True, True), (True, None, True), (None, None, False), (False, True, False)):
            with self.subTest(own=own, second=second):
                for domain, value in (("OstrelParvexHelper.exe", own), ("com.ostrel.sync.FakeOrvida", second)):
                    self.write_prefs(domain, {} if value is None else {"TrickleSync": value})
                self.register("TS")
                self.assertEqual(self.client("TS")["ShouldSynchronize"]["HarloClientTypeDevice"], expected)

    # ---- data-class info and the handset's tethered-sync domain ----

    def test_data_class_info_and_the_handsets_switches(self):
        self.handset("H1", "4.2", tethered={
            "Contacts": {"DisableTethered": True, "SyncingOS": "Quillo"},
            "Calendars": {"DisableTethered": "yes", "Other": 1},
            "Bookmarks": "not a dictionary",
            "Unknown": {"DisableTethered": True}})
        self.register("H1")
        self.assertEqual(self.ask("QVRSetDataClassInfoForTargetRequest", "H1", [
            {"kQVRDataClassName": CONTACTS, "kQVRDataClassEnabled": True},
            {"kQVRDataClassName": CALENDARS, "kQVRDataClassEnabled": False},
            {"kQVRDataClassName": BOOKMARKS, "kQVRDataClassEnabled": True, "kQVRDataClassReset": True},
            {"kQVRDataClassName": MAIL, "kQVRDataClassEnabled": "yes"},
            {"kQVRDataClassEnabled": True},
            "not a dictionary"]), {})
        domain = self.device_record("H1")["Domains"][TETHERED]
        self.assertEqual(domain["Contacts"], {"DisableTethered": False, "SyncingOS": "Windows"})
        self.assertEqual(domain["Calendars"], {"DisableTethered": "yes", "Other": 1, "SyncingOS": "Quillo"})
        self.assertEqual(domain["Bookmarks"], {"DisableTethered": False, "SyncingOS": "Windows"})
        self.assertNotIn("Mail Accounts", domain)
        info = self.info("H1")
        self.assertEqual(list(info), SUPPORTED)
        self.assertEqual(info[CONTACTS], (True, False))
        self.assertEqual(info[BOOKMARKS], (True, True))
        self.assertEqual(info[CALENDARS], (False, False))
        self.assertEqual(info[MAIL], (False, False))

        # The handset turns contacts off: not enabled, and the client's
        # contact entities are switched off.
        self.edit_device_record("H1", lambda e: e["Domains"][TETHERED]["Contacts"].update(DisableTethered=True))
        self.assertEqual(self.info("H1")[CONTACTS], (False, False))
        self.assertFalse([e for e in self.client("H1")["Enabled"] if e.startswith(CON)])

        # Refresh of everything: anchors emptied, mail accounts replaced.
        self.assertEqual(self.ask("QVRSetRefreshForAllDataClassesForTargetRequest", "H1"), {})
        c = self.client("H1")
        self.assertEqual(c["Values"]["PellinSyncClientComputerAnchorKey"], {})
        self.assertIn("com.ostrel.mail.Account", c["Replace"])
        self.assertEqual(self.ask("QVRSetRefreshForAllDataClassesForTargetRequest", "NOCLIENT"), {})

    def test_a_target_without_a_client(self):
        self.assertEqual(self.info("NOCLIENT"), {n: (False, False) for n in SUPPORTED})
        self.assertEqual(self.ask("QVRGetSupportedDataClassNamesRequest"), {"QVRDataClassNamesKey": SUPPORTED})
        self.assertEqual(self.ask("QVRGetCalendarDayLimitRequest", "NOCLIENT"), {"QVRCalendarDayLimitKey": 30})
        self.assertEqual(self.ask("QVRGetNewRecordCalendarNameRequest", "NOCLIENT"),
                         {"QVRNewRecordCalendarNameKey": "Home"})
        self.assertEqual(self.ask("QVRGetNewRecordGroupNameRequest", "NOCLIENT"), {})
        self.assertEqual(self.ask("QVRGetLastSyncDateForDataClassRequest", "NOCLIENT", CONTACTS), {})
        self.assertEqual(self.ask("QVRGetLastSyncDateForDataClassRequest", "NOCLIENT", "com.ostrel.Nothing"), {})
        self.assertEqual(self.ask("QVRSetCalendarDayLimitRequest", "NOCLIENT", 3), {})
        self.assertFalse(self.client("NOCLIENT")["Registered"])

    # ---- filters and collections ----

    def archived_filters(self, target):
        db = sqlite3.connect(os.path.join(self.env["TRESSEL_ROOT"], "truth.db"))
        try:
            (state,) = db.execute("SELECT state FROM clients WHERE id = ?", (client_id(target),)).fetchone()
        finally:
            db.close()
        return plistlib.loads(plistlib.loads(state)["Filters"])

    def test_day_limit_and_choices_are_kept_as_filters(self):
        self.register("F1")
        h = self.helper()
        self.assertEqual(h.ask(req("QVRSetCalendarDayLimitRequest", "F1", 12)), {})
        self.assertEqual(h.ask(req("QVRSetFilteredCollectionNamesForDataClassNameRequest", "F1", CALENDARS,
                                   ["Work", "Home", 7])), {})
        self.assertEqual(h.ask(req("QVRSetFilteredCollectionNamesForDataClassNameRequest", "F1", CONTACTS,
                                   ["Family"])), {})
        self.assertEqual(h.ask(req("QVRSetFilteredCollectionNamesForDataClassNameRequest", "F1", MAIL,
                                   ["IMAP:joe@mail.example.org"])), {})
        self.assertEqual(h.ask(req("QVRSetNewRecordCalendarNameRequest", "F1", "Work")), {})
        self.assertEqual(h.ask(req("QVRSetNewRecordGroupNameRequest", "F1", "Family")), {})
        # Wrong types change nothing.
        for request in (req("QVRSetCalendarDayLimitRequest", "F1", "abc"),
                        req("QVRSetCalendarDayLimitRequest", "F1", True),
                        req("QVRSetCalendarDayLimitRequest", "F1"),
                        req("QVRSetFilteredCollectionNamesForDataClassNameRequest", "F1", CONTACTS, "Family"),
                        req("QVRSetNewRecordGroupNameRequest", "F1", 5)):
            self.assertEqual(h.ask(request), {})
        self.finish(h)

        self.assertEqual(self.ask("QVRGetCalendarDayLimitRequest", "F1"), {"QVRCalendarDayLimitKey": 12})
        self.assertEqual(self.ask("QVRGetNewRecordCalendarNameRequest", "F1"), {"QVRNewRecordCalendarNameKey": "Work"})
        self.assertEqual(self.ask("QVRGetNewRecordGroupNameRequest", "F1"), {"QVRNewRecordGroupNameKey": "Family"})
        values = self.client("F1")["Values"]
        self.assertEqual((values["PellinSyncNewRecordCalendarKey"], values["PellinSyncNewRecordGroupKey"]),
                         ("Work", "Family"))
        # Decoded by the filter class in another process...
        cal = self.filter_of("F1", CALENDARS)
        self.assertEqual(cal["EntityNames"], CAL_FILTER)
        self.assertEqual(cal["Criteria"], {"CalendarFilterDayLimitKey": 12, "CalendarFilterCalendarsKey": ["Work", "Home"]})
        self.assertEqual(self.filter_of("F1", CONTACTS)["Criteria"], {"ContactsFilterGroupsKey": ["Family"]})
        self.assertEqual(self.filter_of("F1", CONTACTS)["EntityNames"][:2], [CON + "Group", CON + "Contact"])
        mail = self.filter_of("F1", MAIL)
        self.assertEqual((mail["EntityNames"], mail["Criteria"]),
                         (["com.ostrel.mail.Account"], ["IMAP:joe@mail.example.org"]))
        # ...and, archived, readable by plistlib with the filter's three keys.
        archive = self.archived_filters("F1")
        keyed = [o for o in archive["$objects"] if isinstance(o, dict) and "DataClassFilterDataClassName" in o]
        self.assertEqual(len(keyed), 3)
        self.assertIn("DataClassFilter", [o.get("$classname") for o in archive["$objects"] if isinstance(o, dict)])
        for o in keyed:
            self.assertIn("DataClassFilterEntityNames", o)
            self.assertIn("DataClassFilterCriteria", o)

        # Empty choices remove their keys; nothing left removes the filter.
        h = self.helper()
        h.ask(req("QVRSetFilteredCollectionNamesForDataClassNameRequest", "F1", CONTACTS, []))
        h.ask(req("QVRSetFilteredCollectionNamesForDataClassNameRequest", "F1", CALENDARS, []))
        h.ask(req("QVRSetCalendarDayLimitRequest", "F1", 0))
        self.assertEqual(h.ask(req("QVRGetCalendarDayLimitRequest", "F1")), {"QVRCalendarDayLimitKey": 0})
        self.finish(h)
        self.assertIsNone(self.filter_of("F1", CONTACTS))
        self.assertIsNone(self.filter_of("F1", CALENDARS))

        # Only the sync tool's last-filter date left: the filter goes too.
        criteria = os.path.join(self.tmp, "criteria.plist")
        with open(criteria, "wb") as fh:
            plistlib.dump({"CalendarFilterDayLimitKey": 5,
                           "CalendarFilterLastCalendarFilterDateKey": datetime.datetime(2026, 1, 2)}, fh)
        self.tool("filter", client_id("F1"), CALENDARS, criteria, *CAL_FILTER)
        self.assertEqual(self.ask("QVRGetCalendarDayLimitRequest", "F1"), {"QVRCalendarDayLimitKey": 5})
        self.assertEqual(self.ask("QVRSetCalendarDayLimitRequest", "F1", -1), {})
        self.assertIsNone(self.filter_of("F1", CALENDARS))
        self.assertIsNotNone(self.filter_of("F1", MAIL))

    def calendar_records(self):
        def cal(title=None, **extra):
            r = {"com.ostrel.tressel.entityname": CAL + "Calendar"}
            if title is not None:
                r["title"] = title
            r.update(extra)
            return r
        return {
            "c-home": cal("Home"),
            "c-work": cal("work", **{"read only": 1}),
            "c-birth": cal("Birthdays", **{"com.ostrel.nodrel.type": "birthday"}),
            "c-sub": cal("Feeds", subscription_url="http://example.org/feed.ics"),
            "c-dav": cal("Shared", **{"com.ostrel.nodrel.type": "caldav"}),
            "c-none": cal(),
            "c-later": cal("Later"),
        }

    def test_calendar_collections(self):
        self.put_records(self.calendar_records())
        self.handset("V4", "4.2")
        h = self.helper()
        self.register("V4", helper=h)
        self.register("V0", helper=h)
        h.ask(req("QVRSetFilteredCollectionNamesForDataClassNameRequest", "V0", CALENDARS, ["Home", "Shared"]))
        self.finish(h)

        def entry(name, filtered=False, read_only=False):
            return {"QVRCollectionName": name, "QVRCollectionDisplayName": name, "QVRCollectionFiltered": filtered,
                    "QVRCollectionReadOnly": read_only}

        # Without an order: sorted by title, without case.
        self.assertEqual(self.collections("V0", CALENDARS), [
            entry("Birthdays"), entry("Home", True), entry("Later"), entry("Shared", True, True),
            entry("work", read_only=True)])
        self.assertEqual(self.collections("V4", CALENDARS), [
            entry("Home"), entry("Later"), entry("Shared", read_only=True), entry("work", read_only=True)])
        # A target without a client still lists the truth.
        self.assertEqual(len(self.collections("NOCLIENT", CALENDARS)), 5)

        # An order that misses calendars and names one that is gone.
        self.put_records({"order": {"com.ostrel.tressel.entityname": CAL + "CalendarOrder",
                                    "calendars": ["c-work", "c-gone", "c-home"]}})
        names = [e["QVRCollectionName"] for e in self.collections("V0", CALENDARS)]
        self.assertEqual(names[:2], ["work", "Home"])
        self.assertEqual(sorted(names[2:]), ["Birthdays", "Later", "Shared"])

        # The truth cleared: the chosen titles stand in.
        self.tool("clear")
        self.assertEqual(self.collections("V0", CALENDARS), [entry("Home", True), entry("Shared", True)])
        self.assertIsNone(self.collections("V4", CALENDARS))
        self.assertEqual(self.ask("QVRGetCollectionsForDataClassNameRequest", "V0", BOOKMARKS), {})

    def test_group_collections(self):
        group = lambda name: {"com.ostrel.tressel.entityname": CON + "Group", "name": name}
        self.put_records({"g1": group("Work"), "g2": group("family"), "g3": group("Friends")})
        self.register("G1")
        self.ask("QVRSetFilteredCollectionNamesForDataClassNameRequest", "G1", CONTACTS, ["Friends"])
        got = self.collections("G1", CONTACTS)
        self.assertEqual([(e["QVRCollectionName"], e["QVRCollectionFiltered"]) for e in got],
                         [("family", False), ("Friends", True), ("Work", False)])
        self.assertTrue(all(e["QVRCollectionDisplayName"] == e["QVRCollectionName"] for e in got))
        self.tool("clear")
        self.assertEqual(self.collections("G1", CONTACTS), [
            {"QVRCollectionName": "Friends", "QVRCollectionDisplayName": "Friends", "QVRCollectionFiltered": True}])
        self.assertIsNone(self.collections("NOCLIENT", CONTACTS))

    def test_mail_account_collections(self):
        def account(kind, **values):
            r = {"com.ostrel.tressel.entityname": "com.ostrel.mail.Account", "accountType": kind}
            r.update(values)
            return r
        self.assertIsNone(self.collections("NOCLIENT", MAIL))
        self.put_records({
            "m1": account("IMAPAccount", hostname="mail.example.org", username="joe", accountName="Joe"),
            "m2": account("IMAPAccount", hostname="imap.example.net", username="ann@example.net", accountName="ann"),
            "m3": account("SMTPAccount", hostname="smtp.example.org", username="joe", accountName="Out"),
            "m4": account("POPAccount", hostname="pop.example.org", accountName="No user"),
            "m5": account("EWSAccount", hostname="ews.example.org", username="x", accountName="Exchange"),
            "m6": account("HTTPMailAccount", hostname="h.example.org", username="x", accountName="Web"),
            "m7": account("TobriskAccount", username="bob", accountName="Bob", addresses=["bob@brumet.example"]),
            "m8": account("TobriskAccount", username="kim", accountName="Kim", addresses=["kim@purvel.example"]),
        })
        self.register("M1")
        self.ask("QVRSetFilteredCollectionNamesForDataClassNameRequest", "M1", MAIL, ["IMAP:joe@mail.example.org"])
        got = [(e["QVRCollectionName"], e["QVRCollectionDisplayName"], e["QVRCollectionFiltered"])
               for e in self.collections("M1", MAIL)]
        self.assertEqual(got, [
            ("IMAP:ann@example.net@imap.example.net", "ann (IMAP:ann@example.net)", False),
            ("Purvel:bob@purvel.example", "Bob (Brumet:bob@brumet.example)", False),
            ("IMAP:joe@mail.example.org", "Joe (IMAP:joe@mail.example.org)", True),
            ("Purvel:kim@purvel.example", "Kim (Brumet:kim@purvel.example)", False),
        ])

    # ---- application providers ----

    def test_providers_designation_and_refresh(self):
        description = os.path.join(self.tmp, "app.plist")
        with open(description, "wb") as fh:
            plistlib.dump({"DisplayName": "Calendar app", "Entities": {CAL + "Calendar": [], CAL + "Event": [],
                                                                       CON + "Group": []}}, fh)
        app = "com.ostrel.app.calendar"
        self.tool("register", app, description, "HarloClientTypeApplication")
        self.tool("enable", app, "1", CAL + "Calendar", CAL + "Event")
        self.tool("provider", CALENDARS, app, "Calendar", "1")
        self.tool("provider", CALENDARS, "com.ostrel.app.other", "Other", "0")
        self.tool("provider", BOOKMARKS, "com.ostrel.app.browser", "Browser", "0")
        self.assertEqual(self.ask("QVRSetDesignatedProviderForDataClassName", app, CALENDARS), {})
        self.assertEqual(self.ask("QVRGetApplicationProviderInfo"), {"QVRAppProviderInfoKey": {
            CALENDARS: {
                app: {"kQVRDataClassAvailableDataSourceDisplayName": "Calendar",
                      "kQVRDataClassDataSourceIsDesignated": True, "kQVRDataClassDataSourceHasContainers": True},
                "com.ostrel.app.other": {"kQVRDataClassAvailableDataSourceDisplayName": "Other",
                                         "kQVRDataClassDataSourceIsDesignated": False,
                                         "kQVRDataClassDataSourceHasContainers": False}},
            BOOKMARKS: {"com.ostrel.app.browser": {"kQVRDataClassAvailableDataSourceDisplayName": "Browser",
                                                   "kQVRDataClassDataSourceIsDesignated": False,
                                                   "kQVRDataClassDataSourceHasContainers": False}}}})

        self.ask("QVRSetDesignatedProviderForDataClassName", "com.ostrel.app.browser", BOOKMARKS)
        self.assertEqual(self.ask("QVRRefreshCollectionsForDataClassName", BOOKMARKS), {})
        self.assertEqual(self.tool("plans"), [])
        # Already syncing those entities: no new plan.
        holder = subprocess.Popen([TOOL, "hold", app, CAL + "Event"], env=self.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        self.others.append(holder)
        self.assertEqual(holder.stdout.readline().strip(), b"ready")
        self.assertEqual(self.ask("QVRRefreshCollectionsForDataClassName", CALENDARS), {})
        self.assertEqual([p["Status"] for p in self.tool("plans")], ["HarloPlanStatusRunning"])
        holder.stdin.close()
        self.assertEqual(holder.wait(20), 0)
        self.assertEqual(self.ask("QVRRefreshCollectionsForDataClassName", CALENDARS), {})
        plans = self.tool("plans")
        self.assertEqual(plans, [{"Status": "HarloPlanStatusPending", "Participants": [app],
                                  "EntityNames": [CAL + "Calendar", CAL + "Event"]}])
        # Contacts' provider is not designated: nothing.
        self.assertEqual(self.ask("QVRRefreshCollectionsForDataClassName", CONTACTS), {})
        self.assertEqual(len(self.tool("plans")), 1)

    # ---- framework switches and preferences ----

    def test_switches(self):
        self.assertEqual(self.ask("QVRIsSyncEnabledRequest"), {"QVRIsSyncEnabledKey": True})
        self.assertEqual(self.ask("QVREnableSyncRequest", False), {})
        self.assertEqual(self.ask("QVRIsSyncEnabledRequest"), {"QVRIsSyncEnabledKey": False})
        self.assertEqual(self.ask("QVREnableSyncRequest", "yes"), {})
        self.assertEqual(self.ask("QVREnableSyncRequest"), {})
        self.assertEqual(self.ask("QVRIsSyncEnabledRequest"), {"QVRIsSyncEnabledKey": False})
        self.ask("QVREnableSyncRequest", True)
        # The first call raising is asked again; two give nothing.
        self.faults({"operation": "isEnabled", "action": "raise"})
        self.assertEqual(self.ask("QVRIsSyncEnabledRequest"), {"QVRIsSyncEnabledKey": True})
        self.faults({"operation": "isEnabled", "action": "raise"}, {"operation": "isEnabled", "action": "raise"})
        h = self.helper()
        self.assertEqual(h.ask(req("QVRIsSyncEnabledRequest")), {})
        self.assertEqual(h.ask(req("QVRIsSyncEnabledRequest")), {"QVRIsSyncEnabledKey": True})
        self.finish(h)

    def test_reset_starts_the_refresh_group(self):
        description = os.path.join(self.tmp, "app.plist")
        with open(description, "wb") as fh:
            plistlib.dump({"DisplayName": "app", "Entities": {CAL + "Calendar": [], CAL + "Event": []}}, fh)
        self.tool("register", "com.ostrel.app.a", description, "HarloClientTypeApplication")
        self.tool("register", "com.ostrel.app.off", description, "HarloClientTypeApplication")
        self.tool("enable", "com.ostrel.app.off", "0", CAL + "Calendar")
        self.tool("register", "com.ostrel.device.d", description, "HarloClientTypeDevice")
        self.put_records(self.calendar_records())
        self.assertEqual(self.ask("QVRResetSyncDataRequest"), {})
        self.assertIsNone(self.collections("NOCLIENT", CALENDARS))
        self.assertEqual(self.tool("plans"), [{
            "Status": "HarloPlanStatusPending", "Participants": ["com.ostrel.app.a"],
            "EntityNames": [CAL + "Calendar", CON + "Group", "com.ostrel.mail.Account"]}])

    def test_data_change_alert_preferences(self):
        server = "com.ostrel.tresselserver"
        get = lambda: self.ask("QVRGetDataChangeAlertConfigInfoRequest")
        self.assertEqual(get(), {"QVRDataChangeAlertEnabledKey": 1, "QVRDataChangeAlertThresholdKey": 5})
        self.assertEqual(self.ask("QVRSetDataChangeAlertConfigInfoRequest", False, 7), {})
        self.assertEqual(self.read_prefs(server), {"AirbagDisabled": True, "AirbagThreshold": 7})
        self.assertEqual(get(), {"QVRDataChangeAlertEnabledKey": 0, "QVRDataChangeAlertThresholdKey": 7})
        self.ask("QVRSetDataChangeAlertConfigInfoRequest", True, None)
        self.assertEqual(self.read_prefs(server), {"AirbagThreshold": 7})
        # Wrong types change nothing.
        self.ask("QVRSetDataChangeAlertConfigInfoRequest", "no", "x")
        self.ask("QVRSetDataChangeAlertConfigInfoRequest", None, True)
        self.assertEqual(self.read_prefs(server), {"AirbagThreshold": 7})
        self.assertEqual(get(), {"QVRDataChangeAlertEnabledKey": 1, "QVRDataChangeAlertThresholdKey": 7})

    def test_other_programs_preferences(self):
        self.assertEqual(self.ask("QVRGetQXSUsername"), {})
        self.write_prefs("com.ostrel.PurvelSync", {"Username": "joe"})
        self.assertEqual(self.ask("QVRGetQXSUsername"), {"QVRQXSUsernameKey": "joe"})
        self.write_prefs("com.ostrel.PurvelSync", {"Username": 12})
        self.assertEqual(self.ask("QVRGetQXSUsername"), {})

        self.assertEqual(self.ask("QVRGetDefaultOutlookCalendarMapping"), {})
        h = self.helper()
        self.assertEqual(h.ask(req("QVRSetDefaultOutlookCalendarMapping", "Work")), {})
        h.proc.send_signal(signal.SIGKILL)
        h.proc.wait(20)
        self.assertEqual(self.read_prefs("Carvolet.exe"), {"DefaultCalendarName": "Work"})
        self.assertEqual(self.ask("QVRGetDefaultOutlookCalendarMapping"), {"QVRDefaultOutlookCalendarKey": "Work"})
        self.ask("QVRSetDefaultOutlookCalendarMapping", 3)
        self.assertEqual(self.read_prefs("Carvolet.exe"), {"DefaultCalendarName": "Work"})

    # ---- faults ----

    def test_a_raising_framework_call_gives_an_empty_reply_and_the_next_is_served(self):
        self.register("R1")
        self.tool("provider", CALENDARS, client_id("R1"), "R1", "1")
        self.tool("enable", client_id("R1"), "1", CAL + "Calendar", CAL + "Event")
        self.put_records({"c": {"com.ostrel.tressel.entityname": CAL + "Calendar", "title": "Home"}})
        self.ask("QVRSetDesignatedProviderForDataClassName", client_id("R1"), CALENDARS)
        nothing_enabled = {"QVRDataClassInfoKey": [
            {"kQVRDataClassName": n, "kQVRDataClassEnabled": False, "kQVRDataClassReset": False} for n in SUPPORTED]}
        cases = [
            ("registerClientWithIdentifier:descriptionFilePath:",
             req("QVRRegisterClientWithTargetIdentifierAndDisplayNameRequest", "R2", "n", None), {},
             req("QVRGetClientIdentifierAndDisplayNameForTargetRequest", "R1")),
            # Partly filled: every data class is reported, none enabled.
            ("supportedEntityNames", req("QVRGetDataClassInfoForTargetRequest", "R1"), nothing_enabled,
             req("QVRGetCalendarDayLimitRequest", "R1")),
            ("clientWithIdentifier:", req("QVRGetClientIdentifierAndDisplayNameForTargetRequest", "R1"), {},
             req("QVRGetClientIdentifierAndDisplayNameForTargetRequest", "R1")),
            ("filters", req("QVRGetCalendarDayLimitRequest", "R1"), {}, req("QVRGetCalendarDayLimitRequest", "R1")),
            ("setFilters:", req("QVRSetCalendarDayLimitRequest", "R1", 9), {},
             req("QVRGetCalendarDayLimitRequest", "R1")),
            ("snapshotOfRecordsInTruthWithEntityNames:", req("QVRGetCollectionsForDataClassNameRequest", "R1", CALENDARS),
             {}, req("QVRGetSupportedDataClassNamesRequest")),
            ("availableApplicationProviders", req("QVRGetApplicationProviderInfo"), {},
             req("QVRGetApplicationProviderInfo")),
            ("allSyncPlans", req("QVRRefreshCollectionsForDataClassName", CALENDARS), {},
             req("QVRIsSyncEnabledRequest")),
            ("setEnabled:", req("QVREnableSyncRequest", False), {}, req("QVRIsSyncEnabledRequest")),
            ("resetSyncData", req("QVRResetSyncDataRequest"), {}, req("QVRIsSyncEnabledRequest")),
            ("objectForKey:", req("QVRGetNewRecordCalendarNameRequest", "R1"), {},
             req("QVRGetNewRecordCalendarNameRequest", "R1")),
        ]
        for operation, failing, failed_reply, following in cases:
            with self.subTest(operation):
                self.faults({"operation": operation, "action": "raise"})
                h = self.helper()
                self.assertEqual(h.ask(failing), failed_reply)
                self.assertNotEqual(h.ask(following), {}, operation)
                self.finish(h)
                self.assertFalse(os.path.exists(self.fault_file))
        # The failed registration left nothing, the day limit was not changed.
        self.assertFalse(self.client("R2")["Registered"])
        self.assertEqual(self.ask("QVRGetCalendarDayLimitRequest", "R1"), {"QVRCalendarDayLimitKey": 30})
        self.assertEqual(self.ask("QVRIsSyncEnabledRequest"), {"QVRIsSyncEnabledKey": True})
        # The refresh that failed made no plan; one that does not fail makes one.
        self.assertEqual(self.tool("plans"), [])
        self.ask("QVRRefreshCollectionsForDataClassName", CALENDARS)
        self.assertEqual(len(self.tool("plans")), 1)

    def test_device_values_that_cannot_be_read(self):
        # A device folder the library refuses: every listener fails.
        os.chmod(self.devices, 0o755)
        self.handset_entry("L1", {"ProductVersion": "4.2"})
        started = time.time()
        self.register("L1")
        self.assertLess(time.time() - started, 60)
        self.assertTrue(self.client("L1")["Values"]["ClientDescriptionPath"].endswith("/ClientDescription.plist"))
        os.chmod(self.devices, 0o700)
        # Values of the wrong kind count as none.
        for udid, values, tethered in (("W1", {"ProductVersion": 4.2}, {"Contacts": "off"}),
                                       ("W2", {"ProductVersion": ["4.2"]}, ["Contacts"]),
                                       ("W3", {}, {"Contacts": {"DisableTethered": 1}})):
            with self.subTest(udid):
                self.handset_entry(udid, values, tethered)
                self.register(udid)
                self.assertTrue(
                    self.client(udid)["Values"]["ClientDescriptionPath"].endswith("/ClientDescription.plist"))
                self.assertEqual(self.ask("QVRSetDataClassInfoForTargetRequest", udid, [
                    {"kQVRDataClassName": CONTACTS, "kQVRDataClassEnabled": True}]), {})
                self.assertEqual(self.info(udid)[CONTACTS], (True, False))

    def test_a_stopped_device_listener_is_made_again(self):
        h = self.helper()
        self.register("S1", helper=h)
        # The device folder goes: the listener reports its stop.
        shutil.rmtree(self.devices)
        time.sleep(0.5)
        self.assertEqual(h.ask(req("QVRGetDataClassInfoForTargetRequest", "S1"))["QVRDataClassInfoKey"][0]
                         ["kQVRDataClassName"], BOOKMARKS)
        os.makedirs(self.devices, mode=0o700, exist_ok=True)
        self.handset_entry("S1", {"ProductVersion": "4.2"})
        self.register("S1", helper=h)
        self.finish(h)
        self.assertTrue(self.client("S1")["Values"]["ClientDescriptionPath"].endswith("/ClientDescription40.plist"))
        logs = []
        for folder, _, files in os.walk(self.env["WENDREL_LOG_DIR"]):
            for f in files:
                with open(os.path.join(folder, f), errors="replace") as fh:
                    logs.append(fh.read())
        self.assertIn("Device listener stopped. Restarting.", "".join(logs))

    def handset_entry(self, udid, values, tethered=None):
        entry = {"UDID": udid, "Name": udid, "Paired": True, "Values": values,
                 "Domains": {} if tethered is None else {TETHERED: tethered}}
        with open(os.path.join(self.devices, udid + ".plist"), "wb") as fh:
            plistlib.dump(entry, fh)


if __name__ == "__main__":
    unittest.main(verbosity=2)
