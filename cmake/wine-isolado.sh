#!/bin/sh
# Test emulator of the Windows build: runs a program under 64-bit Wine, as
# root in a network namespace of its own with only loopback up, so the fixed
# ports of parallel test programs never meet.
WINE="${QUIRAL_WINE:-/usr/lib/wine/wine64}"
if [ "$(id -u)" -eq 0 ] && [ "${QUIRAL_TESTE_REDE_PRIVADA:-1}" != 0 ] && [ -z "${QUIRAL_TESTE_EM_REDE_PRIVADA:-}" ] &&
   unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && QUIRAL_TESTE_EM_REDE_PRIVADA=1 exec "$0" "$@"' "$WINE" "$@"
fi
exec "$WINE" "$@"
