/*
 * Builds error values and links each wrapper to a shared copy of the error it wraps, a chain
 * findScpi walks from the outside in.
 */
#include "base/error.h"

namespace halvren {

error error::plain(std::string text) {
  error e;
  e.text_ = std::move(text);
  return e;
}

error error::scpi(scpiError s) {
  error e;
  // Copied first, since the next line moves from s.
  e.text_ = s.message;
  e.scpi_ = std::move(s);
  return e;
}

error error::wrap(std::string_view prefix, std::string_view suffix) const {
  error e;
  e.text_.reserve(prefix.size() + text_.size() + suffix.size());
  e.text_.append(prefix).append(text_).append(suffix);
  e.inner_ = std::make_shared<const error>(*this);
  return e;
}

std::optional<scpiError> error::findScpi() const {
  for (const error* e = this; e != nullptr; e = e->inner_.get()) {
    if (e->scpi_) return e->scpi_;
  }
  return std::nullopt;
}

}  // namespace halvren
