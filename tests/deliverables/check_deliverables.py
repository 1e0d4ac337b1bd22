#!/usr/bin/python3
"""Reads the export and import tables of the Windows deliverables (the cross
toolchain's objdump -p) and checks that each exports what it is for and no
more, and imports only DLLs that a fresh Windows has, the platform's own
libraries and, for 32-bit programs, the unwinder shipped beside them.

  check_deliverables.py --objdump OBJDUMP --arch x86_64|i686 KIND=FILE...

KIND names the rule a file is held to (RULES below). Prints each file's
exports (a summary by scope for the long ones) and imports; exits 1 on the
first file that breaks its rule, after listing all of them.
"""
import argparse
import os
import re
import subprocess
import sys

# What every Windows since 7 ships in its system folder.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "dbghelp.dll", "gdi32.dll",
    "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "mswsock.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll",
    "rpcrt4.dll", "secur32.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "userenv.dll", "version.dll",
    "winhttp.dll", "wininet.dll", "ws2_32.dll",
}
# The platform's libraries, which the maker's own set-up installs (the object
# runtime, the sync framework, the text converter and the system log).
PLATFORM_DLLS = {"libzo.dll", "libtressel.dll", "libvux.dll", "libjorv.dll", "jorv.dll"}
# 32-bit only: GCC's shared unwinder and the thread library under it (a
# static unwinder cannot carry an exception from one DLL to another).
UNWINDER_DLLS = {"libgcc_s_dw2-1.dll", "libwinpthread-1.dll"}

PLUGIN = {
    "applicationForIdentifierIsDefaultApplicationForDataClassWithName",
    "clientWithIdentifierHasContainersForDataClassWithName",
    "dataClassNamesInstalledForClientWithIdentifier",
}
VESTRANE = {
    "kUIHandlerLaunched", "kUIHandlerInitialized", "launchUIHandler", "_checkExistenceOfSharedMutexWithName",
    "_createSharedMutexWithName", "_releaseSharedMutex",
}
JORV = {
    "jorv_open", "jorv_close", "jorv_new", "jorv_free", "jorv_set", "jorv_get", "jorv_log", "jorv_log_async_safe",
    # the stand-in's capture of its records, for tests
    "jorv_set_capture",
}
CONDUIT_SPACES = {"base", "async", "services", "calcore", "formats", "engine", "shaping"}
TRESSELUI_CLASSES = {
    "AirbagDetailModel", "ClientObject", "ClientsModel", "ConflictCollection", "ConflictsModel", "DataClassObject",
    "DefaultUIHelper", "HarloConcreteUIHelperProxy", "HarloConcreteUIManager", "HarloRelativeDateFormatter",
    "HarloUIHelperProxy", "HarloUIManager", "MutableFaultingArray",
    # what those are declared through: the helpers' base, the manager's
    # interface and the protocol the server is let through by
    "HarloUIHelper", "HarloUIManaging", "HarloServerUIHandling",
    # the two notification names for the host
    "HarloDCAShowingNotification", "HarloDCAClearedNotification",
}


def scope(symbol):
    """The leading names of a symbol: ["syncui", "ClientsModel", "create"]
    for a member, ["KTMAPIFreeBuffer"] for a function at global scope, the
    plain name for a C symbol; vtables, type info, thunks, guard variables
    and static locals give the names of what they belong to. [] when the
    name cannot be read (a substitution or an operator first)."""
    if not symbol.startswith("_Z"):
        return [symbol]
    s = symbol[2:]
    while True:
        m = re.match(r"T[VIS]|Th n?\d+_|Tv n?\d+_n?\d+_|Tc(?:h n?\d+_|v n?\d+_n?\d+_){2}|GV|Z".replace(" ", ""), s)
        if not m:
            break
        s = s[m.end():]
    names = []
    if s.startswith("N"):
        s = re.sub(r"^N[rVKRO]*", "", s)
        while True:
            if s.startswith("St"):
                names.append("std")
                s = s[2:]
                continue
            m = re.match(r"(\d+)", s)
            if not m:
                break
            n = int(m.group(1))
            start = m.end()
            names.append(s[start:start + n])
            s = s[start + n:]
    else:
        if s.startswith("St"):
            return ["std"]
        m = re.match(r"(\d+)", s)
        if m:
            n = int(m.group(1))
            names.append(s[m.end():m.end() + n])
    return names


def conduit(name, names):
    return len(names) >= 2 and names[0] in CONDUIT_SPACES


def tresselui(name, names):
    return len(names) >= 2 and names[0] == "syncui" and names[1] in TRESSELUI_CLASSES


def feltrix(name, names):
    # Its plain functions and wrapper classes all begin with KT.
    return bool(names) and names[0].startswith("KT")


def vux(name, names):
    return names[:2] in (["vux", "VUXTextFromBuffer"], ["vux", "VUXBufferFromText"])


def anything(name, names):
    return True


