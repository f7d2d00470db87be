// The version text, alone in its file: an executable that defines kVersion
// itself links without this one (the test build of a "newer version" does).

#include "app/startup.hpp"

namespace qa {

const char* const kVersion = QA_VERSION;

}  // namespace qa
