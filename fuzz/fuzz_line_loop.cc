// Fuzzes a whole SCPI session: the line loop (line reading, splitting, path completion, dispatch,
// replies) and every handler behind it, against an in-process meter that answers from the input.
//
// Input: the client's bytes, then the two bytes 00 FF, then the meter script:
//   0   connection: bits 0-1 largest read (4096, 1, 13, 700 bytes); bits 2-3 writes take the
//       whole reply, one byte, or half of what is left (the first 64 writes of a reply; the
//       rest take all); bits 4-6 number of the reply whose write fails (0: none); bit 7 the
//       read after the client's bytes fails (else: end of input)
//   1.. meter records, one per request, in turn, from the first again once all are used:
//       tag & 7 = 0  raw reply: length byte, then the reply bytes
//                 1  transport failure
//                 2  new scope state (mode, flags, timebase u32, scale u32, sweep, source, slope,
//                    state, level s32, position, preview length u16, bad-length byte), then as 5
//                 3  new full capture (mask, flags, sample count u16, rate u32 u32, trigger index
//                    u16, gain u16 u16, zero, calibration bits, version, corrupt offset u16),
//                    then as 5
//                 4  meter record as given: value f32, function, status, flags
//                 5-7 a well-behaved meter: settings are accepted and change its state, views
//                    and captures are well formed (without the separator every reply is this)
// Time passes only when the session sleeps (at least 1 s per sleep) and 5 ms per exchange, so
// waits of seconds take a few polls and every polling loop ends.
//
// Checked: the session answers every query with exactly one reply and nothing else; each reply
// is one text line, or a definite-length block whose length is right; frames hold the lines and
// bytes their preambles announce; the write timeout is set before every reply; nothing is
// written after a failed write; serve's result tells how the session ended.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/fake_connection_testing.h"
#include "base/little_endian.h"
#include "check.h"
#include "link/ops.h"
#include "link/record_testing.h"
#include "scpi/session.h"

using namespace halvren;
using halvren::fuzz::check;

namespace {

constexpr auto exchangeTime = std::chrono::milliseconds(5);
// Every sleep of the session moves time on by at least this much: a wait of seconds ends after a
// few polls, so an input full of *OPC? costs little more than one without.
constexpr auto sleepJump = std::chrono::seconds(1);
constexpr std::size_t lineLimit = 8192;  // a line and its LF
const std::string readFailure = "fuzz client: connection reset";
const std::string writeFailure = "fuzz client: write failed";

// The session's clock: it moves only by exchanges and sleeps, and sleeps jump ahead.
class jumpingClock final : public timeSource {
 public:
  timePoint now() override { return now_; }
  void sleep(std::chrono::nanoseconds d) override {
    now_ += std::max<std::chrono::nanoseconds>(d, sleepJump);
  }
  std::int64_t wallMillis() override { return 1'700'000'000'000; }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  timePoint now_{std::chrono::hours(1)};
};

// The meter's state as the well-behaved replies show it.
struct shownScope {
  std::uint8_t mode = modeScope;
  std::uint8_t flags = 2;  // both channels
  std::uint32_t timebase = 1'000'000;
  std::uint32_t scale = 1000;
  std::uint8_t sweep = 0, source = 0, slope = 0, state = 2;
  std::int32_t level = 0;
  std::uint8_t position = 50;
  std::size_t previewLength = 300;  // per channel
  std::size_t badLength = 0;        // extra bytes that break the preview layout
  std::uint8_t function = 0;
};

struct captureSetup {
  std::uint8_t mask = 3, flags = 2;
  std::uint32_t samples = 500;
  std::uint32_t rateNumerator = 1'000'000, rateDenominator = 1;
  std::uint32_t triggerIndex = 250;
  std::uint32_t gainNumerator = 1, gainDenominator = 100;
  double zero = 0;
  std::uint8_t invalidCalibration = 0;  // bit per channel
  std::uint16_t version = 3;
  std::size_t corruptAt = 0;  // 0: none
  bool operator==(const captureSetup&) const = default;
};

class inputMeter final : public requester {
 public:
  inputMeter(byteView records, jumpingClock& clock) : records_(records), clock_(clock) {
    selectCapture();
  }

