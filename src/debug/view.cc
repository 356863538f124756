/*
 * Gives fixed answers: valid rejects every input, readings are zero or default, preview reports
 * dataUnavailable.
 */
#include "debug/view.h"
namespace halvren {
bool view::valid(byteView) { return false; }
double view::timebase() const { return 0; }
double view::scale() const { return 0; }
triggerBlock view::trigger() const { return {}; }
result<captureRef> view::preview(std::uint32_t) const { return fail(dataUnavailable); }
}  // namespace halvren
