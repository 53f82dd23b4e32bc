// Protocol sniffers: the server name of a TLS ClientHello and the Host of an HTTP request, read from the
// first bytes a client sends.
#pragma once

#include <string>
#include <string_view>

namespace zv::engine {

enum class SniffResult { found, need_more, not_this };

SniffResult sniff_tls(std::string_view data, std::string& server_name);
SniffResult sniff_http(std::string_view data, std::string& host);

}  // namespace zv::engine
