// Runs a Python script (Debian's /usr/bin/python3) with one input file and
// answers what it printed. Used as an outside oracle by the date tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "comando_host.hpp"
#include "pasta_temp.hpp"

namespace zo_teste {

inline std::string runPython(const std::string& script, const std::string& input) {
  teste::PastaTemp dir;
  teste::escreverArquivo(dir / "oracle.py", script);
  teste::escreverArquivo(dir / "input.txt", input);
  const std::string cmd = "/usr/bin/python3 " + (dir / "oracle.py").string() + " " +
                          (dir / "input.txt").string() + " > " + (dir / "output.txt").string();
  const int rc = teste::rodarNoHost(cmd).status;
  EXPECT_EQ(rc, 0) << "python oracle failed: " << cmd;
  return teste::lerArquivo(dir / "output.txt");
}

inline std::string runCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

inline std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace zo_teste
