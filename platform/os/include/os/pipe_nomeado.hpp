#pragma once
// Named message pipes between a parent and the child it names the pipe to.
// The parent creates the pipe and accepts one client; the child opens an
// existing name. Each write is one message and each read takes one whole
// message: a message longer than the read fails the read (EMSGSIZE, the
// more-data case). A read of 0 bytes means the other side closed.
//
// Linux: AF_UNIX SOCK_SEQPACKET sockets in a per-user 0700 folder
// (pastaPipes). A name is one file-name component; a leading "\\.\pipe\" is
// dropped. Both ends refuse a peer of another user (EACCES).
// Windows: the system's pipes in message mode ("\\.\pipe\<name>", the
// same name rules), open to this user only; each end checks that the
// process at the other end runs as this user. A name another process
// serves already is refused (EACCES), not joined.
#include <cstddef>
#include <string>
#include <string_view>

namespace os {

struct PipeNomeado;  // one end; null is no pipe

// Largest message the pipe is made to carry (the send buffer is raised to it).
inline constexpr std::size_t kMaiorMensagemPipe = 4u * 1024 * 1024;

// $OS_PIPE_DIR, else $XDG_RUNTIME_DIR/ostrel-pipes, else
// /tmp/ostrel-pipes-<uid>. Made 0700; empty when another user owns it or
// others can enter it. Windows: "\\.\pipe".
std::string pastaPipes();

// The socket path of a name; empty with *erro (EINVAL for a refused name,
// EACCES for a refused folder).
std::string caminhoDoPipe(std::string_view nome, int* erro);

// Parent side: a pipe waiting for its client (an older socket of the same
// name is replaced).
PipeNomeado* criarPipe(std::string_view nome, int* erro);
// Waits for the client; the answer is the connected end (the listening
// one stays open for another client).
PipeNomeado* aceitarPipe(PipeNomeado* escuta, int* erro);

// Child side: connects to an existing pipe.
PipeNomeado* abrirPipe(std::string_view nome, int* erro);

// One message: bytes read, 0 when the other side closed, -1 with *erro.
long lerMensagem(PipeNomeado* p, void* dados, std::size_t tamanho, int* erro);
// One message: bytes written, or -1 with *erro.
long escreverMensagem(PipeNomeado* p, const void* dados, std::size_t tamanho, int* erro);

// Waits until a message (or the other side's close) can be read: 1, 0 when
// the time ran out first, -1 with *erro.
int esperarMensagem(PipeNomeado* p, int milissegundos, int* erro);

void fecharPipe(PipeNomeado* p);

}  // namespace os
