/*
 * Supplies the build's version text, or "unknown" when VANTREL_VERSION is undefined.
 */
#include "app/version.h"

#ifndef VANTREL_VERSION
#define VANTREL_VERSION "unknown"
#endif

namespace vantrel {

const char* buildVersion() { return VANTREL_VERSION; }

}  // namespace vantrel
