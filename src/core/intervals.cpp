/*
 * Keeps one process-wide record that intervals() exposes by reference and setIntervals()
 * overwrites.
 */
#include "core/intervals.h"

namespace vantrel {

namespace {
Intervals current;
}

const Intervals& intervals() { return current; }

void setIntervals(const Intervals& values) { current = values; }

}  // namespace vantrel
