"""The handset's older crash-report service, "com.ostrel.crashreportcopy".

Plain messages told apart by "CrashReportRequest": "GetSysInfo" is answered
with the system information and the number of logs not yet sent;
"SendNewCrashLogs" sends each such log as file pieces to "FileDestPath" and
waits for its "MarkCrashLogAsSent" (a log is kept unless the mark carries no
"kPTCrashReportErrorKey"), then says "CrashReportDoneCopying". What it holds
and the faults it plays are in the state file (README.md).
"""

import time

SERVICE = "com.ostrel.crashreportcopy"


class CrashReportService:
    def __init__(self, link, args, base):
        self.link = link
        self.args = args
        self.base = base

    def config(self):
        return self.base.read_state().get("CrashReports", {})

    def fault(self, what):
        for f in self.config().get("Faults", []):
            if f.get("Do") == what:
                return f
        return None

    def unsent(self):
        return [log for log in self.config().get("Logs", []) if not log.get("Sent")]

    def reply(self, body):
        self.link.send("Message", Body=body)

    def run(self):
        while True:
            env = self.link.recv()
            kind = env["Kind"]
            if kind == "Disconnect":
                self.link.note("crash goodbye %s" % env.get("Reason", ""))
                return
            if kind != "Message":
                continue
            body = env.get("Body", {})
            request = body.get("CrashReportRequest") if isinstance(body, dict) else None
            self.link.note("crash request %s" % request)
            if request == "GetSysInfo":
                if self.fault("silent-sysinfo"):
                    continue
                cfg = self.config()
                self.reply({"CrashReportReply": "SysInfoReply",
                            "SystemInfoDict": cfg.get("SystemInfo", {"SysInfoMachineConfigKey": "Simulated,1"}),
                            "VersionNumber": 101,
                            "CrashLogCountKey": len(self.unsent())})
            elif request == "SendNewCrashLogs":
                self.send_logs(body.get("FileDestPath", ""))
            elif request == "MarkCrashLogAsSent":
                self.note_mark(body)
            else:
                self.reply({"CrashReportReply": "CrashReportError", "kPTCrashReportErrorKey": "UnknownRequest"})

    def note_mark(self, body):
        path = body.get("CrashReportLogPath")
        err = body.get("kPTCrashReportErrorKey")
        self.link.note("crash mark %s%s" % (path, " error=%s" % err if err else ""))
        return path, err

    def wait_mark(self):
        while True:
            env = self.link.recv()
            if env["Kind"] == "Disconnect":
                self.link.note("crash goodbye %s" % env.get("Reason", ""))
                raise self.base.Lost("the computer said goodbye")
            body = env.get("Body") if env["Kind"] == "Message" else None
            if isinstance(body, dict) and body.get("CrashReportRequest") == "MarkCrashLogAsSent":
                return self.note_mark(body)

    def mark_sent(self, name):
        with self.base.state_lock:
            state = self.base.read_state()
            for log in state.get("CrashReports", {}).get("Logs", []):
                if log.get("Name") == name:
                    log["Sent"] = True
            self.base.write_state(state)

    def send_logs(self, dest_folder):
        if self.fault("error"):
            self.reply({"CrashReportReply": "CrashReportError", "kPTCrashReportErrorKey": "SimulatedFailure"})
            return
        if self.fault("done-at-once"):
            self.reply({"CrashReportReply": "CrashReportDoneCopying"})
            return
        cfg = self.config()
        step = max(1, int(cfg.get("PieceSize", 65536)))
        delay = float(cfg.get("PieceDelay", 0))
        stall = self.fault("stall")
        cut = self.fault("disconnect-mid-file")
        for log in self.unsent():
            name = log["Name"]
            data = log.get("Data", b"")
            dest = log.get("Dest", dest_folder + "/" + name)
            pieces = [data[i:i + step] for i in range(0, len(data), step)] or [b""]
            offset = 0
            for n, piece in enumerate(pieces):
                last = n == len(pieces) - 1
                info = {"WRFileDest": dest, "WRFileSource": name, "WRFileOffsetKey": offset,
                        "WRFileStatusKey": 2 if last else 1}
                self.link.send("FilePiece", Data=piece, Info=info)
                offset += len(piece)
                if not last and cut:
                    self.link.note("fault disconnect-mid-file")
                    self.link.send("Disconnect", Reason="Simulated disconnect")
                    raise self.base.Lost("disconnected mid-file on purpose")
                if not last and stall:
                    self.link.note("fault stall")
                    time.sleep(float(stall.get("Seconds", 30)))
                    raise self.base.Lost("stalled on purpose")
                if not last and delay:
                    time.sleep(delay)
            if name.endswith("metriclog"):
                continue  # the computer never confirms these
            _, err = self.wait_mark()
            if not err:
                self.mark_sent(name)
        self.reply({"CrashReportReply": "CrashReportDoneCopying"})
