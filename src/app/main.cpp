#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = app::Main(args);
  // Background tasks still running are abandoned: end without running static
  // destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(code);
}
