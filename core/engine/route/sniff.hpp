// Protocol sniffers: the server name of a TLS ClientHello and the Host of an HTTP request, read from the
// first bytes a client sends, and DNS queries (streams and datagrams).
#pragma once

#include <string>
#include <string_view>

namespace zv::engine {

enum class SniffResult { found, need_more, not_this };

SniffResult sniff_tls(std::string_view data, std::string& server_name);
SniffResult sniff_http(std::string_view data, std::string& host);
// A DNS query over a stream (two-byte length first); names nothing.
SniffResult sniff_dns_stream(std::string_view data, std::string& unused);
// Whether a datagram is a DNS query.
[[nodiscard]] bool is_dns_query(std::string_view datagram);

}  // namespace zv::engine
