// The version text of the "newer version" that the update test serves: the
// same program linked with this definition instead of the library's.

#include "app/startup.hpp"

namespace qa {

const char* const kVersion = QA_NEXT_VERSION;

}  // namespace qa
