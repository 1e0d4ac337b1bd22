#!/usr/bin/python3
# Holds a lock on an SQLite file until killed: "shared" (an open read
# transaction: others may write but not commit) or "exclusive" (others may
# not even read). Writes the marker file once the lock is held.
import sqlite3
import sys
import time

path, mode, marker = sys.argv[1], sys.argv[2], sys.argv[3]
connection = sqlite3.connect(path, isolation_level=None, timeout=30)
if mode == "exclusive":
    connection.execute("BEGIN EXCLUSIVE")
else:
    connection.execute("BEGIN")
    connection.execute("SELECT count(*) FROM sqlite_master").fetchall()
open(marker, "w").close()
while True:
    time.sleep(1)
