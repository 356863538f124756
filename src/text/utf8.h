// The decoder is in base, whose log escaping needs it and which may not include text.
#pragma once

#include "base/utf8.h"  // IWYU pragma: export
