// The command line as UTF-8 texts.
#pragma once

#include <string>
#include <vector>

namespace vantrel::platform {

// The arguments after the program name. On Windows `argv` holds them in the
// ANSI code page, which cannot carry every character of a folder name, so
// they are read again from the wide command line; elsewhere they are `argv`.
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace vantrel::platform
