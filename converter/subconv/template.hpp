// Merging nodes into a template: group outbounds list their members through placeholders ("{all}",
// "{group}") narrowed by keyword filters; the nodes are appended and WireGuard records move to
// "endpoints", where the engine expects them. (`template` is a keyword, hence the underscore.)
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "subconv/util.hpp"

namespace subconv::template_ {

using Groups = std::map<std::string, Records>;

// Changes `config` in place.
[[nodiscard]] zv::Status merge_template(Value& config, const Groups& groups);

[[nodiscard]] std::vector<std::string> expand_template_choices(const std::vector<std::string>& members,
                                                               const Value& outbound, const Groups& groups);
[[nodiscard]] std::vector<std::string> tags_for_selector(const Records& nodes, const Value& outbound,
                                                         const std::string& group);
[[nodiscard]] Records filter_nodes(const Records& nodes, const Value& filter, const std::string& group);
[[nodiscard]] Records action_keywords(const Records& nodes, std::string_view action,
                                      const std::vector<std::string>& keywords);
// The list without WireGuard records; those become the config's "endpoints" when there are any.
[[nodiscard]] Value move_wireguard_to_endpoints(Value list, Value& config);

}  // namespace subconv::template_
