/*
 * Copies the command line, program name included, into strings and passes the process's real
 * surroundings to publisher_main.
 */
#include <iostream>
#include <string>
#include <vector>

#include "entry.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return orvex::publish::publisher_main(args, orvex::publish::process_environment(),
                                        orvex::publish::system_unix_clock(), std::cout, std::cerr);
}
