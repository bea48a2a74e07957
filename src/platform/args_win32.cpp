#include <windows.h>
#include <shellapi.h>

#include "platform/args.h"
#include "platform/win32_util.h"

namespace vantrel::platform {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) {
    if (argc < 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(win32::narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

// Other processes read the command line from the process parameters block,
// of which argv is only a parsed copy, so overwriting argv hides nothing.
// Changing that block is not attempted: it is not documented as writable,
// and tools differ in where they read the command line.
void hideCommandLineArguments() {}

}  // namespace vantrel::platform
