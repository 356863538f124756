// Errors as values. A failure's text, and the SCPI error it carries, if any. Wrapping keeps the
// inner error findable, as "identify /dev/ttyACM0: <inner> (enable Serial Debug on the meter)"
// needs. Immutable once built; cheap to copy (the wrapped chain is shared).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace halvren {

struct scpiError {
  std::int64_t code = 0;
  std::string message;
  bool operator==(const scpiError&) const = default;
};

// The fixed errors; handlers return copies and never build others.
inline const scpiError undefinedHeader{-113, "Undefined header"};
inline const scpiError settingsConflict{-221, "Settings conflict or control unavailable"};
inline const scpiError invalidParameter{-222, "Invalid parameter"};
inline const scpiError dataUnavailable{-230, "Data unavailable"};
// Made only by the queue, for every failure that carries no SCPI error.
inline const scpiError transportError{-310, "Serial Debug transport error"};

class error {
 public:
  static error plain(std::string text);
  static error scpi(scpiError e);  // text is the message alone

  // A new error whose text is prefix + text() + suffix and which wraps this one.
  error wrap(std::string_view prefix, std::string_view suffix) const;

  const std::string& text() const { return text_; }
  // Itself first, then what it wraps, depth first.
  std::optional<scpiError> findScpi() const;
  // True when this error itself is the given SCPI error (not one it wraps).
  bool is(const scpiError& e) const { return scpi_ && *scpi_ == e; }

 private:
  error() = default;
  std::string text_;
  std::optional<scpiError> scpi_;
  std::shared_ptr<const error> inner_;
};

template <class T = void>
using result = std::expected<T, error>;

inline std::unexpected<error> fail(error e) { return std::unexpected<error>(std::move(e)); }
inline std::unexpected<error> fail(const scpiError& e) { return fail(error::scpi(e)); }
inline std::unexpected<error> fail(std::string text) { return fail(error::plain(std::move(text))); }

}  // namespace halvren
