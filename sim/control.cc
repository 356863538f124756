/*
 * Answers one text command at a time against a simulated meter and returns a reply that starts
 * with "ok" or "error". control splits the line into a word and a rest, and handles a few words
 * itself. It sends get and set through a static table that pairs a key name with a getter and a
 * setter. Small builders make most table entries from a parser and a lambda that gives a field's
 * address, while keys with side conditions have functions of their own. The state lives in the
 * responder's meter, so a set changes what later commands read. The setters parse and check first
 * and write last, so a refused value leaves the meter as it was.
 */
#include "control.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

#include "dmm.h"
#include "oscraw.h"
#include "scope.h"

namespace halvren::sim {

namespace {

// Returns a view into the caller's text, not a copy. The carriage return counts as a blank so that
// lines ending in CR LF work once the line feed has been taken off.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// First word and the trimmed rest.
std::pair<std::string_view, std::string_view> split(std::string_view s) {
  // Trimming before the search means that a leading blank can't produce an empty first word. " set
  // mode scope\r" gives "set" and "mode scope".
  s = trim(s);
  std::size_t i = s.find_first_of(" \t");
  if (i == std::string_view::npos) return {s, {}};
  return {s.substr(0, i), trim(s.substr(i))};
}

// Both bounds are inclusive. The whole text must be a number: "12x" fails because p stops at the
// x, and a value beyond int64 fails through ec. from_chars takes neither a leading '+' nor blanks.
result<std::int64_t> integer(std::string_view s, std::int64_t lo, std::int64_t hi) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi)
    return fail("bad value " + std::string(s));
  return v;
}

// strtod needs a terminated string, hence the copy. Only the end position is checked, so "inf",
// "nan" and hexadecimal floats are accepted too, and callers get no range check.
result<double> real(std::string_view s) {
  std::string t(s);
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size()) return fail("bad value " + t);
  return v;
}

result<channelSet> channels(std::string_view s) {
  if (s == "1") return channelSet::ch1;
  if (s == "2") return channelSet::ch2;
  if (s == "both" || s == "3") return channelSet::both;
  return fail("bad channels " + std::string(s));
}

// Writes words that channels reads back, so the answer to a get can be used in a set.
std::string channelsText(channelSet c) {
  return c == channelSet::both ? "both" : c == channelSet::ch1 ? "1" : "2";
}

std::string realText(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, p);
}

result<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    // Steps from the backslash to the letter that selects the escape. A backslash at the very end
    // has no such letter.
    if (++i == s.size()) return fail("dangling backslash");
    switch (s[i]) {
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 's': out.push_back(' '); break;
      case '\\': out.push_back('\\'); break;
      case 'x': {
        // i is at the 'x', and both i + 1 and i + 2 must exist. For "\x4" i is 1 and the size 3,
        // so it is refused; for "\x41" the size is 4 and it passes.
        if (i + 2 >= s.size()) return fail("short \\x escape");
        auto b = parseHex(s.substr(i + 1, 2));
        if (!b) return fail("bad \\x escape");
        out.push_back(static_cast<char>((*b)[0]));
        // Stops on the second hex digit, as the loop's own increment then moves past it.
        i += 2;
        break;
      }
      default: return fail("unknown escape");
    }
  }
  return out;
}

using getter = std::function<std::string(simulatedMeter&, clock::time_point)>;
using setter = std::function<result<>(simulatedMeter&, std::string_view, clock::time_point)>;

// One named setting. Both functions take the meter as an argument and hold no reference to one, so
// the same table can serve several meters.
struct key {
  const char* name;
  getter get;
  setter set;
};

result<std::uint8_t> byte(std::string_view v) {
  auto n = integer(v, 0, 255);
  if (!n) return fail(n.error());
  return static_cast<std::uint8_t>(*n);
}

// Read as a double and then narrowed, so the stored value is the nearest float and may not equal
// the text exactly.
result<float> single(std::string_view v) {
  auto x = real(v);
  if (!x) return fail(x.error());
  return static_cast<float>(*x);
}

// A key's field is named by a lambda that gives its address, last in the key's arguments.

