#include "subconv/engine_check.hpp"

#include <map>
#include <optional>
#include <set>

#include <re2/re2.h>

#include "registries.hpp"

namespace subconv::engine_check {

namespace {

// The engine's answer for one document of outbounds, built as `vesmark-core check` builds it: nothing
// when it builds, else its first error.
std::optional<std::string> build(const Value& outbounds) {
  Value doc = {{"log", {{"disabled", true}}}, {"outbounds", outbounds}};
  auto built = vesmark::build_engine(doc.dump(-1, ' ', false, Value::error_handler_t::replace), 1);
  if (!built) return built.error();
  (void)(*built)->close();
  return std::nullopt;
}

// Where in the checked document the error lies, and the reason without that position.
struct Located {
  std::optional<size_t> index;
  std::string tag;
  std::string reason;
};

Located locate(const std::string& error) {
  static const re2::RE2 decoded(R"(^decode config: outbounds\[(\d+)\](?:\.|: )(.*)$)");
  static const re2::RE2 created(R"(^create service: initialize outbound\[(\d+)\]: (.*)$)");
  static const re2::RE2 dependency(R"(^create service: outbound (.*): (dependency not found: .*)$)");
  Located out;
  size_t index = 0;
  std::string rest, tag;
  if (re2::RE2::FullMatch(error, decoded, &index, &rest) || re2::RE2::FullMatch(error, created, &index, &rest)) {
    out.index = index;
    out.reason = rest;
  } else if (re2::RE2::FullMatch(error, dependency, &tag, &rest)) {
    out.tag = tag;
    out.reason = rest;
  } else {
    out.reason = error;
  }
  return out;
}

std::string detour_of(const Record& r) {
  const Value& d = util::member(r, "detour");
  return d.is_string() ? d.get<std::string>() : std::string();
}

// A text as the checked document carries it: bytes that are not UTF-8 replaced.
std::string written(const std::string& text) {
  return Value::parse(Value(text).dump(-1, ' ', false, Value::error_handler_t::replace)).get<std::string>();
}

std::string tag_of(const Record& r) {
  const Value& t = util::member(r, "tag");
  return t.is_string() ? t.get<std::string>() : std::string();
}

// The document for `records`: WireGuard records are outbounds too, and a detour outside the group that
// `stand_in` allows is stood in for by a block outbound, which the engine takes as a dependency like any
// other.
template <class StandIn>
Value document(const std::vector<const Record*>& records, StandIn stand_in) {
  Value list = Value::array();
  std::set<std::string> tags;
  for (const Record* r : records) tags.insert(tag_of(*r));
  std::set<std::string> stubs;
  for (const Record* r : records) list.push_back(*r);
  for (const Record* r : records) {
    std::string d = detour_of(*r);
    if (!d.empty() && !tags.count(d) && stand_in(d) && stubs.insert(d).second) list.push_back({{"type", "block"}, {"tag", d}});
  }
  return list;
}

}  // namespace

zv::Status accepts(const Records& records) {
  std::vector<const Record*> group;
  for (const auto& r : records) group.push_back(&r);
  auto error = build(document(group, [](const std::string&) { return true; }));
  if (!error) return {};
  return zv::fail(locate(*error).reason);
}

std::vector<std::string> refusals(const Records& records) {
  std::vector<std::string> out(records.size());
  std::map<std::string, size_t> by_tag;
  for (size_t i = 0; i < records.size(); ++i) by_tag.emplace(tag_of(records[i]), i);
  // Checked in chunks, so that each refusal costs one build of a chunk and not of the whole list; a
  // node's detour joins its chunk.
  constexpr size_t kChunk = 64;
  std::vector<bool> placed(records.size(), false);
  size_t next = 0;
  while (next < records.size()) {
    std::vector<size_t> chunk;
    auto add = [&](size_t i) {
      while (!placed[i]) {
        placed[i] = true;
        chunk.push_back(i);
        auto it = by_tag.find(detour_of(records[i]));
        if (it == by_tag.end()) break;
        i = it->second;
      }
    };
    for (; next < records.size() && chunk.size() < kChunk; ++next) add(next);
    while (!chunk.empty()) {
      std::vector<const Record*> group;
      for (size_t i : chunk) group.push_back(&records[i]);
      // A detour to a node refused here, or to none at all, is a refusal of its own; one to a node an
      // earlier chunk accepted is stood in for, and "direct" is in every profile.
      auto accepted_elsewhere = [&](const std::string& d) {
        auto it = by_tag.find(d);
        return d == "direct" || (it != by_tag.end() && placed[it->second] && out[it->second].empty());
      };
      auto error = build(document(group, accepted_elsewhere));
      if (!error) break;
      Located at = locate(*error);
      std::optional<size_t> pos;
      if (at.index && *at.index < chunk.size()) pos = *at.index;
      for (size_t k = 0; !pos && !at.tag.empty() && k < chunk.size(); ++k)
        if (written(tag_of(records[chunk[k]])) == at.tag) pos = k;
      if (!pos) {
        // Not one record's fault as far as the text tells: each is asked on its own, its detour
        // standing in only when it names a node not refused.
        for (size_t i : chunk)
          if (auto e = build(document({&records[i]}, accepted_elsewhere))) out[i] = locate(*e).reason;
        break;
      }
      out[chunk[*pos]] = at.reason;
      chunk.erase(chunk.begin() + static_cast<std::ptrdiff_t>(*pos));
    }
  }
  return out;
}

}  // namespace subconv::engine_check
