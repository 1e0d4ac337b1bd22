#include "inicio.hpp"
#include "os/processo.hpp"

int main() {
  // Before anything else runs: every device-tool process goes into this job
  // and ends with us.
  os::Job::criar();
  return quiral::executar();
}