// Parsed into the field.
template <class P, class F>
setter parsed(P parse, F field) {
  // field is called on each set, with the meter of that call, so no address is kept between
  // commands.
  return [parse, field](simulatedMeter& s, std::string_view v, clock::time_point) -> result<> {
    auto x = parse(v);
    if (!x) return fail(x.error());
    *field(s) = *x;
    return {};
  };
}

// An optional field: "auto" clears it, anything else is parsed into it.
template <class P, class F>
setter autoOr(P parse, F field) {
  // The inner setter is built once, when the table is made. "auto" has to be tested before it
  // runs, since the parsers used here would refuse the word.
  return [field, set = parsed(parse, field)](simulatedMeter& s, std::string_view v,
                                             clock::time_point now) -> result<> {
    if (v != "auto") return set(s, v, now);
    field(s)->reset();
    return {};
  };
}

// Its value shown, or "auto" while it is clear.
template <class S, class F>
getter shownOr(S show, F field) {
  return [show, field](simulatedMeter& s, clock::time_point) {
    const auto& value = *field(s);
    return value ? show(*value) : std::string("auto");
  };
}

// Integer field with a range.
template <class F>
key intKey(const char* name, std::int64_t lo, std::int64_t hi, F field) {
  // The cast to the field's type checks nothing, so lo and hi must lie within what that type can
  // hold.
  return {name,
          [field](simulatedMeter& s, clock::time_point) { return std::to_string(+*field(s)); },
          [lo, hi, field](simulatedMeter& s, std::string_view v, clock::time_point) -> result<> {
            auto n = integer(v, lo, hi);
            if (!n) return fail(n.error());
            using T = std::remove_reference_t<decltype(*field(s))>;
            *field(s) = static_cast<T>(*n);
            return {};
          }};
}

template <class F>
key realKey(const char* name, F field) {
  // There is no range here: negative values and whatever else real accepts go into the field.
  return {name, [field](simulatedMeter& s, clock::time_point) { return realText(*field(s)); },
          parsed(real, field)};
}

template <class F>
key msKey(const char* name, F field) {
  return {
      name,
      [field](simulatedMeter& s, clock::time_point) { return std::to_string(field(s)->count()); },
      [field](simulatedMeter& s, std::string_view v, clock::time_point) -> result<> {
        // Whole milliseconds, from zero up to one hour.
        auto n = integer(v, 0, 3'600'000);
        if (!n) return fail(n.error());
        *field(s) = std::chrono::milliseconds(*n);
        return {};
      }};
}

template <class F>
key rawKey(const char* name, F field) {
  // The field has three states: "none" clears it, "-" stores a present but empty byte string, and
  // hex digits store those bytes.
  return {name,
          [field](simulatedMeter& s, clock::time_point) {
            const auto& value = *field(s);
            return value ? hexOf(*value) : std::string("none");
          },
          [field](simulatedMeter& s, std::string_view v, clock::time_point) -> result<> {
            if (v == "none") {
              field(s)->reset();
              return {};
            }
            // The "-" branch always holds a value, so the check below can fail only for text that
            // parseHex refuses.
            auto b = v == "-" ? std::optional<bytes>(bytes{}) : parseHex(v);
            if (!b) return fail("bad hex");
            *field(s) = std::move(*b);
            return {};
          }};
}

// A trigger field: one of the bridge's words for a code (any case), or a code up to `most`. The
// bridge reads every sweep and slope code as one of its words (2 and above SING, all but 0 NEG),
// but a source code above 1 as a channel the meter lacks (2 is CHAN3): those are refused.
using codeWords = std::vector<std::vector<std::string_view>>;  // by code, the bridge's reply first

bool sameWord(std::string_view a, std::string_view b) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  // Lengths must match as well, so there are no abbreviations: "norm" and "Normal" match their
  // words, "norma" matches neither.
  return std::ranges::equal(a, b, [&](char x, char y) { return upper(x) == upper(y); });
}

