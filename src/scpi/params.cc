#include "scpi/reply.h"
namespace halvren {
result<int> channel(std::string_view) { return fail(invalidParameter); }
result<std::int64_t> scaled(std::string_view, double, double, double) { return fail(invalidParameter); }
}  // namespace halvren
