// The dispatcher: exact headers first, then the WAV:, DMM:, function-table and MEAS: fallbacks.
// Headers match byte for byte; only the spellings in the tables below exist.
#include <array>
#include <string>
#include <unordered_map>
#include <utility>

#include "debug/ops.h"
#include "scpi/meter_functions.h"
#include "scpi/reply.h"
#include "scpi/session.h"
#include "text/unicode.h"

namespace halvren {

namespace {

constexpr std::array<std::pair<std::string_view, std::uint8_t>, 9> meterFunctions{{
    {"CONF:VOLT:DC", 0},
    {"CONF:VOLT:AC", 1},
    {"CONF:RES", 2},
    {"CONF:CONT", 3},
    {"CONF:DIOD", 4},
    {"CONF:CAP", 5},
    {"CONF:CURR:DC", 6},
    {"CONF:CURR:AC", 7},
    {"CONF:TEMP", 8},
}};

result<bytes> noReply(const result<>& r) {
  if (!r) return fail(r.error());
  return bytes{};
}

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
  return noReply(s.selectMode(mode));
}

result<bytes> modeQuery(session& s) {
  auto v = s.getView();
  if (!v) return fail(v.error());
  static constexpr std::string_view names[] = {"DMM", "SCOP", "GEN"};
  // getView rejects modes above 2, so the index is in range.
  return text(names[v->mode()]);
}

result<bytes> displayQuery(session& s, std::string_view header) {
  auto v = s.scopeView();
  if (!v) return fail(v.error());
  const std::uint8_t flags = v->flags();
  if ((flags & 0x02) != 0) return integer(1);
  const char shown = (flags & 0x04) != 0 ? '2' : '1';
  return integer(header[4] == shown ? 1 : 0);
}

using handler = result<bytes> (*)(session&, std::string_view header, std::string_view parameter);

const std::unordered_map<std::string_view, handler>& routes() {
  static const std::unordered_map<std::string_view, handler> table = [] {
    std::unordered_map<std::string_view, handler> t;
    auto add = [&t](std::initializer_list<std::string_view> headers, handler h) {
      for (auto header : headers) t.emplace(header, h);
    };
    add({"*IDN?"}, [](session& s, std::string_view, std::string_view) -> result<bytes> {
      return text("Halvren," + s.model + ",," + s.firmware);
    });
    add({"*CLS"}, [](session& s, std::string_view, std::string_view) -> result<bytes> {
      s.clearErrors();
      return bytes{};
    });
    add({"*OPC?"}, [](session& s, std::string_view, std::string_view) -> result<bytes> {
      auto r = s.wait();
      if (!r) return fail(r.error());
      return integer(1);
    });
    add({"*WAI"}, [](session& s, std::string_view, std::string_view) -> result<bytes> {
      return noReply(s.wait());
    });
    add({"SYST:ERR?", "SYST:ERROR?"},
        [](session& s, std::string_view, std::string_view) -> result<bytes> {
          return s.errorQuery();
        });
    add({"SYST:PAR"}, [](session&, std::string_view, std::string_view p) -> result<bytes> {
      if (p == "OFF" || p == "0") return bytes{};
      return fail(settingsConflict);
    });
    add({"SYST:PAR?", "SYST:REM?"},
        [](session&, std::string_view, std::string_view) -> result<bytes> { return integer(0); });
    add({"SYST:CAP?"}, [](session& s, std::string_view, std::string_view) -> result<bytes> {
      return text("MODEL=" + s.model + ",FW=" + s.firmware + ",CHAN=2,DATA=WAVE;VIEW;ENV");
    });
    add({"SYST:MODE"}, [](session& s, std::string_view, std::string_view p) -> result<bytes> {
      return modeCommand(s, p);
    });
    add({"SYST:MODE?"}, [](session& s, std::string_view, std::string_view) -> result<bytes> {
      return modeQuery(s);
    });
    add({"CHAN1:DISP?", "CHAN2:DISP?"},
        [](session& s, std::string_view h, std::string_view) -> result<bytes> {
          return displayQuery(s, h);
        });
    add({"READ?", "FETC?", "FETCH?", "DMM:READ?", "SYST:DMM:RES?"},
        [](session& s, std::string_view h, std::string_view) -> result<bytes> {
          return s.readMeter(h);
        });
    add({"SYST:DMM:HOLD"}, [](session& s, std::string_view, std::string_view p) -> result<bytes> {
      return noReply(s.meterHold(p));
    });
    add({"RUN", "STOP", "SING", "SINGLE", "TFOR", "TFORCE"},
        [](session& s, std::string_view h, std::string_view) -> result<bytes> {
          return noReply(s.captureCommand(h));
        });
    add({"TIM:SCAL"}, [](session& s, std::string_view, std::string_view p) -> result<bytes> {
      return noReply(s.setTimebase(p));
    });
    add({"TIM:SCAL?"}, [](session& s, std::string_view, std::string_view) -> result<bytes> {
      return s.timebaseQuery();
    });
    add({"TRIG:POS", "TRIG:SWE", "TRIG:EDGE:LEV", "TRIG:EDGE:SLOP", "TRIG:EDGE:SOUR"},
        [](session& s, std::string_view h, std::string_view p) -> result<bytes> {
          return noReply(s.setTrigger(h, p));
        });
    add({"TRIG:POS?", "TRIG:SWE?", "TRIG:MODE?", "TRIG:STAT?", "TRIG:EDGE:LEV?",
         "TRIG:EDGE:SLOP?", "TRIG:EDGE:SOUR?"},
        [](session& s, std::string_view h, std::string_view) -> result<bytes> {
          return s.triggerQuery(h);
        });
    return t;
  }();
  return table;
}

}  // namespace

std::optional<std::uint8_t> meterFunction(std::string_view header) {
  for (const auto& [key, code] : meterFunctions) {
    if (key == header) return code;
  }
  return std::nullopt;
}

result<bytes> session::command(std::string_view header, std::string_view parameter) {
  // Once, before any handler looks at it: every parameter word is case-blind.
  const std::string param = upper(parameter);

  const auto& table = routes();
  if (auto it = table.find(header); it != table.end()) return it->second(*this, header, param);

  if (header.starts_with("WAV:")) return waveform(header.substr(4), param);

  std::string_view h = header;
  if (h.starts_with("DMM:")) h.remove_prefix(4);

  if (auto code = meterFunction(h)) return noReply(configure(*code));

  if (h.size() >= 5 && h.starts_with("MEAS:") && h.ends_with("?")) {
    std::string conf = "CONF:";
    conf.append(h.substr(5, h.size() - 6));
    if (meterFunction(conf)) {
      auto configured = command(conf, "");
      if (!configured) return fail(configured.error());
      return readMeter("READ?");
    }
  }
  return fail(undefinedHeader);
}

}  // namespace halvren
