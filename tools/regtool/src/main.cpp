// regtool entry point.
#include <iostream>

#include "RegTool.h"

// Hands every argument after argv[0] to Run and returns its exit code.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return regtool::Run(args, std::cout, std::cerr);
}
