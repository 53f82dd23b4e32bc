/*
 * Reads a stored JSON record of services and deletes it once it has been read successfully and
 * holds entries. Every public operation goes through saved(), which reads the file afresh and
 * hands its text to a strict parser, so no parsed state is kept between calls. A read or parse
 * error ends restore() before the delete, leaving the file in place.
 */
#include "system_dns.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/files.hpp"
#include "common/json.hpp"
#include "tun-service/src/platform.hpp"

namespace system_dns {

using zv::fail;
using zv::Result;
using zv::Status;

namespace {

constexpr std::string_view kCorrupt = "native.tunDnsRecordCorrupt";

// Strict parse: a repeated "services" is corrupt, so the parser keeps a count of it at the top level.
Result<Services> parse(const std::string& text) {
  int services_seen = 0;
  zv::json doc;
  try {
    doc = zv::json::parse(text, [&](int depth, zv::json::parse_event_t event, zv::json& parsed) {
      // Keys of the outermost object arrive at depth 1, so a nested "services" is not counted. The
      // finished document keeps one value per key, so a repeat shows only here.
      if (depth == 1 && event == zv::json::parse_event_t::key && parsed == "services") ++services_seen;
      return true;
    });
  } catch (const std::exception&) {
    return fail(std::string(kCorrupt));
  }
  // A count of exactly one also guarantees that at() below finds the key, which matters because it
  // runs outside the try block.
  if (!doc.is_object() || services_seen != 1) return fail(std::string(kCorrupt));
  const auto& services = doc.at("services");
  if (!services.is_object()) return fail(std::string(kCorrupt));
  Services out;
  for (const auto& [name, list] : services.items()) {
    if (!list.is_array()) return fail(std::string(kCorrupt));
    std::vector<std::string> entries;
    for (const auto& e : list) {
      if (!e.is_string()) return fail(std::string(kCorrupt));
      entries.push_back(e.get<std::string>());
    }
    out[name] = std::move(entries);
  }
  return out;
}

}  // namespace

Result<Services> Platform::saved() const {
  auto text = platform::read_whole(file());
  if (!text) {
    if (text.error() == platform::kMissing) return Services{};
    return std::move(text).take_error();
  }
  return parse(*text);
}

Status Platform::apply() {
  (void)restore();
  return {};
}

Status Platform::refresh() {
  auto s = saved();
  if (!s) return std::move(s).take_error();
  return {};
}

Status Platform::restore() {
  auto s = saved();
  if (!s) return std::move(s).take_error();
  if (s->empty()) return {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  for ([[maybe_unused]] const auto& entry : *s) {
    // No resolver setting is changed for an entry on this platform.
    if (std::chrono::steady_clock::now() >= deadline) return fail("timed out");
  }
  // ENOENT counts as success: the file vanished after it was read, which is the wanted end state.
  if (::unlink(file().c_str()) != 0 && errno != ENOENT) return fail(zv::os_error_text(errno));
  return {};
}

}  // namespace system_dns
