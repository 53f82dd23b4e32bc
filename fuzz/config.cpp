// The configuration reader, fed valid JSON of hostile shape: the fuzzer's bytes choose among the keys,
// types and values a configuration has, so most inputs get past the parser into the typed decoders.
// Deep nesting, huge lists, wrong types, extreme numbers and odd texts all come from the same bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "compat_group.hpp"
#include "engine/config/decode.hpp"
#include "engine/config/options.hpp"
#include "engine/config/registry.hpp"
#include "socks_tls.hpp"

using namespace zv::engine;
using zv::json;

namespace {

const char* const kKeys[] = {
    "log", "level", "output", "disabled", "timestamp", "dns", "servers", "rules", "final", "strategy",
    "inbounds", "outbounds", "endpoints", "route", "rule_set", "experimental", "clash_api", "cache_file",
    "type", "tag", "server", "server_port", "listen", "listen_port", "users", "username", "password",
    "method", "uuid", "flow", "tls", "enabled", "server_name", "insecure", "alpn", "reality", "utls",
    "transport", "path", "headers", "host", "service_name", "multiplex", "protocol", "max_connections",
    "padding", "brutal", "outbound", "action", "domain", "domain_suffix", "domain_keyword", "domain_regex",
    "ip_cidr", "source_ip_cidr", "port", "port_range", "network", "invert", "mode", "logical", "query_type",
    "process_name", "url", "format", "update_interval", "download_detour", "detour", "interval", "tolerance",
    "default", "interrupt_exist_connections", "address", "peers", "public_key", "private_key", "reserved",
    "plugin", "plugin_opts", "version", "external_controller", "secret", "default_mode", "store_fakeip",
    "timeout", "packet_encoding", "udp_over_tcp", "http_clients", "services", "ntp", "fakeip", "inet4_range",
    "client_subnet", "rewrite_ttl", "disable_cache", "independent_cache", "sniff", "override_destination",
    "domain_resolver", "rule_set_ip_cidr_match_source", "ip_is_private", "clash_mode", "auth_user", "inbound"};
const char* const kTexts[] = {"",        "direct", "block",     "selector", "urltest", "mixed",  "socks", "http",
                              "shadowsocks", "vmess", "vless", "trojan",  "dns",    "logical", "and",   "or",
                              "remote",  "local",  "inline",    "binary",   "source", "route",  "reject", "hijack-dns",
                              "sniff",   "1s",     "-1h",       "9999999h", "0",      "127.0.0.1", "::1", "a.test",
                              "tcp",     "udp",    "A",         "AAAA",     "prefer_ipv4", "xtls-rprx-vision",
                              "aes-128-gcm", "2022-blake3-aes-128-gcm", "ws", "grpc", "h2", "quic", "debug",
                              "11111111-2222-3333-4444-555555555555", "10.0.0.0/8", "1000:2000", "\xff\xfe",
                              "obfs-local", "v2ray-plugin", "smux", "yamux", "h2mux"};

json value(FuzzedDataProvider& in, int depth);

json container(FuzzedDataProvider& in, int depth, bool object) {
  json out = object ? json::object() : json::array();
  size_t n = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    if (object) {
      out[in.ConsumeBool() ? std::string(in.PickValueInArray(kKeys)) : in.ConsumeRandomLengthString(16)] =
          value(in, depth + 1);
    } else {
      out.push_back(value(in, depth + 1));
    }
  }
  return out;
}

json value(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange<int>(0, 10)) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeIntegral<int64_t>();
    case 3: return in.ConsumeIntegral<uint64_t>();
    case 4: return in.ConsumeIntegralInRange<int64_t>(-2, 70000);
    case 5: return in.ConsumeFloatingPoint<double>();
    case 6: return in.PickValueInArray(kTexts);
    case 7: return in.ConsumeRandomLengthString(64);
    case 8: {
      // A long list of one repeated value: the shape of a memory bomb.
      json list = json::array();
      size_t n = in.ConsumeIntegralInRange<size_t>(0, 4096);
      json item = in.ConsumeBool() ? json::object() : json(in.PickValueInArray(kTexts));
      for (size_t i = 0; i < n; ++i) list.push_back(item);
      return list;
    }
    case 9: {
      // Plain nesting, deeper than any reader should go.
      size_t levels = in.ConsumeIntegralInRange<size_t>(1, 400);
      json v = nullptr;
      for (size_t i = 0; i < levels; ++i) v = json::array({std::move(v)});
      return v;
    }
    default:
      if (depth > 12) return nullptr;
      return container(in, depth, in.ConsumeBool());
  }
}

const Registries& registries() {
  static const Registries r = [] {
    Registries out = standard_registries();
    vesmark::register_compat_groups(out);
    vesmark::register_socks_tls(out);
    return out;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  json doc = container(in, 0, true);
  std::string text = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  try {
    (void)decode_options(text, registries());
  } catch (const DecodeError&) {
  }
  return 0;
}
