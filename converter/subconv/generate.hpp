// The conversion pipeline: load the subscription, read its nodes, rename and filter them, and either
// return them or merge them into a template.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "subconv/util.hpp"

namespace subconv::generate {

struct Options {
  std::string url;
  std::string template_name = "cv-config-1.14.json";
  std::string output = "config.json";
  std::string tag = "tag_1";
  std::string user_agent = "clashmeta";
  std::string prefix;
  std::string exclude_protocol = "ssr";
  std::string exclude_node_name;
  bool only_nodes = false;
  std::chrono::milliseconds timeout{60'000};
};

struct Generated {
  Value document;  // the node array, or the merged configuration
  size_t node_count = 0;
  std::vector<std::string> warnings;
};

[[nodiscard]] zv::Result<Generated> generate(const Options& options);
// The steps of generate after loading: the nodes of a subscription body as a JSON array (renamed,
// filtered, and each accepted by the engine), their count and the warnings. The template is not read.
[[nodiscard]] zv::Result<Generated> nodes_from_body(std::string_view body, const Options& options);

// Drops nodes whose tag contains one of the comma- or pipe-separated items (case-sensitive).
void filter_by_name(Records& nodes, std::string_view exclusion);
// Gives every node a unique tag: later holders of a tag become "tag 2", "tag 3", ...; a shadowsocks node
// and the shadow-tls companion it dials through are renamed together.
void deduplicate_tags(Records& nodes);

}  // namespace subconv::generate
