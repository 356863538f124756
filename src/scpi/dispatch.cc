// Headers match byte for byte; only the spellings in the families' rows exist.
#include "scpi/dispatch.h"

#include <array>
#include <cstdint>
#include <cstring>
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

// Headers are a few bytes long: a word from each end and the length, mixed by multiplication,
// spread the rows over the table as well as a hash of every byte, at a fraction of its cost.
// Headers alike in both words and length (only possible past 16 bytes) share a probe sequence.
template <typename word>
std::uint64_t load(const char* p) {
  word w;
  std::memcpy(&w, p, sizeof w);  // a fixed size: one move, no call
  return w;
}

std::size_t headerHash(std::string_view header) {
  const char* p = header.data();
  const std::size_t n = header.size();
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n >= 8) {
    a = load<std::uint64_t>(p);
    b = load<std::uint64_t>(p + n - 8);
  } else if (n >= 4) {
    a = load<std::uint32_t>(p);
    b = load<std::uint32_t>(p + n - 4);
  } else if (n > 0) {
    a = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) << 8;
    b = static_cast<unsigned char>(p[n - 1]);
  }
  const std::uint64_t h = (a * 0x9e3779b97f4a7c15u ^ b ^ n) * 0xff51afd7ed558ccdu;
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
