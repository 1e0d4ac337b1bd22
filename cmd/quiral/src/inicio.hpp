#pragma once
#include <string>

#include "os/processo.hpp"

namespace quiral {

inline constexpr const char* kEscuta = "127.0.0.1";
inline constexpr int kPorta = 47821;
inline constexpr const char* kEnderecoPainel = "http://127.0.0.1:47821";
inline constexpr const char* kBaseAgente = "http://127.0.0.1:8100";
inline constexpr const char* kOrigemTela = "http://127.0.0.1:9100";
#ifdef _WIN32
inline constexpr const char* kNomeAvelo = "avelo.exe";
#else
inline constexpr const char* kNomeAvelo = "avelo";
#endif

// Start hook: a hidden window and CREATE_NO_WINDOW, replacing other attributes.
void esconderJanela(os::Comando& cmd);
// After-start hook: puts the started process into the kill-on-close job.
void prenderAoJob(const os::Processo& p);

// Opens the address in an app-mode browser window.
void abrirJanela(const std::string& endereco);

// Points the process-wide logger at dados/quiral.log, moving a log above
// 5 MiB to quiral.log.old first.
void abrirLog(const std::string& dados);

// The runner app package to install: dados/BrascaQuiral.ipa, else the one
// beside the program, when non-empty; else "".
std::string caminhoIPA(const std::string& dados, const std::string& pastaPrograma);

// The whole start-up; returns the process's exit status.
int executar();

}  // namespace quiral
