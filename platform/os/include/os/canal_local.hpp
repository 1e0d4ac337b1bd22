#pragma once
// Local endpoints between processes of one user, named by a text: an
// AF_UNIX stream socket per endpoint in a private per-user folder. The
// folder is $OS_RPC_DIR, else $XDG_RUNTIME_DIR/ostrel-rpc, else
// /tmp/ostrel-rpc-<uid>; it is made with mode 0700 and refused (EACCES)
// unless it is ours, 0700 and no symbolic link. (Windows has local RPC for
// this; nothing here is built there.)
#include <string>

namespace os {

// The private folder, checked; empty with *erro set when it is refused.
std::string pastaCanais(int* erro);

struct PontoEscuta;  // a listening endpoint

// Listens on an endpoint; EADDRINUSE when another listener holds the name.
// A name left by a dead listener is taken over.
PontoEscuta* escutarCanal(const std::string& nome, int* erro);
// Waits for the next connection; -1 when the endpoint was closed.
int aceitarCanal(PontoEscuta* p);
// Wakes a waiting aceitarCanal, which then answers -1 (and so from then on).
void acordarCanal(PontoEscuta* p);
// Stops listening and removes the name; nobody may be in aceitarCanal.
void fecharCanal(PontoEscuta* p);

// Connects to an endpoint; -1 with *erro set when nobody listens.
int conectarCanal(const std::string& nome, int* erro);

// Who is at the other end of a connection.
bool credenciaisDoPar(int fd, int* pid, unsigned* uid);
unsigned idUsuario();
int idProcessoPai();

// Whole reads and writes; false when the other end went or failed.
bool lerExato(int fd, void* buf, std::size_t n);
bool escreverExato(int fd, const void* buf, std::size_t n);
// Wakes whatever waits on the connection (both ways) without closing it.
void interromperCanal(int fd);
// Ends the reading side only: a wait for the peer's next request ends, a
// reply being written still goes out.
void encerrarLeituraCanal(int fd);
void fecharCanalConexao(int fd);

}  // namespace os
