/*
 * Parses fault commands into a map keyed by fault kind and answers queries on it. The name table
 * drives both directions, parsing in apply and printing in describe. apply reads the whole command
 * before it touches the map, so a rejected one leaves the earlier faults in force. find only
 * looks, while used and take also spend a `once` entry by erasing it.
 */
#include "faults.h"

#include <algorithm>
#include <charconv>

namespace halvren::sim {

namespace {

struct faultRow {
  faultKind kind;
  const char* name;
  int minArgs, maxArgs;
};

// The one place a fault has a name: parsing and describing both read it.
constexpr faultRow faultRows[] = {
    {faultKind::silent, "silent", 0, 0},
    {faultKind::garbage, "garbage", 0, 0},
    {faultKind::wrongOpcode, "wrong-opcode", 0, 0},
    {faultKind::oversize, "oversize", 0, 0},
    {faultKind::half, "half", 0, 0},
    {faultKind::hangup, "hangup", 0, 0},
    {faultKind::refuse, "refuse", 0, 16},
    {faultKind::captureCrc, "capture-crc", 0, 0},
    {faultKind::captureOffset, "capture-offset", 0, 1},
    {faultKind::captureNotReadyAfterData, "capture-notready-after-data", 0, 0},
    {faultKind::captureSize, "capture-size", 1, 1},
    {faultKind::captureHangupAt, "capture-hangup-at", 1, 1},
    {faultKind::meterInvalid, "meter-invalid", 0, 0},
};

// The words are views into s, so the text behind s must outlive them. Runs of blanks, also at
// either end, yield no empty words.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// from_chars stops quietly at the first bad character, so the end pointer is checked too: "0x10"
// gives 16, while "12k", "-1" and 4294967296 give none.
std::optional<std::uint32_t> number(std::string_view w) {
  std::uint32_t v = 0;
  int base = 10;
  if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
    w.remove_prefix(2);
    base = 16;
  }
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v, base);
  if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view faultName(faultKind k) {
  for (const auto& row : faultRows)
    if (row.kind == k) return row.name;
  return "?";
}

result<> faultSet::apply(std::string_view text) {
  auto w = words(text);
  if (w.empty()) return fail("fault needs a name");
  if (w.size() == 1 && w[0] == "none") {
    faults_.clear();
    return {};
  }
  const faultRow* kind = nullptr;
  for (const auto& k : faultRows)
    if (w[0] == k.name) kind = &k;
  if (!kind) return fail("unknown fault " + std::string(w[0]));
  fault f;
  std::size_t end = w.size();
  // `once` counts only as the last word; anywhere else it reaches number() and the command is
  // refused.
  if (end > 1 && w[end - 1] == "once") {
    f.once = true;
    --end;
  }
  for (std::size_t i = 1; i < end; ++i) {
    auto n = number(w[i]);
    if (!n) return fail("bad fault argument " + std::string(w[i]));
    f.args.push_back(*n);
  }
  int count = static_cast<int>(f.args.size());
  if (count < kind->minArgs || count > kind->maxArgs)
    return fail("wrong number of arguments for " + std::string(kind->name));
  // A second command for the same kind replaces the entry, arguments and `once` included; refusing
  // 1 and then 2 leaves only 2.
  faults_[kind->kind] = std::move(f);
  return {};
}

const fault* faultSet::find(faultKind k) const {
  auto it = faults_.find(k);
  return it == faults_.end() ? nullptr : &it->second;
}

// Erasing the entry invalidates a pointer got from find, so arguments must be read before this
// call.
void faultSet::used(faultKind k) {
  auto it = faults_.find(k);
  if (it != faults_.end() && it->second.once) faults_.erase(it);
}

bool faultSet::take(faultKind k) {
  if (!active(k)) return false;
  used(k);
  return true;
}

std::string faultSet::describe() const {
  if (faults_.empty()) return "none";
  // By name, as the controller reads them.
  std::vector<std::pair<std::string_view, const fault*>> named;
  for (const auto& [k, f] : faults_) named.emplace_back(faultName(k), &f);
  // The map is ordered by enum value, hence the sort; table names are unique, so the pointers
  // never decide it.
  std::sort(named.begin(), named.end());
  std::string s;
  for (const auto& [name, f] : named) {
    if (!s.empty()) s += ',';
    s += name;
    for (auto a : f->args) s += ' ' + std::to_string(a);
    if (f->once) s += " once";
  }
  return s;
}

}  // namespace halvren::sim
