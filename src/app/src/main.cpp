#include <string>
#include <vector>

#include "velmora/app/startup.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return velmora::app::run_program(args);
}
