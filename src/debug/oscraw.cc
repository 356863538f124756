#include "debug/oscraw.h"
namespace halvren {
result<captureRef> fullCapture(requester&, timeSource&) { return fail("TODO"); }
result<captureRef> parseCapture(byteView) { return fail("TODO"); }
}  // namespace halvren
