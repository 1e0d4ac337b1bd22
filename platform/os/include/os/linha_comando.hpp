#pragma once
// Starting a program from a Windows command line, handles closed at once:
// the child runs on its own and nobody waits for it (elsewhere than on
// Windows it is reaped in the background, so it never lingers as a zombie).
// The line is split as the Windows C run-time splits it (quotes, and
// backslashes before quotes); the first piece is the program's path. The
// child gets our environment and folder and none of our handles but the
// standard ones.
#include <string>
#include <vector>

namespace os {

// False with *erro set when the program could not be started.
bool iniciarLinhaDeComando(const std::u16string& linha, int* erro, int* pid = nullptr);

// The pieces of a command line, as a started program gets them (UTF-8).
std::vector<std::string> dividirLinhaDeComando(const std::u16string& linha);

}  // namespace os