template <class F>
key codeKey(const char* name, codeWords words, std::uint8_t most, F field) {
  std::string accepted;  // "AUTO 0, NORM 1, SING 2, or a code up to 255"
  // A word list's index is its code, so the order of the lists in the table matters.
  for (std::size_t code = 0; code < words.size(); ++code)
    accepted += (code ? ", " : "") + std::string(words[code][0]) + " " + std::to_string(code);
  // Added only if codes without a word are allowed. For source, most is 1 and there are two words,
  // so the text ends at "CHAN1 0, CHAN2 1".
  if (most >= words.size()) accepted += ", or a code up to " + std::to_string(+most);
  return {
      name, [field](simulatedMeter& s, clock::time_point) { return std::to_string(+*field(s)); },
      [name, words, most, accepted, field](simulatedMeter& s, std::string_view v,
                                           clock::time_point) -> result<> {
        // Words are tried before numbers. "norm" for sweep stores 1, and so does "1" by way of
        // integer below; a get answers with the number in both cases.
        for (std::size_t code = 0; code < words.size(); ++code) {
          if (std::ranges::any_of(words[code], [v](auto w) { return sameWord(v, w); })) {
            *field(s) = static_cast<std::uint8_t>(code);
            return {};
          }
        }
        auto n = integer(v, 0, most);
        if (!n)
          return fail("bad " + std::string(name) + " " + std::string(v) + " (" + accepted + ")");
        *field(s) = static_cast<std::uint8_t>(*n);
        return {};
      }};
}

// The keys that are more than a field.

std::string modeText(simulatedMeter& s, clock::time_point) {
  // Answers with the word even if the mode was set by its number.
  switch (s.mode) {
    case meterMode::dmm: return "dmm";
    case meterMode::scope: return "scope";
    default: return "gen";
  }
}

result<> setMode(simulatedMeter& s, std::string_view v, clock::time_point) {
  if (v == "dmm" || v == "0")
    s.mode = meterMode::dmm;
  else if (v == "scope" || v == "1")
    s.mode = meterMode::scope;
  else if (v == "gen" || v == "2")
    s.mode = meterMode::gen;
  else
    return fail("bad mode " + std::string(v));
  return {};
}

std::string heldText(simulatedMeter& s, clock::time_point) { return s.held ? "1" : "0"; }

result<> setHeld(simulatedMeter& s, std::string_view v, clock::time_point) {
  auto n = integer(v, 0, 1);
  if (!n) return fail(n.error());
  // The change is made through setHold; assigning s.held directly, as the plain field keys do,
  // would bypass it.
  setHold(s, *n == 1);
  return {};
}

// Shows the state worked out for this moment, not the override that the same key sets. After "set
// state auto" a get therefore answers with a number, not with "auto".
std::string stateText(simulatedMeter& s, clock::time_point now) {
  return std::to_string(+acquisitionState(s, now));
}

std::string functionText(simulatedMeter& s, clock::time_point) {
  return std::to_string(+s.dmm.function);
}

// At once: the control channel sets what the display shows, without settling.
result<> setFunction(simulatedMeter& s, std::string_view v, clock::time_point) {
  auto n = integer(v, 0, functionCount - 1);
  if (!n) return fail(n.error());
  s.dmm.function = static_cast<std::uint8_t>(*n);
  // An earlier change may have left a time here; clearing it keeps that from applying to the new
  // function.
  s.dmm.changedAt.reset();
  return {};
}

// The view stays within the reply limit whichever of the two changes: a view too long for it is
// something no meter sends (view.raw makes one on purpose).
result<> setPreviewSamples(simulatedMeter& s, std::string_view v, clock::time_point) {
  // The limit depends on the channels shown now, so the same count can be accepted with one
  // channel set and refused with another.
  auto n = integer(v, 0, maxPreviewSamples(s.scope.shown));
  if (!n)
    return fail(n.error().wrap("", " (at most " + std::to_string(maxPreviewSamples(s.scope.shown)) +
                                       " with these channels shown)"));
  s.scope.previewSamples = static_cast<std::uint16_t>(*n);
  return {};
}

