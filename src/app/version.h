// The version the build was made from.
#pragma once

namespace vantrel {

// "git describe" of the source tree when the build was configured, or the
// project's version when the tree was no git checkout.
const char* buildVersion();

}  // namespace vantrel
