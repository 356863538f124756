#include "faults.h"

#include <charconv>

namespace halvren::sim {

namespace {

struct faultKind {
  const char* name;
  int minArgs, maxArgs;
};

constexpr faultKind kinds[] = {
    {"silent", 0, 0},        {"garbage", 0, 0},         {"wrong-opcode", 0, 0},
    {"oversize", 0, 0},      {"half", 0, 0},            {"hangup", 0, 0},
    {"refuse", 0, 16},       {"capture-crc", 0, 0},     {"capture-offset", 0, 1},
    {"capture-notready-after-data", 0, 0},              {"capture-size", 1, 1},
    {"capture-hangup-at", 1, 1},                        {"meter-invalid", 0, 0},
};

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

result<> faultSet::apply(std::string_view text) {
  auto w = words(text);
  if (w.empty()) return fail("fault needs a name");
  if (w.size() == 1 && w[0] == "none") {
    faults_.clear();
    return {};
  }
  const faultKind* kind = nullptr;
  for (const auto& k : kinds)
    if (w[0] == k.name) kind = &k;
  if (!kind) return fail("unknown fault " + std::string(w[0]));
  fault f;
  std::size_t end = w.size();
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
  faults_[kind->name] = std::move(f);
  return {};
}

const fault* faultSet::find(const std::string& name) const {
  auto it = faults_.find(name);
  return it == faults_.end() ? nullptr : &it->second;
}

void faultSet::used(const std::string& name) {
  auto it = faults_.find(name);
  if (it != faults_.end() && it->second.once) faults_.erase(it);
}

std::string faultSet::describe() const {
  if (faults_.empty()) return "none";
  std::string s;
  for (const auto& [name, f] : faults_) {
    if (!s.empty()) s += ',';
    s += name;
    for (auto a : f.args) s += ' ' + std::to_string(a);
    if (f.once) s += " once";
  }
  return s;
}

}  // namespace halvren::sim