result<> setChannels(simulatedMeter& s, std::string_view v, clock::time_point) {
  auto shown = channels(v);
  if (!shown) return fail(shown.error());
  // Too many samples for the new channels is an error and the count is not cut down. To move to
  // channels with a lower limit, set preview.samples first and the channels after it.
  if (s.scope.previewSamples > maxPreviewSamples(*shown)) {
    return fail("preview.samples " + std::to_string(s.scope.previewSamples) +
                " is too many for these channels (at most " +
                std::to_string(maxPreviewSamples(*shown)) + ")");
  }
  s.scope.shown = *shown;
  return {};
}

std::string identifyText(simulatedMeter& s, clock::time_point) { return s.identify; }

// Escapes are resolved only on the way in. A get returns the stored characters, so a tab set as \t
// comes back as a real tab.
result<> setIdentify(simulatedMeter& s, std::string_view v, clock::time_point) {
  auto t = unescape(v);
  if (!t) return fail(t.error());
  s.identify = std::move(*t);
  return {};
}

std::string statusText(std::uint8_t b) { return std::to_string(+b); }
// The widened float is written with a double's digits, so a stored 0.1 shows as
// 0.10000000149011612.
std::string valueText(float v) { return realText(static_cast<double>(v)); }

const std::vector<key>& keys() {
  // Built on the first call and constant afterwards, which keeps the pointers from findKey valid.
  // Names must be unique, because the search stops at the first match.
  static const std::vector<key> table{
      {"mode", modeText, setMode},
      {"held", heldText, setHeld},
      {"flags-channels",
       [](simulatedMeter& s, clock::time_point) { return channelsText(s.scope.shown); },
       setChannels},
      {"state", stateText, autoOr(byte, [](simulatedMeter& s) { return &s.scope.stateOverride; })},
      intKey("timebase", 0, 0xffffffff, [](simulatedMeter& s) { return &s.scope.timebase; }),
      intKey("scale", 0, 0xffffffff, [](simulatedMeter& s) { return &s.scope.scale; }),
      codeKey("sweep", {{"AUTO"}, {"NORM", "NORMAL"}, {"SING", "SINGLE"}}, 255,
              [](simulatedMeter& s) { return &s.scope.sweep; }),
      codeKey("source", {{"CHAN1", "CHANNEL1"}, {"CHAN2", "CHANNEL2"}}, 1,
              [](simulatedMeter& s) { return &s.scope.source; }),
      codeKey("slope", {{"POS", "POSITIVE"}, {"NEG", "NEGATIVE"}}, 255,
              [](simulatedMeter& s) { return &s.scope.slope; }),
      intKey("level", INT32_MIN, INT32_MAX, [](simulatedMeter& s) { return &s.scope.level; }),
      intKey("position", 0, 255, [](simulatedMeter& s) { return &s.scope.position; }),
      msKey("single-delay", [](simulatedMeter& s) { return &s.scope.singleDelay; }),
      msKey("settle", [](simulatedMeter& s) { return &s.dmm.settle; }),
      {"preview.samples",
       [](simulatedMeter& s, clock::time_point) { return std::to_string(s.scope.previewSamples); },
       setPreviewSamples},
      {"dmm.function", functionText, setFunction},
      {"dmm.value", shownOr(valueText, [](simulatedMeter& s) { return &s.dmm.value; }),
       autoOr(single, [](simulatedMeter& s) { return &s.dmm.value; })},
      {"dmm.status", shownOr(statusText, [](simulatedMeter& s) { return &s.dmm.status; }),
       autoOr(byte, [](simulatedMeter& s) { return &s.dmm.status; })},
      intKey("dmm.flags", 0, 255, [](simulatedMeter& s) { return &s.dmm.flags; }),
      realKey("dmm.noise", [](simulatedMeter& s) { return &s.dmm.noise; }),
      intKey("capture.version", 0, 65535, [](simulatedMeter& s) { return &s.capture.version; }),
      {"capture.channels",
       shownOr(channelsText, [](simulatedMeter& s) { return &s.capture.channels; }),
       autoOr(channels, [](simulatedMeter& s) { return &s.capture.channels; })},
      intKey("capture.samples", 0, 65536, [](simulatedMeter& s) { return &s.capture.samples; }),
      intKey("capture.notready", 0, 0xffffffff,
             [](simulatedMeter& s) { return &s.capture.notReady; }),
      intKey("capture.sequence", 0, 0xffffffff,
             [](simulatedMeter& s) { return &s.capture.sequence; }),
      realKey("capture.zero", [](simulatedMeter& s) { return &s.capture.zeroOffset; }),
      intKey("capture.calvalid", 0, 255,
             [](simulatedMeter& s) { return &s.capture.calibrationValid; }),
      intKey("capture.flags", 0, 255, [](simulatedMeter& s) { return &s.capture.flags; }),
      realKey("sig1.freq", [](simulatedMeter& s) { return &s.signal.freq1; }),
      realKey("sig1.amp", [](simulatedMeter& s) { return &s.signal.amp1; }),
      realKey("sig2.freq", [](simulatedMeter& s) { return &s.signal.freq2; }),
      realKey("sig2.amp", [](simulatedMeter& s) { return &s.signal.amp2; }),
      realKey("noise", [](simulatedMeter& s) { return &s.signal.noise; }),
      intKey("seed", 0, INT64_MAX, [](simulatedMeter& s) { return &s.seed; }),
      {"identify", identifyText, setIdentify},
      rawKey("view.raw", [](simulatedMeter& s) { return &s.rawView; }),
      rawKey("meter.raw", [](simulatedMeter& s) { return &s.rawMeter; }),
  };
  return table;
}

