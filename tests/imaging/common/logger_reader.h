// The logging stand-in's read-back under the names the colour-processing tests use; everything else
// includes kov_test/logger_readback.h directly.
#pragma once

#include "kov_test/logger_readback.h"

namespace kov_test {

using LoggerReader = LoggerReadBack;

}  // namespace kov_test
