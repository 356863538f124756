// Headers match byte for byte; only the spellings in the families' rows exist.
#include "scpi/dispatch.h"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "scpi/acquisition.h"
#include "scpi/errors.h"
#include "scpi/meter.h"
#include "scpi/system.h"
#include "scpi/trigger.h"
#include "scpi/waveform.h"
#include "text/unicode.h"

namespace halvren {

namespace {

// FNV-1a: headers are a few bytes long, where it costs a fraction of the library's hash.
struct headerHash {
  std::size_t operator()(std::string_view header) const {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (char c : header) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    return static_cast<std::size_t>(h);
  }
};

using routeTable = std::unordered_map<std::string_view, handler, headerHash>;

const routeTable& routes() {
  static const routeTable table = [] {
    routeTable t;
    for (routeRows family : routeFamilies()) {
      for (const route& r : family) t.emplace(r.header, r.run);
    }
    return t;
  }();
  return table;
}

}  // namespace

std::span<const routeRows> routeFamilies() {
  static const std::array<routeRows, 5> families{systemRoutes(), meterRoutes(), acquisitionRoutes(),
                                                 triggerRoutes(), waveformRoutes()};
  return families;
}

result<bytes> command(session& s, std::string_view header, std::string_view parameter) {
  const auto& table = routes();
  auto it = table.find(header);
  if (it == table.end()) return fail(undefinedHeader);
  // Once, before any handler looks at it: every parameter word is case-blind.
  if (parameter.empty()) return it->second(s, {});
  return it->second(s, upper(parameter));
}

}  // namespace halvren
