// SHA-1 through the system's CryptoAPI (a verify-only context: no key
// container is made or opened).
#include <stdexcept>
#include <string>

#include "os/sha1.hpp"
#include "win32.hpp"

#include <wincrypt.h>

namespace os {

namespace {

// Both handles start at 0 so the destructor can tell which were obtained.
struct Contexto {
  HCRYPTPROV provedor = 0;
  HCRYPTHASH resumo = 0;
};

// Reads the thread's last error, so that value must still belong to the failed call when this
// runs.
[[noreturn]] void falha(const char* onde) {
  throw std::runtime_error(std::string(onde) + " failed: " + win32::mensagemDoSistema(::GetLastError()));
}

}  // namespace

Sha1::Sha1() {
  auto* c = new Contexto;
  if (!::CryptAcquireContextW(&c->provedor, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
    delete c;
    falha("CryptAcquireContextW");
  }
  if (!::CryptCreateHash(c->provedor, CALG_SHA1, 0, 0, &c->resumo)) {
    // CryptReleaseContext may overwrite the last error, so the code is saved and put back for
    // falha to report.
    DWORD e = ::GetLastError();
    ::CryptReleaseContext(c->provedor, 0);
    delete c;
    ::SetLastError(e);
    falha("CryptCreateHash");
  }
  contexto_ = c;
}

Sha1::~Sha1() {
  auto* c = static_cast<Contexto*>(contexto_);
  if (!c) return;
  if (c->resumo) ::CryptDestroyHash(c->resumo);
  if (c->provedor) ::CryptReleaseContext(c->provedor, 0);
  delete c;
}

void Sha1::atualizar(const void* bytes, std::size_t quantos) {
  if (terminado_) throw std::logic_error("digest already finished");
  auto* c = static_cast<Contexto*>(contexto_);
  const auto* b = static_cast<const BYTE*>(bytes);
  // CryptHashData takes at most a DWORD of bytes at a time.
  while (quantos > 0) {
    // Cuts the input into steps of at most 1 GiB: 2.5 GiB goes in as 1, 1 and 0.5. Zero bytes make
    // no call.
    DWORD parte = quantos > 0x40000000u ? 0x40000000u : static_cast<DWORD>(quantos);
    if (!::CryptHashData(c->resumo, b, parte, 0)) falha("CryptHashData");
    b += parte;
    quantos -= parte;
  }
}

Sha1::Resumo Sha1::terminar() {
  if (terminado_) throw std::logic_error("digest already finished");
  // Set before the hash is read, so even a failed read ends this object: later calls throw
  // std::logic_error.
  terminado_ = true;
  auto* c = static_cast<Contexto*>(contexto_);
  Resumo r{};
  DWORD n = static_cast<DWORD>(r.size());
  // n goes in as the buffer's capacity and comes back as the number of bytes written.
  if (!::CryptGetHashParam(c->resumo, HP_HASHVAL, r.data(), &n, 0) || n != tamanho) falha("CryptGetHashParam");
  return r;
}

}  // namespace os
