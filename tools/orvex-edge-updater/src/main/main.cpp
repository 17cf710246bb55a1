#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "main/entry.hpp"

int main(int argc, char** argv) {
  // Line-buffered, so every progress line reaches a pipe when it is written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> args(argv, argv + argc);
  return orvex::cli::updater_main(args, std::cout, std::cerr);
}
