#pragma once
#include <string>

namespace teste {

// As root, moves the calling process into a fresh network namespace with only
// the loopback interface up. Must run before any thread is started. Returns
// true when the process now has a private network.
bool entrarRedePrivada();

// True when this process runs in a private network made by entrarRedePrivada.
bool redePrivada();

// True when nothing listens on 127.0.0.1:port (a bind as os::escutarTCP's
// succeeds). It holds the port for a moment: not a way to wait for a
// listener someone else is starting.
bool portaLivre(int porta);

}  // namespace teste
