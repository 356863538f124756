// The session's four device operations. Every call reads a fresh view: the meter's settings can
// change under us from its own buttons, so nothing is cached between commands.
#include "debug/ops.h"
#include "scpi/session.h"

namespace halvren {

result<> session::set(std::uint8_t opcode, byteView payload) {
  auto reply = device->request(opcode, payload);
  if (!reply) return fail(reply.error());
  // Anything but a single 0 byte is a refusal, an empty or longer reply included.
  if (reply->size() != 1 || (*reply)[0] != 0) return fail(settingsConflict);
  return {};
}

result<view> session::getView() {
  auto reply = device->request(opView, {});
  if (!reply) return fail(reply.error());
  if (!view::valid(*reply)) return fail("invalid instrument view");
  return view(std::move(*reply));
}

result<view> session::scopeView() {
  auto v = getView();
  if (!v) return v;
  if (v->mode() != modeScope) return fail(settingsConflict);
  return v;
}

result<> session::selectMode(std::uint8_t mode) {
  auto v = getView();
  if (!v) return fail(v.error());
  if (v->mode() == mode) return {};
  const std::uint8_t payload[] = {mode};
  auto r = set(opSetMode, payload);
  if (!r) return r;
  // Only a mode change the meter accepted makes these stale.
  snapshot.reset();
  singleArmed = false;
  pendingFunction = -1;
  return {};
}

}  // namespace halvren
