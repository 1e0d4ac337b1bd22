#!/usr/bin/python3
"""Host-shell service of the Windows test emulator (cmake/wine-isolado.sh).

A Windows test program under Wine cannot start the host's programs (the
Python oracles, sqlite3, id...). This service runs them for it, through a
spool folder that only this user can write (its path in argv[1]): the program
writes a command line into <id>.cmd (through a temporary name, renamed when
complete); the service runs it with /bin/sh -c and answers in <id>.out with
"<exit status>\\n" and what the command wrote on its standard output. Files,
not sockets: Wine makes its sockets in the wine server, which may sit in
another network namespace than the program."""
import os
import subprocess
import sys
import threading
import time

SPOOL = sys.argv[1]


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
    taken = set()
    while os.path.isdir(SPOOL):
        for name in os.listdir(SPOOL):
            if name.endswith(".cmd") and name not in taken:
                taken.add(name)
                threading.Thread(target=run, args=(name,), daemon=True).start()
        time.sleep(0.005)


main()