  result<bytes> request(std::uint8_t opcode, byteView payload) override {
    clock_.advance(exchangeTime);
    if (records_.empty()) return wellBehaved(opcode, payload);
    if (at_ >= records_.size()) at_ = 0;
    switch (take() & 7) {
      case 0: {
        bytes raw(take());
        for (auto& b : raw) b = take();
        return raw;
      }
      case 1: return fail("fake meter: no answer");
      case 2: takeScopeState(); break;
      case 3:
        // Each setup is built once per input: a script that alternates setups would otherwise
        // rebuild a 128 KiB record, CRCs and all, for every block of a transfer.
        if (takeCaptureSetup()) selectCapture();
        break;
      case 4: {
        bytes record(7);
        for (auto& b : record) b = take();
        return record;
      }
      default: break;
    }
    return wellBehaved(opcode, payload);
  }

 private:
  std::uint8_t take() { return at_ < records_.size() ? records_[at_++] : 0; }
  std::uint16_t take16() {
    std::uint8_t lo = take();
    return static_cast<std::uint16_t>(lo | take() << 8);
  }
  std::uint32_t take32() {
    std::uint16_t lo = take16();
    return lo | static_cast<std::uint32_t>(take16()) << 16;
  }
  // Preview and capture samples: the script's own bytes over and over, so the fuzzer steers
  // them too; a pattern when there is no script.
  void fillSamples(std::uint8_t* out, std::size_t n, std::size_t from) const {
    if (records_.empty()) {
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((from + i) * 37 + 11);
      return;
    }
    std::size_t at = from % records_.size();
    while (n > 0) {
      const std::size_t run = std::min(n, records_.size() - at);
      std::memcpy(out, records_.data() + at, run);
      out += run;
      n -= run;
      at = 0;
    }
  }

  void takeScopeState() {
    s_.mode = take();
    s_.flags = take();
    s_.timebase = take32();
    s_.scale = take32();
    s_.sweep = take();
    s_.source = take();
    s_.slope = take();
    s_.state = take();
    s_.level = static_cast<std::int32_t>(take32());
    s_.position = take();
    // The largest view fits the link's 1024-byte reply limit.
    s_.previewLength = take16() % ((s_.flags & 2) != 0 ? 503u : 1005u);
    s_.badLength = take() % 4 == 3 ? 1 : 0;
  }

  // True when the setup changed.
  bool takeCaptureSetup() {
    const captureSetup before = c_;
    std::uint8_t mask = take();
    c_.mask = mask == 0 ? 3 : mask;
    c_.flags = take();
    // Mostly small records, which reach the same code faster; the top 16 values give the
    // largest ones, up to 65536 samples.
    const std::uint16_t samples = take16();
    c_.samples = samples >= 0xFFF0 ? samples - 0xFFF0u + 65521u : 2u + samples % 4095u;
    c_.rateNumerator = take32() + 1;  // wraps to 0 from the largest value
    c_.rateDenominator = take32() + 1;
    c_.triggerIndex = take16();
    c_.gainNumerator = take16() + 1u;
    std::uint16_t den = take16();
    c_.gainDenominator = den == 0xFFFF ? 0 : den + 1u;
    c_.zero = static_cast<std::int8_t>(take()) / 2.0;
    c_.invalidCalibration = take();
    std::uint8_t version = take();
    c_.version = version < 200 ? static_cast<std::uint16_t>(3 + (version & 1)) : version;
    c_.corruptAt = take16();
    return !(c_ == before);
  }

  // The record of the current setup, from those built so far when it was seen before. A
  // setup seen again keeps its sequence: it is the same capture.
  void selectCapture() {
    for (const auto& [setup, built] : built_) {
      if (setup == c_) {
        record_ = &built;
        return;
      }
    }
    if (built_.size() == maxBuilt) built_.pop_front();
    record_ = &built_.emplace_back(c_, buildCapture()).second;
  }

  bytes buildCapture() {
    oscrawRecord r{.version = c_.version,
                   .channelMask = c_.mask,
                   .samplesPerChannel = c_.samples,
                   .rateNumerator = c_.rateNumerator,
                   .rateDenominator = c_.rateDenominator,
                   .sequence = ++captureSequence_,
                   .captureFlags = c_.flags};
    for (std::size_t ch = 0; ch < 2; ++ch) {
      r.calibration[ch] = {
          .gainNumerator = c_.gainNumerator,
          .gainDenominator = c_.gainDenominator,
          .gainScale = 1.0,
          .zeroOffset = c_.zero,
          .calibrationValid = static_cast<std::uint8_t>((c_.invalidCalibration >> ch & 1) ^ 1)};
    }
    r.triggerIndex = c_.triggerIndex;
    // Any mask other than both channels is one channel's worth, as the parser will see it.
    r.samples.resize((c_.mask == 3 ? 2 : 1) * std::size_t{c_.samples});
    fillSamples(r.samples.data(), r.samples.size(), 0);
    bytes record = r.build();
    if (c_.corruptAt != 0) record[c_.corruptAt % record.size()] ^= 1;
    return record;
  }

