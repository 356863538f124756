// Headers match byte for byte; only the spellings in the families' rows exist.
#include "scpi/dispatch.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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
std::size_t headerHash(std::string_view header) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (char c : header) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  // The high bits are the well-mixed ones; the table takes the low ones.
  return static_cast<std::size_t>(h ^ (h >> 32));
}

// Open addressing over a power-of-two table at most a quarter full: a lookup is the hash, a probe
// or two, and one comparison of length and bytes.
class routeTable {
 public:
  explicit routeTable(std::span<const routeRows> families) {
    std::size_t count = 0;
    for (routeRows family : families) count += family.size();
    std::size_t size = 16;
    while (size < 4 * count) size *= 2;
    slots_.resize(size);
    mask_ = size - 1;
    for (routeRows family : families) {
      for (const route& r : family) {
        slot& s = slots_[probe(r.header)];
        if (s.run == nullptr) s = {r.header, r.run};  // the first row of a header holds
      }
    }
  }

  handler find(std::string_view header) const { return slots_[probe(header)].run; }

 private:
  struct slot {
    std::string_view header;
    handler run = nullptr;
  };

  // The header's slot, or the empty one where it would go.
  std::size_t probe(std::string_view header) const {
    std::size_t i = headerHash(header) & mask_;
    while (slots_[i].run != nullptr && slots_[i].header != header) i = (i + 1) & mask_;
    return i;
  }

  std::vector<slot> slots_;
  std::size_t mask_ = 0;
};

const routeTable& routes() {
  static const routeTable table(routeFamilies());
  return table;
}

}  // namespace

std::span<const routeRows> routeFamilies() {
  static const std::array<routeRows, 5> families{systemRoutes(), meterRoutes(), acquisitionRoutes(),
                                                 triggerRoutes(), waveformRoutes()};
  return families;
}

result<bytes> command(session& s, std::string_view header, std::string_view parameter) {
  const handler run = routes().find(header);
  if (run == nullptr) return fail(undefinedHeader);
  // Once, before any handler looks at it: every parameter word is case-blind.
  if (parameter.empty()) return run(s, {});
  return run(s, upper(parameter));
}

}  // namespace halvren
