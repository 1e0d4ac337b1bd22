#include <gtest/gtest.h>

#include "rede_privada.hpp"

int main(int argc, char** argv) {
  // Before gtest or any test starts a thread.
  teste::entrarRedePrivada();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
