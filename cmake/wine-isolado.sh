#!/bin/sh
# Test emulator of the Windows build: runs a program under 64-bit Wine (which
# hands a 32-bit program to 32-bit Wine in the same prefix), as
# root in a network namespace of its own with only loopback up. Beside it
# runs the host-shell service (tests/support/host_shell.py), through which the
# program can run the host's commands (its oracles, the simulators it talks
# to), reached through a private spool folder. Wine makes a program's sockets
# in the wine server, which scripts/test-windows.sh starts outside every
# private network: the service runs there too, so the servers it starts and
# the program's sockets meet on one loopback (ports picked by the system).
WINE="${QUIRAL_WINE:-/usr/lib/wine/wine64}"
run() {
  if [ "$(id -u)" -eq 0 ] && [ "${QUIRAL_TESTE_REDE_PRIVADA:-1}" != 0 ] && unshare -n true 2>/dev/null; then
    unshare -n sh -c 'ip link set lo up && QUIRAL_TESTE_EM_REDE_PRIVADA=1 exec "$0" "$@"' "$WINE" "$@"
  else
    "$WINE" "$@"
  fi
}
HOST_SHELL="$(dirname "$0")/../tests/support/host_shell.py"
if [ -x /usr/bin/python3 ] && [ -f "$HOST_SHELL" ]; then
  QUIRAL_HOST_SHELL_DIR="$(mktemp -d)"
  export QUIRAL_HOST_SHELL_DIR
  /usr/bin/python3 "$HOST_SHELL" "$QUIRAL_HOST_SHELL_DIR" &
  service=$!
  status=0
  run "$@" || status=$?
  # A program ended from outside prints nothing of its own: its status tells.
  [ "$status" -eq 0 ] || echo "wine-isolado: $1 ended with status $status" >&2
  kill "$service" 2>/dev/null
  wait "$service" 2>/dev/null
  rm -rf "$QUIRAL_HOST_SHELL_DIR"
  exit $status
fi
run "$@"
