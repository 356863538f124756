#include "scpi/reply.h"
namespace halvren {
bytes text(std::string_view) { return {}; }
bytes integer(std::int64_t) { return {}; }
bytes block(byteView) { return {}; }
result<bool> toggle(std::string_view) { return fail(invalidParameter); }
}  // namespace halvren
