#include "platform/errno_text.h"

#include <cstring>

namespace halvren {

std::string errnoText(int code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be in `buffer`.
  return ::strerror_r(code, buffer, sizeof buffer);
}

error systemError(std::string_view what, int code) {
  std::string text(what);
  text += ": ";
  text += errnoText(code);
  return error::plain(std::move(text));
}

}  // namespace halvren
