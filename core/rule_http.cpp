#include "rule_http.hpp"

#include <fmt/format.h>

namespace vesmark {

zv::Status migrate_rule_set_http_clients(zv::engine::Options& o) {
  if (!o.route) return {};
  for (auto& rs : o.route->rule_set) {
    if (rs.type != "remote") continue;
    bool has_client = !rs.http_client.empty();
    if (has_client && !rs.download_detour.empty()) {
      return zv::fail(fmt::format("rule-set [{}]: http_client conflicts with download_detour", rs.tag));
    }
    if (!has_client && !rs.download_detour.empty()) {
      zv::engine::HttpClientOptions c;
      c.dialer.detour = rs.download_detour;
      // The user asked for this outbound explicitly, even a plain direct one.
      c.dialer.allow_empty_direct_detour = true;
      rs.http_client.inline_client = std::move(c);
      rs.download_detour.clear();
    } else if (!has_client && o.http_clients.empty() && o.route->default_http_client.empty()) {
      zv::engine::HttpClientOptions c;
      c.use_default_outbound = true;
      c.dialer.allow_empty_direct_detour = true;
      rs.http_client.inline_client = std::move(c);
    }
  }
  return {};
}

}  // namespace vesmark
