#include "scpi/session.h"
namespace halvren {
result<bytes> session::waveform(std::string_view, std::string_view) { return fail(undefinedHeader); }
result<captureRef> session::nextCapture() { return fail("TODO"); }
windowSpan session::window(const capture&, std::int64_t, bool) const { return {}; }
bytes waveBytes(const bytes&, std::int64_t, std::int64_t, std::int64_t, bool) { return {}; }
std::string preamble(const capture&, const trace&, std::int64_t, std::int64_t, std::int64_t, bool) { return {}; }
}  // namespace halvren