// Names match exactly, including case. Returns null for an unknown key, which callers must test.
const key* findKey(std::string_view name) {
  for (const auto& k : keys())
    if (name == k.name) return &k;
  return nullptr;
}

// An empty value adds no trailing blank, so a get of an empty identify answers plain "ok", just
// like a ping.
std::string ok(std::string value = {}) { return value.empty() ? "ok" : "ok " + value; }
std::string err(const error& e) { return "error " + e.text(); }

}  // namespace

// word and rest are views into line, which must stay alive until the call returns. For "set sweep
// norm\r" the rest is "sweep norm", the second split gives the key and "norm", code 1 is stored
// and the reply is "ok".
std::string control(responder& d, std::string_view line, clock::time_point now) {
  auto [word, rest] = split(line);
  simulatedMeter& s = d.state();
  if (word == "ping") return ok();
  if (word == "log") {
    if (rest == "clear") {
      d.clearLog();
      return ok();
    }
    if (!rest.empty()) return "error usage: log [clear]";
    std::string all;
    for (const auto& f : d.log()) {
      // The separator goes in only once there is some text, so the reply has no blank at its
      // start.
      if (!all.empty()) all += ' ';
      all += f;
    }
    return ok(all);
  }
  if (word == "fault") {
    auto r = d.applyFault(rest);
    return r ? ok() : err(r.error());
  }
  if (word == "view") return ok(hexOf(viewRecord(s, now)));
  if (word == "capture") return ok(hexOf(captureRecord(s)));
  if (word == "get") {
    // "faults" belongs to the responder and not to the meter, so it is not in the table; it can be
    // read here, but a set of it answers "unknown key".
    if (rest == "faults") return ok(d.faults().describe());
    const key* k = findKey(rest);
    if (!k) return "error unknown key " + std::string(rest);
    return ok(k->get(s, now));
  }
  if (word == "set") {
    auto [name, value] = split(rest);
    const key* k = findKey(name);
    if (!k) return "error unknown key " + std::string(name);
    // identify keeps its blanks: take the raw rest of the line after the key.
    if (name == "identify") {
      // Only blanks and "set" can come before the key, so the first match is the key itself; 8 is
      // its length.
      std::size_t at = line.find("identify");
      value = line.substr(at + 8);
      // Takes off just the one separator, so "set identify  A" with two blanks stores " A". Blanks
      // at the end stay as well, and only a single final carriage return is dropped.
      if (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    }
    auto r = k->set(s, value, now);
    return r ? ok() : err(r.error());
  }
  // Reached for a line that is empty or holds only blanks, which split turns into an empty word.
  if (word.empty()) return "error empty command";
  return "error unknown command " + std::string(word);
}

}  // namespace halvren::sim
