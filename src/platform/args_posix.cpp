#include "platform/args.h"

#include <cstring>

namespace vantrel::platform {

namespace {

// The process's own argument memory, recorded for hideCommandLineArguments.
// Written once by main before any other thread starts.
int savedArgc = 0;
char** savedArgv = nullptr;

}  // namespace

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  savedArgc = argc;
  savedArgv = argv;
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

void hideCommandLineArguments() {
  // The kernel reports the bytes of the original argument area, so the
  // texts are overwritten in place; the pointers stay valid.
  for (int i = 1; i < savedArgc; ++i) {
    if (savedArgv[i]) std::memset(savedArgv[i], 0, std::strlen(savedArgv[i]));
  }
}

}  // namespace vantrel::platform