# kind: (the exports exactly, or a rule each export keeps; what that is;
# whether it is a deliverable, which no other file may import)
RULES = {
    "program": (set(), "no exports", True),
    "body": ({"main"}, "main only", True),
    "plugin": (PLUGIN, "the three registration functions", True),
    "vestrane": (VESTRANE, "the base names, launchUIHandler and the three mutex functions", True),
    "feltrix": (feltrix, "the KT functions and wrapper classes", True),
    "conduit": (conduit, "the conduit's namespaces", True),
    "tresselui": (tresselui, "the library's named classes and its two notification names", True),
    "verdal": ({"CheckCompatibilityOfApplication"}, "its compatibility check", True),
    "rararedarir": ({"MiniDumpEnabled", "CreateMiniDump", "CopyJorvLogs"}, "its three crash calls", True),
    "jorv": (JORV, "the system-log calls", False),
    "vux": (vux, "its two conversions", False),
    "platform": (anything, "the platform's interface", False),
}


FORMATS = {"x86_64": "pei-x86-64", "i686": "pei-i386"}


def tables(objdump, path):
    out = subprocess.run([objdump, "-p", path], check=True, capture_output=True, text=True).stdout
    exports, imports = [], []
    m = re.search(r"file format (\S+)", out)
    fmt = m.group(1) if m else "?"
    in_names = False
    for line in out.splitlines():
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_names = True
            continue
        if in_names:
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
            if m:
                exports.append(m.group(1))
                continue
            in_names = False
        m = re.match(r"\s*DLL Name:\s+(\S+)", line)
        if m:
            imports.append(m.group(1))
    return fmt, exports, sorted(set(imports), key=str.lower)


def demangled(symbols):
    if not symbols:
        return []
    r = subprocess.run(["c++filt"], input="\n".join(symbols) + "\n", capture_output=True, text=True)
    lines = r.stdout.splitlines()
    return lines if r.returncode == 0 and len(lines) == len(symbols) else list(symbols)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--objdump", required=True)
    p.add_argument("--arch", required=True, choices=["x86_64", "i686"])
    p.add_argument("files", nargs="+", metavar="KIND=FILE")
    a = p.parse_args()

    entries = []
    for item in a.files:
        kind, _, path = item.partition("=")
        if kind not in RULES or not path:
            sys.exit(f"check_deliverables: bad entry {item!r}")
        entries.append((kind, path))
    ours = {path.replace("\\", "/").rsplit("/", 1)[-1].lower() for kind, path in entries if RULES[kind][2]}
    allowed_imports = SYSTEM_DLLS | PLATFORM_DLLS | (UNWINDER_DLLS if a.arch == "i686" else set())

    failed = []
    for kind, path in entries:
        rule, what, _ = RULES[kind]
        exact = rule if isinstance(rule, set) else None
        name = path.rsplit("/", 1)[-1]
        if not os.path.isfile(path):
            print(f"{name}: not there ({path}): not built?")
            failed.append(name)
            continue
        try:
            fmt, exports, imports = tables(a.objdump, path)
        except (OSError, subprocess.CalledProcessError) as e:
            print(f"{name}: cannot be read: {e}")
            failed.append(name)
            continue
        readable = demangled(exports)
        if exact is not None:
            extra = [shown for sym, shown in zip(exports, readable) if sym not in exact]
            missing = sorted(exact - set(exports))
        else:
            extra = [shown for sym, shown in zip(exports, readable) if not rule(sym, scope(sym))]
            missing = [] if exports else ["(any)"]
        bad_imports = [d for d in imports if d.lower() not in allowed_imports or d.lower() in ours]

        wrong_format = fmt != FORMATS[a.arch]
        print(f"== {name} ({kind}: {what})")
        if wrong_format:
            print(f"   NOT A {a.arch} FILE: {fmt}")
        print(f"   imports: {' '.join(imports) if imports else '(none)'}")
        if len(readable) <= 16:
            print(f"   exports: {' '.join(readable) if readable else '(none)'}")
        else:
            by_scope = {}
            for sym in exports:
                key = "::".join(scope(sym)[:2]) or sym
                by_scope[key] = by_scope.get(key, 0) + 1
            summary = ", ".join(f"{k} {n}" for k, n in sorted(by_scope.items()))
            print(f"   exports: {len(exports)}: {summary}")
        for e in extra:
            print(f"   NOT ITS EXPORT: {e}")
        for m in missing:
            print(f"   MISSING EXPORT: {m}")
        for d in bad_imports:
            print(f"   IMPORTS {d}: " + ("another deliverable" if d.lower() in ours else "not on a fresh Windows"))
        if wrong_format or extra or missing or bad_imports:
            failed.append(name)
    if failed:
        print(f"check_deliverables: {len(failed)} of {len(entries)} break their rule: {' '.join(failed)}")
        return 1
    print(f"check_deliverables: all {len(entries)} keep their rule")
    return 0


if __name__ == "__main__":
    sys.exit(main())
