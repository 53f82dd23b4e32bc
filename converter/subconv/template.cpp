/*
 * Fills the groups of a template with the tags of real nodes and adds the nodes themselves.
 * merge_template drives it: for each outbound that has a member list, placeholders such as
 * "{name}" are expanded into the tags of that node group, after the outbound's own filter has
 * narrowed it. Filters decide only which tags a member list shows; the node records of all groups
 * are added regardless.
 */
#include "subconv/template.hpp"

#include <re2/re2.h>

#include <set>

namespace subconv::template_ {

namespace {

void append_unique(std::vector<std::string>& out, std::set<std::string>& seen, std::string tag) {
  if (seen.insert(tag).second) out.push_back(std::move(tag));
}

}  // namespace

// Joins the keywords into one alternation, so each may itself be a regular expression. "HK" and
// "SG" give "HK|SG", which matches "SG-01" anywhere in the tag: "exclude" drops that node, and any
// other action keeps only such nodes.
Records action_keywords(const Records& nodes, std::string_view action, const std::vector<std::string>& keywords) {
  std::string pattern;
  for (size_t i = 0; i < keywords.size(); ++i) pattern += (i ? "|" : "") + keywords[i];
  // An empty pattern would match every tag, and "exclude" would then drop all nodes.
  if (util::trim(pattern).empty()) return nodes;
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(pattern, options);
  if (!re.ok()) return nodes;  // a broken pattern filters nothing out
  bool exclude = action == "exclude";
  Records out;
  for (const auto& node : nodes) {
    std::string tag = util::string_value(node, "tag");
    if (RE2::PartialMatch(tag, re) != exclude) out.push_back(node);
  }
  return out;
}

// Items apply in order, each to what the previous one left. An item with "for" is passed over
// unless it names this group.
Records filter_nodes(const Records& nodes, const Value& filter, const std::string& group) {
  if (!filter.is_array() || filter.empty()) return nodes;
  Records current = nodes;
  for (const auto& item : filter) {
    if (!item.is_object()) continue;
    if (item.contains("for")) {
      auto targets = util::string_list(item["for"]);
      if (std::find(targets.begin(), targets.end(), group) == targets.end()) continue;
    }
    current = action_keywords(current, util::string_value(item, "action"), util::string_list(util::member(item, "keywords")));
  }
  return current;
}

std::vector<std::string> tags_for_selector(const Records& nodes, const Value& outbound, const std::string& group) {
  std::vector<std::string> tags;
  for (const auto& node : filter_nodes(nodes, util::member(outbound, "filter"), group)) {
    std::string tag = util::string_value(node, "tag");
    if (!tag.empty()) tags.push_back(std::move(tag));
  }
  return tags;
}

std::vector<std::string> expand_template_choices(const std::vector<std::string>& members, const Value& outbound,
                                                 const Groups& groups) {
  std::vector<std::string> out;
  std::set<std::string> seen_members, seen_tags;
  for (const auto& member : members) {
    if (!seen_members.insert(member).second) continue;
    if (member.size() >= 2 && member.front() == '{' && member.back() == '}') {
      std::string name = member.substr(1, member.size() - 2);
      // A group really named "all" wins over the built-in meaning. A placeholder that names no
      // group adds nothing.
      if (auto it = groups.find(name); it != groups.end()) {
        for (auto& tag : tags_for_selector(it->second, outbound, name)) append_unique(out, seen_tags, std::move(tag));
      } else if (name == "all") {
        // Each group is filtered under its own name, so "for" still works here. Groups holding x,
        // y and y, z give x, y, z.
        for (const auto& [group, nodes] : groups)
          for (auto& tag : tags_for_selector(nodes, outbound, group)) append_unique(out, seen_tags, std::move(tag));
      }
      continue;
    }
    append_unique(out, seen_tags, member);
  }
  return out;
}

Value move_wireguard_to_endpoints(Value list, Value& config) {
  Value kept = Value::array(), endpoints = Value::array();
  for (auto& item : list) {
    if (item.is_object() && item.contains("type") && item["type"] == "wireguard")
      endpoints.push_back(std::move(item));
    else
      kept.push_back(std::move(item));
  }
  if (!endpoints.empty()) config["endpoints"] = std::move(endpoints);
  return kept;
}

zv::Status merge_template(Value& config, const Groups& groups) {
  if (!config.is_object() || !config.contains("outbounds")) return zv::fail("template missing outbounds");
  Value& outbounds = config["outbounds"];
  if (!outbounds.is_array()) return zv::fail("template outbounds is not a list");
  std::string direct = "direct";
  for (const auto& o : outbounds) {
    if (o.is_object() && o.contains("type") && o["type"] == "direct") {
      std::string tag = util::string_value(o, "tag");
      if (!tag.empty()) direct = tag;
      break;
    }
  }
  Value list = Value::array();
  for (auto& o : outbounds) {
    if (o.is_object() && o.contains("outbounds")) {
      auto members = util::string_list(o["outbounds"]);
      std::vector<std::string> expanded;
      if (!members.empty()) expanded = expand_template_choices(members, o, groups);
      // A list that expands to nothing falls back to the first direct outbound's tag, so no group
      // is left empty.
      if (expanded.empty()) expanded = {direct};
      o["outbounds"] = expanded;
      o.erase("filter");
    }
    list.push_back(std::move(o));
  }
  for (const auto& [name, nodes] : groups)
    for (const auto& node : nodes) list.push_back(node);
  // The right side is evaluated first, so "endpoints" is added before "outbounds" is looked up for
  // the assignment.
  config["outbounds"] = move_wireguard_to_endpoints(std::move(list), config);
  return {};
}

}  // namespace subconv::template_
