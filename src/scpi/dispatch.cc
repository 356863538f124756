// Headers match byte for byte; only the spellings in the families' rows exist.
#include "scpi/dispatch.h"

#include <string>
#include <unordered_map>

#include "debug/ops.h"
#include "debug/view.h"
#include "scpi/acquisition.h"
#include "scpi/device.h"
#include "scpi/errors.h"
#include "scpi/meter.h"
#include "scpi/reply.h"
#include "scpi/trigger.h"
#include "scpi/waveform.h"
#include "text/unicode.h"

namespace halvren {

namespace {

result<bytes> modeCommand(session& s, std::string_view parameter) {
  std::uint8_t mode = 0;
  if (parameter == "DMM") {
    mode = modeMultimeter;
  } else if (parameter == "SCOP" || parameter == "SCOPE") {
    mode = modeScope;
  } else if (parameter == "GEN" || parameter == "GENERATOR") {
    mode = modeGenerator;
  } else {
    return fail(invalidParameter);
  }
  return noReply(selectMode(s, mode));
}

result<bytes> modeQuery(session& s, std::string_view) {
  auto v = getView(s);
  if (!v) return fail(v.error());
  static constexpr std::string_view names[] = {"DMM", "SCOP", "GEN"};
  // getView rejects modes above 2, so the index is in range.
  return text(names[v->mode()]);
}

template <char shown>
result<bytes> displayQuery(session& s, std::string_view) {
  auto v = scopeView(s);
  if (!v) return fail(v.error());
  const std::uint8_t flags = v->flags();
  if ((flags & flagTwoChannels) != 0) return integer(1);
  const char only = (flags & flagChan2Shown) != 0 ? '2' : '1';
  return integer(only == shown ? 1 : 0);
}

result<bytes> waitQuery(session& s, std::string_view) {
  auto r = wait(s);
  if (!r) return fail(r.error());
  return integer(1);
}

constexpr route rows[] = {
    {"*IDN?",
     [](session& s, std::string_view) -> result<bytes> {
       return text("Halvren," + s.model + ",," + s.firmware);
     }},
    {"*CLS",
     [](session& s, std::string_view) -> result<bytes> {
       clearErrors(s);
       return bytes{};
     }},
    {"*OPC?", waitQuery},
    {"*WAI", [](session& s, std::string_view) { return noReply(wait(s)); }},
    {"SYST:ERR?", [](session& s, std::string_view) -> result<bytes> { return errorQuery(s); }},
    {"SYST:ERROR?", [](session& s, std::string_view) -> result<bytes> { return errorQuery(s); }},
    {"SYST:PAR",
     [](session&, std::string_view p) -> result<bytes> {
       if (p == "OFF" || p == "0") return bytes{};
       return fail(settingsConflict);
     }},
    {"SYST:PAR?", [](session&, std::string_view) -> result<bytes> { return integer(0); }},
    {"SYST:REM?", [](session&, std::string_view) -> result<bytes> { return integer(0); }},
    {"SYST:CAP?",
     [](session& s, std::string_view) -> result<bytes> {
       return text("MODEL=" + s.model + ",FW=" + s.firmware + ",CHAN=2,DATA=WAVE;VIEW;ENV");
     }},
    {"SYST:MODE", modeCommand},
    {"SYST:MODE?", modeQuery},
    {"CHAN1:DISP?", displayQuery<'1'>},
    {"CHAN2:DISP?", displayQuery<'2'>},
};

const std::unordered_map<std::string_view, handler>& routes() {
  static const std::unordered_map<std::string_view, handler> table = [] {
    std::unordered_map<std::string_view, handler> t;
    for (routeRows family : {systemRoutes(), meterRoutes(), acquisitionRoutes(), triggerRoutes()}) {
      for (const route& r : family) t.emplace(r.header, r.run);
    }
    return t;
  }();
  return table;
}

}  // namespace

routeRows systemRoutes() { return rows; }

result<bytes> command(session& s, std::string_view header, std::string_view parameter) {
  // Once, before any handler looks at it: every parameter word is case-blind.
  const std::string param = upper(parameter);

  const auto& table = routes();
  if (auto it = table.find(header); it != table.end()) return it->second(s, param);

  if (header.starts_with("WAV:")) return waveform(s, header.substr(4), param);

  std::string_view h = header;
  if (h.starts_with("DMM:")) h.remove_prefix(4);

  if (auto code = meterFunction(h)) return noReply(configure(s, *code));

  if (h.size() >= 5 && h.starts_with("MEAS:") && h.ends_with("?")) {
    std::string conf = "CONF:";
    conf.append(h.substr(5, h.size() - 6));
    if (meterFunction(conf)) {
      auto configured = command(s, conf, "");
      if (!configured) return fail(configured.error());
      return readMeter(s, readingForm::plain);
    }
  }
  return fail(undefinedHeader);
}

}  // namespace halvren
