/*
 * Looks for another program that already routes traffic, using gsettings for the desktop proxy and
 * ip for tunnel addresses. detail() runs both sources in parallel, each thread filling its own
 * vector, and joins them before it merges the findings. Both sources get their text through
 * command_output(), which reduces every tool failure to an empty optional that they handle
 * themselves.
 */
#include "src/lifecycle/proxy_conflict.hpp"

#include <algorithm>
#include <thread>

#include "tun-service/src/utf8.hpp"

namespace proxy_conflict {

namespace {

constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view trim_view(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    i = line.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    auto end = line.find_first_of(kSpace, i);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Runs one source on its own thread; whatever goes wrong there only costs that source's findings.
template <class F>
std::thread source_thread(std::vector<std::string>& out, F body) {
  // `out` is captured by reference and must live until the thread is joined; the body is copied.
  return std::thread([&out, body] {
    try {
      // An exception that left the thread function would end the whole program.
      out = body();
    } catch (...) {
      out.clear();
    }
  });
}

}  // namespace

std::optional<std::string> command_output(const unix_proxy::Command& argv) {
  auto out = unix_proxy::run_tool(argv);
  if (!out || !out->status.success()) return std::nullopt;
  return utf8::lossy(out->out);
}

std::vector<std::string> system_proxy(std::uint16_t port) {
  auto mode = command_output(unix_proxy::command({"gsettings", "get", "org.gnome.system.proxy", "mode"}));
  // Any mode other than 'none' goes on, so an automatic setup without a host is still reported, as
  // plain "system proxy".
  if (!mode || trim_view(*mode) == "'none'") return {};
  auto host = command_output(unix_proxy::command({"gsettings", "get", "org.gnome.system.proxy.http", "host"}));
  if (!host) return {"system proxy"};
  auto port_text = command_output(unix_proxy::command({"gsettings", "get", "org.gnome.system.proxy.http", "port"}));
  const std::string_view h = strip_quotes(trim_view(*host));
  const std::string_view p = port_text ? strip_quotes(trim_view(*port_text)) : std::string_view();
  if (h.empty()) return {"system proxy"};
  if (h == "127.0.0.1" && p == std::to_string(port)) return {};
  return {std::string(h) + ":" + std::string(p)};
}

// `current` holds the tunnel named by the last unindented line, so that the indented lines below
// it can be credited to that interface. `take` dereferences it and may run only while it is set.
std::vector<std::string> parse_tun_interfaces(std::string_view text) {
  std::vector<std::string> found;
  std::optional<std::string> current;
  auto take = [&](std::string_view word) {
    const auto address = word.substr(0, word.find('/'));
    if (!address.empty() && address != "127.0.0.1") found.push_back("TUN " + *current + " " + std::string(address));
  };
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A newline at the end of the text leaves one empty piece, which is not a line.
    if (last && line.empty()) break;

    if (!line.empty() && kSpace.find(line.front()) != std::string_view::npos) {
      const auto trimmed = trim_view(line);
      // The space after "inet" keeps "inet6" lines out.
      if (current && trimmed.substr(0, 5) == "inet ") {
        auto w = words(trimmed);
        if (w.size() > 1) take(w[1]);
      }
      continue;
    }
    auto w = words(line);
    // Forgets the previous interface first, or the addresses of an ordinary one would be credited
    // to the tunnel before it.
    current.reset();
    if (w.empty()) continue;
    std::string_view name = w[0];
    if (!name.empty() && name.back() == ':' && all_digits(name.substr(0, name.size() - 1)))
      name = w.size() > 1 ? w[1] : std::string_view();
    while (!name.empty() && name.back() == ':') name.remove_suffix(1);
    if (name.substr(0, 3) == "tun" || name.substr(0, 4) == "utun") current = std::string(name);
    if (!current) continue;
    // In the one-line form the address is on this same line. A multi-line header has no "inet"
    // word, so the loop finds nothing and `current` stays set for the lines below.
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == "inet") {
        take(w[i + 1]);
        break;
      }
    }
  }
  return found;
}

std::vector<std::string> tun_interfaces() {
  auto out = command_output(unix_proxy::command({"ip", "-4", "-o", "addr", "show"}));
  if (!out) return {};
  return parse_tun_interfaces(*out);
}

std::optional<std::string> detail(std::uint16_t port) {
  std::vector<std::string> desktop;
  std::vector<std::string> tun;
  {
    std::thread a = source_thread(desktop, [port] { return system_proxy(port); });
    std::thread b = source_thread(tun, [] { return tun_interfaces(); });
    a.join();
    b.join();
  }
  std::vector<std::string> all = std::move(desktop);
  all.insert(all.end(), tun.begin(), tun.end());
  // unique() removes only neighbours, so sorting comes first; the cut to four follows so that
  // repeats take no place.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  if (all.size() > 4) all.resize(4);
  if (all.empty()) return std::nullopt;
  std::string joined;
  for (const auto& f : all) {
    if (!joined.empty()) joined += "; ";
    joined += f;
  }
  return joined;
}

}  // namespace proxy_conflict