  bytes view() const {
    if (s_.mode != modeScope) return {s_.mode, s_.flags};
    viewRecord v{.mode = s_.mode,
                 .flags = s_.flags,
                 .timebaseNanos = s_.timebase,
                 .scaleMillivolts = s_.scale,
                 .sweep = s_.sweep,
                 .source = s_.source,
                 .slope = s_.slope,
                 .state = s_.state,
                 .level = s_.level,
                 .position = s_.position};
    v.preview.resize(((s_.flags & 2) != 0 ? 2 : 1) * s_.previewLength + s_.badLength);
    fillSamples(v.preview.data(), v.preview.size(), s_.state);
    return v.build();
  }

  result<bytes> wellBehaved(std::uint8_t opcode, byteView p) {
    const bytes accepted{0}, refused{1};
    switch (opcode) {
      case opIdentify: {
        const std::string id = "Halvren M1 V1.0";
        return bytes(id.begin(), id.end());
      }
      case opMeter: {
        bytes r(7);
        const float value = 1.25f;
        std::memcpy(r.data(), &value, 4);
        r[4] = s_.function;
        return r;
      }
      case opView: return view();
      case opSetMode:
        if (p.size() != 1 || p[0] > modeGenerator) return refused;
        s_.mode = p[0];
        return accepted;
      case opSetFunction:
        if (p.size() != 1 || p[0] > 8) return refused;
        s_.function = p[0];
        return accepted;
      case opHold:
        if (p.size() != 1) return refused;
        s_.flags = static_cast<std::uint8_t>((s_.flags & ~1u) | (p[0] & 1u));
        return accepted;
      case opSetTimebase:
        if (p.size() != 8) return refused;
        s_.timebase = le32(p.data());
        return accepted;
      case opSetTrigger:
        if (p.size() != 8) return refused;
        s_.sweep = p[0];
        s_.source = p[1];
        s_.slope = p[2];
        s_.position = p[3];
        s_.level = static_cast<std::int32_t>(le32(p.data() + 4));
        return accepted;
      case opTriggerAction:
        if (p.size() != 1) return refused;
        s_.state = p[0] == 0 ? 5 : 2;  // an armed acquisition completes at once
        return accepted;
      case opCaptureInfo: {
        bytes r(5, 0);
        putLe32(&r[1], static_cast<std::uint32_t>(record_->size()));
        return r;
      }
      case opCaptureRead: {
        if (p.size() != 6) return refused;
        const std::size_t offset = le32(p.data()), count = le16(p.data() + 4);
        if (offset + count > record_->size()) return refused;
        bytes r(5 + count, 0);
        putLe32(&r[1], static_cast<std::uint32_t>(offset));
        std::copy_n(record_->begin() + static_cast<std::ptrdiff_t>(offset), count, r.begin() + 5);
        return r;
      }
      default: return refused;
    }
  }

  byteView records_;
  std::size_t at_ = 0;
  jumpingClock& clock_;
  shownScope s_;
  captureSetup c_;
  // A deque: the records stay where they are while others are added.
  static constexpr std::size_t maxBuilt = 8;
  std::deque<std::pair<captureSetup, bytes>> built_;
  const bytes* record_ = nullptr;
  std::uint32_t captureSequence_ = 0;
};

// The client's side, on the shared fake: hands out its bytes, checks every write timeout and
// write, fails where told to, and cuts what was written into the replies where each timeout was
// set.
class fuzzClient {
 public:
  static constexpr std::size_t shortWrites = 64;

