// Every call reads a fresh view: the meter's settings can change under us from its own buttons,
// so nothing is cached between commands.
#include "scpi/meter_access.h"

#include "link/ops.h"

namespace halvren {

result<> set(session& s, std::uint8_t opcode, byteView payload) {
  auto reply = s.device->request(opcode, payload);
  if (!reply) return fail(reply.error());
  // Anything but a single 0 byte is a refusal, an empty or longer reply included.
  if (reply->size() != 1 || (*reply)[0] != 0) return fail(settingsConflict);
  return {};
}

result<view> getView(session& s) {
  auto reply = s.device->request(opView, {});
  if (!reply) return fail(reply.error());
  if (!view::valid(*reply)) return fail("invalid instrument view");
  return view(std::move(*reply));
}

result<view> scopeView(session& s) {
  auto v = getView(s);
  if (!v) return fail(v.error());
  if (v->mode() != modeScope) return fail(settingsConflict);
  return v;
}

result<> selectMode(session& s, std::uint8_t mode) {
  auto v = getView(s);
  if (!v) return fail(v.error());
  if (v->mode() == mode) return {};
  const std::uint8_t payload[] = {mode};
  auto r = set(s, opSetMode, payload);
  if (!r) return fail(r.error());
  // Only a mode change the meter accepted makes these stale.
  s.modeChanged();
  return {};
}

}  // namespace halvren
