#!/bin/sh
# Test emulator of the Windows build: runs a program under 64-bit Wine, as
# root in a network namespace of its own with only loopback up, so the fixed
# ports of parallel test programs never meet. Beside it runs the host-shell
# service (tests/support/host_shell.py), through which the program can run the
# host's commands (its oracles), reached through a private spool folder.
WINE="${QUIRAL_WINE:-/usr/lib/wine/wine64}"
if [ "$(id -u)" -eq 0 ] && [ "${QUIRAL_TESTE_REDE_PRIVADA:-1}" != 0 ] && [ -z "${QUIRAL_TESTE_EM_REDE_PRIVADA:-}" ] &&
   unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && QUIRAL_TESTE_EM_REDE_PRIVADA=1 exec "$0" "$@"' "$0" "$@"
fi
HOST_SHELL="$(dirname "$0")/../tests/support/host_shell.py"
if [ -x /usr/bin/python3 ] && [ -f "$HOST_SHELL" ]; then
  QUIRAL_HOST_SHELL_DIR="$(mktemp -d)"
  export QUIRAL_HOST_SHELL_DIR
  /usr/bin/python3 "$HOST_SHELL" "$QUIRAL_HOST_SHELL_DIR" &
  service=$!
  status=0
  "$WINE" "$@" || status=$?
  kill "$service" 2>/dev/null
  wait "$service" 2>/dev/null
  rm -rf "$QUIRAL_HOST_SHELL_DIR"
  exit $status
fi
exec "$WINE" "$@"
