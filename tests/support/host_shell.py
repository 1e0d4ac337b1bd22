#!/usr/bin/python3
"""Host-shell service of the Windows test emulator (cmake/wine-isolado.sh).

A Windows test program under Wine cannot start the host's programs (the
Python oracles, sqlite3, id...). This service runs them for it, through a
spool folder that only this user can write (its path in argv[1]): the program
writes a command line into <id>.cmd (through a temporary name, renamed when
complete); the service runs it with /bin/sh -c and answers in <id>.out with
"<exit status>\\n" and what the command wrote on its standard output. A
command in <id>.bg is started in the background instead (its output goes
nowhere) and answered at once with "0\\n<process id>"; it stays a child of
the service, so it outlives no test program: the service ends it when the
emulator ends the service (and a simulator that watches its parent sees it
gone). Files,
not sockets: Wine makes its sockets in the wine server, which may sit in
another network namespace than the program."""
import os
import signal
import subprocess
import sys
import threading
import time

SPOOL = sys.argv[1]
BACKGROUND = []
LOCK = threading.Lock()


def stop(*_):
    with LOCK:
        for child in BACKGROUND:
            if child.poll() is None:
                child.terminate()
    os._exit(0)


def start(name):
    base = os.path.join(SPOOL, name[:-3])
    try:
        with open(base + ".bg", "rb") as f:
            command = f.read().decode()
        os.unlink(base + ".bg")
    except OSError:
        return
    child = subprocess.Popen(["/bin/sh", "-c", "exec " + command], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL)
    with LOCK:
        BACKGROUND.append(child)
    with open(base + ".out.tmp", "wb") as f:
        f.write(b"0\n%d" % child.pid)
    os.rename(base + ".out.tmp", base + ".out")
    child.wait()


def run(name):
    base = os.path.join(SPOOL, name[:-4])
    try:
        with open(base + ".cmd", "rb") as f:
            command = f.read().decode()
        os.unlink(base + ".cmd")
    except OSError:
        return
    done = subprocess.run(["/bin/sh", "-c", command], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    status = done.returncode if done.returncode >= 0 else 128 - done.returncode
    with open(base + ".out.tmp", "wb") as f:
        f.write(b"%d\n" % status + done.stdout)
    os.rename(base + ".out.tmp", base + ".out")


def main():
    signal.signal(signal.SIGTERM, stop)
    taken = set()
    while os.path.isdir(SPOOL):
        for name in os.listdir(SPOOL):
            if name.endswith(".cmd") and name not in taken:
                taken.add(name)
                threading.Thread(target=run, args=(name,), daemon=True).start()
            elif name.endswith(".bg") and name not in taken:
                taken.add(name)
                threading.Thread(target=start, args=(name,), daemon=True).start()
        time.sleep(0.005)
    stop()


main()
