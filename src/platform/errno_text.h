// Errors of failed system calls, worded as strerror words them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace halvren {

// The text of an errno value; safe from any thread.
std::string errnoText(int code);
// An error "what: <errno text>".
error systemError(std::string_view what, int code);

}  // namespace halvren
