// A row of the routing table: one exact upper-case header and the handler it selects. Every
// command family exports its rows beside its handlers, and the dispatcher joins them into its one
// table with no rows of its own, so each header is spelled once. Rows are constant data: any
// thread may read them.
#pragma once

#include <span>
#include <string_view>

#include "base/io.h"

namespace halvren {

class session;

// The parameter arrives upper-cased. A command without a reply returns no bytes.
using handler = result<bytes> (*)(session&, std::string_view parameter);

struct route {
  std::string_view header;
  handler run;
};

using routeRows = std::span<const route>;

}  // namespace halvren
