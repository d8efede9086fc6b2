// What the controller accepts when it reads its configuration at start-up. The editor checks every
// save against the same limits, so it never writes a file the controller would then discard.
// Constants only; both programs include it.
#pragma once

#include <cstddef>

#include "common/json_codec.h"

namespace common {

// The controller reads the file with one read of this many bytes; a longer file is cut there and
// no longer decodes, so the whole configuration would be lost.
inline constexpr std::size_t kConfigReadLimit = 1024000;

// Deepest nesting of arrays and objects the controller's decoder accepts (an empty one counts).
inline constexpr std::size_t kConfigMaxDepth = kJsonMaxDepth;

}  // namespace common
