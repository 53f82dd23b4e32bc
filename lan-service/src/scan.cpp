/*
 * Turns the local interfaces into a list of addresses and works through it with a bounded group of
 * coroutines. A worker takes the next address from a shared cursor, tries a bare TCP connect, and
 * asks the host to describe itself over HTTP once that connect succeeds. A described host goes
 * straight to the caller's callback, so results come in completion order, not list order. The
 * workers share one state object and run on a single strand; scan_subnet returns after each of
 * them has signalled its end.
 */
#include "scan.hpp"
#include "common/cloexec.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/verb.hpp>
#include <fmt/format.h>

#include "lan-service/src/messages.hpp"

namespace lan_service::scan {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::vector<tcp::endpoint> scan_targets(const std::vector<discovery::LocalInterface>& interfaces, std::uint16_t port) {
  std::vector<tcp::endpoint> out;
  for (const auto& i : interfaces) {
    auto b = i.addr.to_bytes();
    for (unsigned h = 1; h <= 254; ++h) {
      if (h == b[3]) continue;
      asio::ip::address_v4::bytes_type t{b[0], b[1], b[2], static_cast<unsigned char>(h)};
      out.emplace_back(asio::ip::address_v4(t), port);
    }
  }
  return out;
}

std::vector<tcp::endpoint> scan_targets(std::uint16_t port) {
  auto list = discovery::usable_interfaces();
  return scan_targets(list ? list.value() : std::vector<discovery::LocalInterface>{}, port);
}

asio::awaitable<std::optional<DiscoveredDevice>> describe_device(const tls::Client& client, tcp::endpoint target,
                                                                 std::shared_ptr<storage::Storage> store,
                                                                 std::chrono::milliseconds limit) {
  auto r = co_await client.request(target, boost::beast::http::verb::get, "/api/localsend/v2/info", {},
                                   "application/json", limit);
  if (!r || r->status >= 400) co_return std::nullopt;
  auto parsed = read_device_info(r->body);
  if (!json_read::ok(parsed)) co_return std::nullopt;
  protocol::DeviceInfo info = std::get<0>(std::move(parsed));
  // What the host claims about its identity counts for nothing when its certificate says otherwise.
  if (r->peer_fingerprint) info.fingerprint = *r->peer_fingerprint;
  DiscoveredDevice d;
  d.alias = info.alias;
  d.fingerprint = info.fingerprint.empty() ? fmt::format("{}:{}", target.address().to_string(), target.port())
                                           : info.fingerprint;
  d.address = target.address().to_string();
  d.port = info.port && *info.port != 0 ? *info.port : target.port();
  d.device_type = info.device_type;
  // Looks up the real fingerprint, not the address:port substitute in d.fingerprint. A failed
  // lookup counts as not trusted.
  if (store && !info.fingerprint.empty()) {
    auto t = store->is_trusted(info.fingerprint);
    d.trusted = t.ok() && t.value();
  }
  co_return d;
}

namespace {

// The cheap check first: does anything accept a connection there? Closed at once, nothing sent.
asio::awaitable<bool> port_open(tcp::endpoint target, std::chrono::milliseconds limit) {
  boost::beast::tcp_stream s(co_await asio::this_coro::executor);
  if (zv::open_cloexec(s.socket(), target.protocol())) co_return false;
  // Must be set before the connect starts, since the deadline covers operations begun after it. A
  // timeout then arrives as an error code like a refusal does, and both read as closed.
  s.expires_after(limit);
  auto [ec] = co_await s.async_connect(target, asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  s.socket().close(ignored);
  co_return !ec;
}

// Kept alive by the shared_ptr in each worker's frame, so the client, store and callback last as
// long as a worker still runs.
struct ScanState {
  std::vector<tcp::endpoint> targets;
  std::size_t next = 0;
  tls::Client client;
  std::shared_ptr<storage::Storage> store;
  std::function<void(DiscoveredDevice)> found;
  ScanOptions options;
};

asio::awaitable<void> worker(std::shared_ptr<ScanState> st) {
  while (st->next < st->targets.size()) {
    // The bounds check, the read and the increment happen with no suspension between them, so no
    // two workers get the same target. A co_await placed among them would break that.
    tcp::endpoint t = st->targets[st->next++];
    if (!co_await port_open(t, st->options.connect_limit)) continue;
    auto d = co_await describe_device(st->client, t, st->store, st->options.info_limit);
    if (d && st->found) st->found(std::move(*d));
  }
}

}  // namespace

asio::awaitable<void> scan_subnet(std::vector<tcp::endpoint> targets, tls::Client client,
                                  std::shared_ptr<storage::Storage> store, std::function<void(DiscoveredDevice)> found,
                                  ScanOptions options) {
  if (targets.empty()) co_return;
  auto st = std::make_shared<ScanState>(ScanState{std::move(targets), 0, std::move(client), std::move(store),
                                                  std::move(found), options});
  // Every probe runs on one strand: the shared cursor needs no lock.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // An in_flight of 0 is raised to 1, and a short list gets no idle workers: 3 targets with a
  // limit of 64 start 3.
  std::size_t workers = std::min(std::max<std::size_t>(options.in_flight, 1), st->targets.size());
  // The capacity equals the number of workers and a worker signals once, so try_send finds room
  // even before the first receive below is waiting.
  auto done = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(strand, workers);
  // The completion handler also runs when a worker ends by an exception, which is dropped. The
  // receives below therefore still get their full count.
  for (std::size_t i = 0; i < workers; ++i)
    asio::co_spawn(strand, worker(st), [done](std::exception_ptr) { (void)done->try_send(boost::system::error_code{}); });
  for (std::size_t i = 0; i < workers; ++i) co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace lan_service::scan
