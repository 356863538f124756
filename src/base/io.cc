/*
 * Pushes a whole buffer through a sink that may take it piecemeal.
 */
#include "base/io.h"

namespace halvren {

result<> writeAll(byteSink& sink, byteView data) {
  while (!data.empty()) {
    auto n = sink.write(data);
    if (!n) return fail(n.error());
    // Without progress the loop would never end.
    if (*n == 0) return fail("short write");
    data = data.subspan(*n);
  }
  return {};
}

}  // namespace halvren