  fuzzClient(std::string_view input, std::uint8_t setup) {
    static constexpr std::size_t chunks[] = {4096, 1, 13, 700};
    if (!input.empty()) conn.chunks.emplace_back(input);
    conn.largestRead = chunks[setup & 3];
    const int writeMode = (setup >> 2) & 3;
    const std::size_t failReply = (setup >> 4) & 7;
    if ((setup & 0x80) != 0) conn.readError = readFailure;
    conn.failText = writeFailure;
    conn.onRead = [this] { check(!conn.writeFailed(), "read after a failed write"); };
    conn.onWriteTimeout = [this, failReply](std::chrono::nanoseconds limit) {
      check(!conn.writeFailed(), "write timeout set after a failed write");
      check(limit == std::chrono::seconds(5), "write timeout is not 5 s");
      starts_.push_back(conn.written.size());
      replyWrites_ = 0;
      conn.failWrite = starts_.size() == failReply ? conn.writes + 1 : 0;
    };
    conn.onWrite = [this](byteView data) {
      check(!conn.writeFailed(), "write after a failed write");
      check(!starts_.empty(), "reply written without a write timeout");
      check(!data.empty(), "empty write");
    };
    // Short writes only for the first few writes of a reply: that exercises the write loop as
    // well, and a 256 KiB frame no longer takes 262144 calls.
    conn.take = [this, writeMode](byteView data) {
      std::size_t n = data.size();
      if (writeMode == 1 && replyWrites_ < shortWrites) n = 1;
      if (writeMode == 2 && replyWrites_ < shortWrites) n = std::max<std::size_t>(1, n / 2);
      ++replyWrites_;
      return n;
    };
  }
  fuzzClient(const fuzzClient&) = delete;
  fuzzClient& operator=(const fuzzClient&) = delete;

  // What was written after each write timeout was set.
  std::vector<bytes> replies() const {
    std::vector<bytes> r;
    for (std::size_t i = 0; i < starts_.size(); ++i) {
      const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : conn.written.size();
      r.emplace_back(conn.written.begin() + static_cast<std::ptrdiff_t>(starts_[i]),
                     conn.written.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return r;
  }

  fakeConnection conn;

 private:
  std::vector<std::size_t> starts_;
  std::size_t replyWrites_ = 0;
};

// The queries the session must answer, in order, as the line rules make them out of the input.
struct expectation {
  std::vector<std::string> queries;
  bool tooLong = false;
};

// The oracle's own model of the line rules, written apart from splitCommand and completePath,
// which are under test: white space to trim (UTF-8), a header up to the first blank or tab, and
// the header path.
constexpr std::string_view whiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80"};

// Compared byte by byte, the list tried only where a byte could start one of its entries, and
// each end stripped once: starts_with and ends_with call memcmp, which libFuzzer hooks, and a line
// of thousands of blanks made the oracle slower than the session.
bool sameBytes(const char* at, std::string_view w) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (at[i] != w[i]) return false;
  }
  return true;
}

bool mayStartWhiteSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == '\xc2' || c == '\xe1' || c == '\xe2' ||
         c == '\xe3';
}

// The length of the white space s starts with (at its end: ends with), or 0. UTF-8 is free of
// prefixes and suffixes, so at most one entry matches.
std::size_t whiteSpaceAt(std::string_view s, bool atEnd) {
  for (std::string_view w : whiteSpace) {
    if (s.size() < w.size()) continue;
    const char* at = atEnd ? s.data() + s.size() - w.size() : s.data();
    if (mayStartWhiteSpace(*at) && sameBytes(at, w)) return w.size();
  }
  return 0;
}

std::string_view trimmed(std::string_view s) {
  while (std::size_t n = whiteSpaceAt(s, false)) s.remove_prefix(n);
  while (std::size_t n = whiteSpaceAt(s, true)) s.remove_suffix(n);
  return s;
}

