// Console lines. Standard output carries only the two start-up lines;
// every event goes to standard error as one line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vantrel {

// Writes `line` (which ends with "\n") to standard error in one piece, so
// lines from several tasks never interleave.
void logLine(std::string_view line);

// Tests capture the lines instead; an empty function restores stderr.
void setLogSink(std::function<void(std::string_view)> sink);

}  // namespace vantrel
