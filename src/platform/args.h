// The command line as UTF-8 texts.
#pragma once

#include <string>
#include <vector>

namespace vantrel::platform {

// The arguments after the program name. On Windows `argv` holds them in the
// ANSI code page, which cannot carry every character of a folder name, so
// they are read again from the wide command line; elsewhere they are `argv`.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Blanks the arguments after the program name in the process's own argument
// memory (that of the argv last given to commandLineArguments), so that
// other processes no longer read them: on Linux /proc/<pid>/cmdline and ps
// then show the program name alone. The token given on a first start
// stays readable otherwise for as long as that start runs. Call it once the
// arguments have been read and saved; the texts commandLineArguments
// returned are copies and stay as they were.
//
// On Windows this does nothing: other processes of the user read the
// command line from the process parameters block, which argv does not
// reach, so the user guide asks for later starts without arguments.
void hideCommandLineArguments();

}  // namespace vantrel::platform
