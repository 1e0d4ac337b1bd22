/*
 * Computes SHA-1 through OpenSSL's EVP interface: the constructor starts a digest, atualizar feeds
 * it any number of chunks, and terminar hands out the result once, after which both throw
 * std::logic_error.
 */
#include "os/sha1.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace os {

Sha1::Sha1() {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c) throw std::runtime_error("EVP_MD_CTX_new failed");
  if (EVP_DigestInit_ex(c, EVP_sha1(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context must be freed here.
    EVP_MD_CTX_free(c);
    throw std::runtime_error("EVP_DigestInit_ex failed");
  }
  contexto_ = c;
}

Sha1::~Sha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(contexto_)); }

void Sha1::atualizar(const void* bytes, std::size_t quantos) {
  if (terminado_) throw std::logic_error("digest already finished");
  if (quantos == 0) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(contexto_), bytes, quantos) != 1)
    throw std::runtime_error("EVP_DigestUpdate failed");
}

Sha1::Resumo Sha1::terminar() {
  if (terminado_) throw std::logic_error("digest already finished");
  terminado_ = true;
  Resumo r{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(contexto_), r.data(), &n) != 1 || n != tamanho)
    throw std::runtime_error("EVP_DigestFinal_ex failed");
  return r;
}

}  // namespace os
