// Headers match byte for byte; only the spellings in the families' rows exist.
#include "scpi/dispatch.h"

#include <array>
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

const std::unordered_map<std::string_view, handler>& routes() {
  static const std::unordered_map<std::string_view, handler> table = [] {
    std::unordered_map<std::string_view, handler> t;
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
  return it->second(s, upper(parameter));
}

}  // namespace halvren
