#pragma once
#include <filesystem>
#include <string>

namespace teste {

// A fresh folder under the system's temporary folder, removed with its
// contents when the value goes.
class PastaTemp {
 public:
  PastaTemp();
  ~PastaTemp();
  PastaTemp(const PastaTemp&) = delete;
  PastaTemp& operator=(const PastaTemp&) = delete;
  const std::filesystem::path& caminho() const { return caminho_; }
  std::filesystem::path operator/(const std::string& nome) const { return caminho_ / nome; }

 private:
  std::filesystem::path caminho_;
};

// The distributed notification centre takes in notes in the folder it first
// saw, for the life of the process, while posts go to the folder named at
// each post: one folder for every case of a test process, made at first use
// and removed at exit.
std::filesystem::path pastaDeNotificacoes();

std::string lerArquivo(const std::filesystem::path& p);
void escreverArquivo(const std::filesystem::path& p, const std::string& conteudo);

// Runs a Python script (Debian's /usr/bin/python3) with input on its standard
// input and gives its standard output; throws when it fails.
std::string rodarPython(const std::string& script, const std::string& entrada);

// Path of a program built in this tree, relative to the build folder.
std::filesystem::path programa(const std::string& relativo);

}  // namespace teste
