#include "subconv/generate.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "subconv/engine_check.hpp"
#include "subconv/load.hpp"
#include "subconv/parse.hpp"
#include "subconv/template.hpp"

namespace subconv::generate {

namespace {

constexpr std::string_view kShadowTlsSuffix = "_shadowtls";

bool is_text(const Value& node, const char* key) { return node.is_object() && node.contains(key) && node[key].is_string(); }

// Node i dials through node i+1 when the converters emitted them as a shadowsocks + shadow-tls pair.
bool is_pair(const Records& nodes, size_t i) {
  if (i + 1 >= nodes.size() || !is_text(nodes[i], "detour")) return false;
  const Value& next = nodes[i + 1];
  std::string companion = util::string_value(next, "tag");
  return util::string_value(next, "type") == "shadowtls" && is_text(next, "tag") && next["tag"] == nodes[i]["detour"] &&
         companion == util::string_value(nodes[i], "tag") + std::string(kShadowTlsSuffix);
}

// Hands out "base", then "base 2", "base 3", ... Taken tags only ever grow, so the first free number
// for a base never goes down and each base's search resumes where it last stopped: many nodes of one
// name cost linear time, not quadratic.
class Tags {
 public:
  std::string take(const std::string& base) {
    std::string candidate = base;
    if (used_.count(candidate)) {
      int& n = next_.try_emplace(base, 2).first->second;
      for (candidate = fmt::format("{} {}", base, n); used_.count(candidate);) candidate = fmt::format("{} {}", base, ++n);
    }
    used_.insert(candidate);
    return candidate;
  }

 private:
  std::set<std::string> used_;
  std::map<std::string, int> next_;
};

// The compiled-in templates ship with an empty controller secret; an open controller lets any local
// program (or web page) steer the proxy, so each conversion gets its own secret.
void secure_controller(Value& config) {
  if (!config.contains("experimental") || !config["experimental"].is_object()) return;
  Value& experimental = config["experimental"];
  if (!experimental.contains("clash_api") || !experimental["clash_api"].is_object()) return;
  Value& api = experimental["clash_api"];
  if (!util::string_value(api, "secret").empty()) return;
  if (auto secret = util::random_hex(16)) api["secret"] = *secret;
}

}  // namespace

void filter_by_name(Records& nodes, std::string_view exclusion) {
  if (util::trim(exclusion).empty()) return;
  auto items = util::split_csv_or_pipe(exclusion);
  std::erase_if(nodes, [&](const Record& node) {
    std::string tag = is_text(node, "tag") ? node["tag"].get<std::string>() : std::string();
    for (const auto& item : items)
      if (tag.find(item) != std::string::npos) return true;
    return false;
  });
}

// A text as the written document carries it: bytes that are not UTF-8 replaced.
std::string as_written(const std::string& text) {
  return Value::parse(Value(text).dump(-1, ' ', false, Value::error_handler_t::replace)).get<std::string>();
}

void deduplicate_tags(Records& nodes) {
  Tags tags;
  for (size_t i = 0; i < nodes.size(); ++i) {
    Record& node = nodes[i];
    // Told apart as they will be written: two names that differ only in bytes that are not UTF-8 are
    // one name in the output.
    std::string base = is_text(node, "tag") ? as_written(node["tag"].get<std::string>()) : std::string();
    if (base.empty()) base = util::random_name("node");
    bool pair = is_pair(nodes, i);
    std::string tag = tags.take(base);
    node["tag"] = tag;
    if (!pair) continue;
    // The companion follows its shadowsocks node's new name, and the detour follows the companion, so
    // a renamed pair still dials its own shadow-tls server.
    Record& companion = nodes[i + 1];
    std::string companion_tag = tags.take(tag + std::string(kShadowTlsSuffix));
    companion["tag"] = companion_tag;
    node["detour"] = companion_tag;
    ++i;
  }
}

zv::Result<Generated> nodes_from_body(std::string_view body, const Options& options) {
  auto parsed = parse::parse_subscription(body, options.exclude_protocol);
  if (!parsed) return std::move(parsed).take_error();
  Records& nodes = parsed->nodes;
  if (nodes.empty()) return zv::fail("no supported nodes found in subscription");

  if (!options.prefix.empty()) {
    for (auto& node : nodes) {
      if (is_text(node, "tag")) node["tag"] = options.prefix + node["tag"].get<std::string>();
      if (is_text(node, "detour")) node["detour"] = options.prefix + node["detour"].get<std::string>();
    }
  }
  filter_by_name(nodes, options.exclude_node_name);
  deduplicate_tags(nodes);
  for (auto& node : nodes) util::whole_numbers(node);

  Generated out;
  out.warnings = std::move(parsed->warnings);
  // Each entry was checked on its own; the list as a whole is checked once more, so that a node whose
  // detour was filtered out or refused is not kept pointing at nothing.
  auto refused = engine_check::refusals(nodes);
  out.document = Value::array();
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (refused[i].empty())
      out.document.push_back(std::move(nodes[i]));
    else
      out.warnings.push_back(fmt::format("skip {}: {}", util::string_value(nodes[i], "tag"), refused[i]));
  }
  out.node_count = out.document.size();
  return out;
}

zv::Result<Generated> generate(const Options& in) {
  Options options = in;
  if (options.tag.empty()) options.tag = "tag_1";
  if (options.user_agent.empty()) options.user_agent = "clashmeta";

  auto source = load::load_bytes(options.url, options.user_agent, options.timeout, load::kSubscriptionLimit);
  if (!source) return std::move(source).take_error();
  auto made = nodes_from_body(source->bytes, options);
  if (!made) return made;
  Generated out = std::move(*made);
  if (options.only_nodes) return out;
  Records nodes;
  for (auto& node : out.document) nodes.push_back(std::move(node));

  auto loaded = load::load_bytes(options.template_name, options.user_agent, options.timeout, load::kTemplateLimit);
  if (!loaded) return std::move(loaded).take_error();
  auto config = util::decode_json(loaded->bytes);
  if (!config)
    return zv::fail(fmt::format("parse template JSON {}: {}", util::quote(options.template_name), config.error()));
  if (config->is_null()) *config = Value::object();
  if (!config->is_object())
    return zv::fail(fmt::format("parse template JSON {}: expected a JSON object, found {}",
                                util::quote(options.template_name), zv::kind_name(*config)));
  util::whole_numbers(*config);
  if (loaded->embedded) secure_controller(*config);
  template_::Groups groups{{options.tag, std::move(nodes)}};
  if (auto st = template_::merge_template(*config, groups); !st) return std::move(st).take_error();
  out.document = std::move(*config);
  return out;
}

}  // namespace subconv::generate
