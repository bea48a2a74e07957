#include <string>
#include <vector>

#include "app/worker.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vantrel::runWorker(args);
}
