#include "scpi/session.h"
namespace halvren {
result<bytes> session::command(std::string_view, std::string_view) { return fail(undefinedHeader); }
}  // namespace halvren
