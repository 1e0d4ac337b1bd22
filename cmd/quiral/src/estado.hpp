#pragma once
#include <map>
#include <mutex>
#include <string>

#include "http/http.hpp"

namespace quiral {

using Fase = std::string;

// The one status record of the process.
class Estado {
 public:
  Estado(std::string dados, std::string pastaPrograma);

  // One kept process's state ("ligando", "parou", "caiu: ...").
  void marcar(const std::string& nome, const std::string& estado);
  // Sets the four fields together; logs only when fase or detalhe changed.
  void fixar(const Fase& fase, const std::string& detalhe, const std::string& udid, bool pronto);

  Fase fase() const;
  // Asks for the preparation to run again at once (a new package arrived).
  void pedirRefazer();
  // Reads and clears the request.
  bool tomarRefazer();

  // The "/estado" handler.
  void servirEstado(http::Requisicao& req, http::Resposta& resp) const;

 private:
  mutable std::mutex mu;
  std::map<std::string, std::string> servicos;
  Fase fase_ = "sem_quillo";
  std::string detalhe;
  std::string udid;
  bool pronto = false;
  bool refazer = false;
  const std::string dados_;
  const std::string pastaPrograma_;
};

}  // namespace quiral
