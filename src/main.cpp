/*
 * Copies the arguments, program name included, and returns run_program's result as the exit
 * status.
 */
#include <string>
#include <vector>

#include "cli/startup.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  return siteward::run_program(arguments);
}