// Upper case as far as the oracle needs it: ASCII letters, and the only two characters outside
// ASCII whose upper case is ASCII (dotless i, long s), so that "wav:v\u0131ew?" is known as the
// block query it is. Nothing else upper-cases to or from '?'.
std::string upperForQueries(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if ((c == '\xc4' && next == '\xb1') || (c == '\xc5' && next == '\xbf')) {
      out += c == '\xc4' ? 'I' : 'S';
      ++i;
    } else {
      out += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  return out;
}

// The full header of a piece that is a query, and the path moved on as the piece moves it.
std::optional<std::string> queryOf(std::string_view piece, std::string& path) {
  piece = trimmed(piece);
  const std::string_view word = piece.substr(0, piece.find_first_of(" \t"));
  if (word.empty()) return std::nullopt;
  std::string full;
  if (word[0] == '*') {
    full = upperForQueries(word);
  } else {
    full = word[0] == ':' ? upperForQueries(word.substr(1)) : path + upperForQueries(word);
    const std::size_t colon = full.rfind(':');
    path = colon == std::string::npos ? "" : full.substr(0, colon + 1);
  }
  if (!full.ends_with('?')) return std::nullopt;
  return full;
}

expectation queriesOf(std::string_view input) {
  expectation e;
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t lf = input.find('\n', at);
    std::string_view line;
    if (lf != std::string_view::npos) {
      if (lf - at + 1 > lineLimit) {
        e.tooLong = true;
        break;
      }
      line = input.substr(at, lf - at);
      at = lf + 1;
    } else {
      if (input.size() - at >= lineLimit) {
        e.tooLong = true;
        break;
      }
      line = input.substr(at);
      at = input.size();
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string path;
    for (;;) {
      std::size_t semicolon = line.find(';');
      if (auto query = queryOf(line.substr(0, semicolon), path)) e.queries.push_back(*query);
      if (semicolon == std::string_view::npos) break;
      line.remove_prefix(semicolon + 1);
    }
  }
  return e;
}

std::string printable(const bytes& b) {
  std::string s;
  for (std::size_t i = 0; i < b.size() && i < 200; ++i) {
    s += (b[i] >= 0x20 && b[i] < 0x7F) ? static_cast<char>(b[i]) : '.';
  }
  return s;
}

bool decimal(std::string_view s) {
  return !s.empty() && s.size() <= 18 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The value of digits that decimal() accepted.
std::size_t decimalValue(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n = n * 10 + static_cast<std::size_t>(c - '0');
  return n;
}

// The value of a whole field that is a number, or nothing.
std::optional<double> realNumber(std::string_view field) {
  if (field.empty()) return std::nullopt;
  const std::string s(field);
  char* end = nullptr;
  const double x = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return x;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

struct preambleInfo {
  bool peak = false;
  std::size_t points = 0;
};

preambleInfo checkPreamble(std::string_view text) {
  const auto f = fields(text);
  const auto shown = [text] { return std::string(text); };
  check(f.size() == 10, "preamble does not have 10 fields", shown);
  check(f[0] == "0" && f[3] == "1" && f[6] == "0" && f[9] == "128", "preamble constants", shown);
  check(f[1] == "0" || f[1] == "1", "preamble type", shown);
  check(decimal(f[2]) && f[2] != "0" && f[2][0] != '0', "preamble points", shown);
  for (std::size_t i : {5u, 8u}) check(realNumber(f[i]).has_value(), "preamble number", shown);
  for (std::size_t i : {4u, 7u}) {
    const auto increment = realNumber(f[i]);
    check(increment.has_value(), "preamble number", shown);
    check(*increment > 0, i == 4 ? "x increment not above 0" : "y increment not above 0", shown);
  }
  return {f[1] == "1", decimalValue(f[2])};
}

void checkTextLine(const bytes& reply) {
  const auto shown = [&] { return printable(reply); };
  check(!reply.empty() && reply.back() == '\n', "text reply does not end with LF", shown);
  check(std::count(reply.begin(), reply.end(), '\n') == 1, "text reply holds more than one line",
        shown);
}

// The payload of a definite-length block.
std::string_view blockPayload(const bytes& reply) {
  const auto shown = [&] { return printable(reply); };
  const std::string_view r(reinterpret_cast<const char*>(reply.data()), reply.size());
  check(r.size() >= 4 && r[0] == '#' && r[1] >= '1' && r[1] <= '9', "block header", shown);
  const auto digits = static_cast<std::size_t>(r[1] - '0');
  check(r.size() >= 2 + digits + 1, "block header cut short", shown);
  const std::string_view length = r.substr(2, digits);
  check(decimal(length) && (length == "0" || length[0] != '0'), "block length digits", shown);
  const std::size_t n = decimalValue(length);
  check(r.size() == 2 + digits + n + 1, "block length differs from its header", shown);
  check(r.back() == '\n', "block does not end with LF", shown);
  return r.substr(2 + digits, n);
}

void checkFrame(std::string_view payload, bool alwaysPeak) {
  const auto shown = [whole = payload] { return std::string(whole.substr(0, 200)); };
  std::size_t lf = payload.find('\n');
  check(lf != std::string_view::npos, "frame without a first line", shown);
  const auto head = fields(payload.substr(0, lf));
  check(head.size() == 2 && decimal(head[0]) && (head[1] == "1" || head[1] == "2"),
        "frame first line", shown);
  payload.remove_prefix(lf + 1);
  const std::size_t m = head[1] == "1" ? 1 : 2;
  std::size_t want = 0;
  int lastChannel = 0;
  std::optional<preambleInfo> first;
  for (std::size_t i = 0; i < m; ++i) {
    lf = payload.find('\n');
    check(lf != std::string_view::npos, "frame channel line missing", shown);
    const std::string_view line = payload.substr(0, lf);
    check(line.size() > 6 && line.starts_with("CHAN") && (line[4] == '1' || line[4] == '2') &&
              line[5] == ',',
          "frame channel line", shown);
    const int channel = line[4] - '0';
    check(channel > lastChannel, "frame channels out of order", shown);
    lastChannel = channel;
    const preambleInfo p = checkPreamble(line.substr(6));
    if (alwaysPeak) check(p.peak, "envelope frame without peak pairs", shown);
    if (first) {
      check(first->peak == p.peak && first->points == p.points, "frame channels differ", shown);
    }
    first = p;
    want += p.points * (p.peak ? 2 : 1);
    payload.remove_prefix(lf + 1);
  }
  check(payload.size() == want, "frame bytes differ from what the preambles announce", shown);
  if (first && first->peak) {
    for (std::size_t i = 0; i + 1 < payload.size(); i += 2) {
      check(static_cast<std::uint8_t>(payload[i]) <= static_cast<std::uint8_t>(payload[i + 1]),
            "peak pair with its minimum above its maximum", shown);
    }
  }
}

void checkReply(const std::string& query, const bytes& reply) {
  static const bytes nan{'N', 'A', 'N', '\n'};
  if (reply == nan) return;
  if (query == "WAV:DATA?") {
    blockPayload(reply);
  } else if (query == "WAV:FRAM?" || query == "WAV:ENV?" || query == "WAV:VIEW?") {
    checkFrame(blockPayload(reply), query != "WAV:FRAM?");
  } else {
    checkTextLine(reply);
    if (query == "WAV:PRE?") {
      checkPreamble(
          std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size() - 1));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  // Found byte by byte: string_view::find calls memcmp at every 00, which libFuzzer hooks.
  std::size_t separator = std::string_view::npos;
  for (std::size_t i = 0; i + 1 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0xFF) {
      separator = i;
      break;
    }
  }
  const std::string_view input = all.substr(0, separator);
  byteView script;
  if (separator != std::string_view::npos)
    script = byteView(data + separator + 2, size - separator - 2);
  const std::uint8_t setup = script.empty() ? 0 : script[0];
  const byteView records = script.empty() ? script : script.subspan(1);

  jumpingClock clock;
  inputMeter meter(records, clock);
  fuzzClient client(input, setup);
  session s(meter, "M1", "V1.0", clock);
  auto ended = s.serve(client.conn, false);
  const std::vector<bytes> replies = client.replies();
  const bool writeFailed = client.conn.writeFailed();

  const expectation e = queriesOf(input);
  // For triage: FUZZ_TRACE=1 fuzz_line_loop INPUT shows each query with its reply.
  if (std::getenv("FUZZ_TRACE") != nullptr) {
    for (std::size_t i = 0; i < replies.size(); ++i) {
      const char* query = i < e.queries.size() ? e.queries[i].c_str() : "(no query)";
      std::fprintf(stderr, "%s -> %s\n", query, printable(replies[i]).c_str());
    }
    for (const auto& q : s.errors) {
      std::fprintf(stderr, "queued %lld %s\n", static_cast<long long>(q.code), q.message.c_str());
    }
    std::fprintf(stderr, "serve: %s\n", ended ? "ok" : ended.error().text().c_str());
  }
  if (writeFailed) {
    check(!ended && ended.error().text() == writeFailure, "serve hides the failed write");
    check(replies.size() <= e.queries.size(), "more replies than queries");
  } else {
    check(replies.size() == e.queries.size(), "reply count differs from query count",
          std::to_string(replies.size()) + " replies, " + std::to_string(e.queries.size()) +
              " queries");
    if (e.tooLong) {
      check(!ended, "serve hides the over-long line");
    } else if (client.conn.readError.has_value()) {
      check(!ended && ended.error().text() == readFailure, "serve hides the read error");
    } else {
      check(ended.has_value(), "serve fails at the end of input",
            ended ? "" : ended.error().text());
    }
  }
  const std::size_t whole = writeFailed ? replies.size() - 1 : replies.size();
  for (std::size_t i = 0; i < whole; ++i) checkReply(e.queries[i], replies[i]);
  check(s.errors.size() <= 16, "error queue over 16 entries");
  return 0;
}
