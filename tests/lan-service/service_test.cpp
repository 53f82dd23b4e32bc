// Two LAN services on the loopback interface, each with its own store, identity and receiver over
// mutual TLS, talking to each other as two machines would: files both ways with pause, resume and
// cancel (through a relay that can hold the bytes mid-file, so a pause lands inside a transfer every
// time), pairing, sync and texts; and the service's own bookkeeping (saved settings, the drain of
// transfer updates, the device list).
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "common/files.hpp"
#include "lan-service/src/service.hpp"

namespace {

using namespace lan_service;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// An io_context run by three threads, as the client runs its services.
class Pool {
 public:
  Pool() : guard_(io_.get_executor()) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Pool() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }
  template <class T>
  T run(asio::awaitable<T> aw) {
    auto f = asio::co_spawn(io_, std::move(aw), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("step did not end");
    return f.get();
  }
  void run(asio::awaitable<void> aw) {
    auto f = asio::co_spawn(io_, std::move(aw), asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("step did not end");
    f.get();
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future);
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A TCP relay towards one receiver that counts the bytes going to it and, while held, stops forwarding
// the connection that carries them once `hold_after` bytes have passed (the bytes already sent stay
// delivered; other connections pass meanwhile).
class Relay {
 public:
  explicit Relay(tcp::endpoint target) : target_(target), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    release();
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : pumps_) t.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void hold_after(std::uint64_t n) {
    std::lock_guard lock(mu_);
    hold_ = true;
    drop_held_ = false;
    limit_ = forwarded_ + n;
  }
  // `drop`: the connections being held are closed instead of passing on what they still carry (the
  // sender's bytes in flight are lost, as on a connection that breaks).
  void release(bool drop = false) {
    std::lock_guard lock(mu_);
    hold_ = false;
    drop_held_ = drop;
    cv_.notify_all();
  }
  // Waits until the relay holds back bytes; false after 30 s.
  bool wait_holding() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return holding_; });
  }
  std::uint64_t forwarded() {
    std::lock_guard lock(mu_);
    return forwarded_;
  }
  // Waits until every relayed connection has ended (the receiver has seen the end of each).
  bool wait_idle() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return active_ == 0; });
  }

 private:
  void accept_loop() {
    for (;;) {
      auto client = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*client, ec);
      if (ec || stop_) return;
      auto server = std::make_shared<tcp::socket>(io_);
      server->connect(target_, ec);
      if (ec) continue;
      pumps_.emplace_back([this, client, server] { pump(*client, *server, true); });
      pumps_.emplace_back([this, client, server] { pump(*server, *client, false); });
    }
  }
  void pump(tcp::socket& from, tcp::socket& to, bool upstream) {
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    char buf[16384];
    std::uint64_t mine = 0;
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = from.read_some(asio::buffer(buf, upstream ? 4096 : sizeof buf), ec);
      if (ec) break;
      if (upstream) {
        std::unique_lock lock(mu_);
        // One connection is held, an upload's (it has carried more than a small request); the
        // others, a cancel or an offset query, pass meanwhile.
        if (hold_ && !holding_ && forwarded_ >= limit_ && mine > 65536) {
          holding_ = true;
          cv_.notify_all();
          cv_.wait(lock, [&] { return !hold_ || stop_; });
          holding_ = false;
          if (drop_held_) break;
        }
        forwarded_ += n;
        mine += n;
      }
      asio::write(to, asio::buffer(buf, n), ec);
      if (ec) break;
    }
    boost::system::error_code ignored;
    from.shutdown(tcp::socket::shutdown_both, ignored);
    to.shutdown(tcp::socket::shutdown_both, ignored);
    std::lock_guard lock(mu_);
    --active_;
    cv_.notify_all();
  }

  tcp::endpoint target_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> pumps_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool holding_ = false;
  bool drop_held_ = false;
  std::uint64_t limit_ = 0;
  std::uint64_t forwarded_ = 0;
  int active_ = 0;
};

// What a device's user saw and how the user answers; shared with the coroutine that listens, so it
// outlives the device however the two end.
struct Screen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<LanEvent> events;
  std::atomic<bool> accept_files{true};
  std::atomic<bool> accept_pairs{true};
  std::optional<std::string> sync_payload;  // under mu
};

asio::awaitable<void> watch(std::weak_ptr<LanService> weak, std::shared_ptr<EventReceiver> rx,
                            std::shared_ptr<Screen> screen) {
  for (;;) {
    auto e = co_await rx->next();
    if (!e) co_return;
    if (auto svc = weak.lock()) {
      if (auto* in = std::get_if<IncomingEvent>(&*e)) (void)svc->respond_incoming(in->task_id, screen->accept_files, std::nullopt);
      if (auto* pr = std::get_if<PairRequestEvent>(&*e)) (void)svc->respond_pair(pr->request_id, screen->accept_pairs);
      if (auto* sy = std::get_if<SyncRequestEvent>(&*e)) {
        std::optional<std::string> payload;
        {
          std::lock_guard lock(screen->mu);
          payload = screen->sync_payload;
        }
        (void)svc->respond_sync(sy->request_id, payload.has_value(), payload.value_or("ignored"));
      }
    }
    std::lock_guard lock(screen->mu);
    screen->events.push_back(*e);
    screen->cv.notify_all();
  }
}

// One device: its service and its user's screen.
struct Device {
  zv::TempDir data{"zv-lan-svc"};
  zv::TempDir inbox{"zv-lan-in"};
  std::shared_ptr<LanService> svc;
  std::shared_ptr<Screen> screen = std::make_shared<Screen>();

  void create(Pool& pool, std::string alias, std::chrono::milliseconds session_idle = 300s) {
    LanConfig c;
    c.alias = std::move(alias);
    c.data_dir = data.path() / "lan";
    c.receive_dir = inbox.path();
    c.port = 0;
    c.discoverable = false;  // on loopback only; discovery has its own tests in namespaces
    ServiceOptions o;
    o.receiver.bind_address = asio::ip::make_address("127.0.0.1");
    o.send.poll_period = 20ms;
    o.approval.approval = 20s;
    o.approval.pair = 20s;
    o.approval.sync = 20s;
    o.receiver.session_idle = session_idle;
    auto built = LanService::create(c, pool.ex(), o);
    ASSERT_TRUE(built.ok()) << built.error().text();
    svc = built.value();
    asio::co_spawn(pool.ex(), watch(svc, svc->subscribe(), screen), asio::detached);
  }
  tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), svc->local_addr()->port()}; }
  void set_sync_payload(std::optional<std::string> p) {
    std::lock_guard lock(screen->mu);
    screen->sync_payload = std::move(p);
  }

  // Waits for a transfer event matching `pred`; returns it.
  std::optional<transfer::TransferTask> wait_transfer(const std::function<bool(const transfer::TransferTask&)>& pred) {
    std::unique_lock lock(screen->mu);
    std::optional<transfer::TransferTask> found;
    screen->cv.wait_for(lock, 30s, [&] {
      for (const auto& e : screen->events)
        if (auto* t = std::get_if<TransferEvent>(&e); t && pred(t->task)) {
          found = t->task;
          return true;
        }
      return false;
    });
    return found;
  }
  std::vector<transfer::TransferTask> transfer_events(const std::string& id) {
    std::lock_guard lock(screen->mu);
    std::vector<transfer::TransferTask> out;
    for (const auto& e : screen->events)
      if (auto* t = std::get_if<TransferEvent>(&e); t && t->task.id == id) out.push_back(t->task);
    return out;
  }
  bool wait_text(const std::string& text) {
    std::unique_lock lock(screen->mu);
    return screen->cv.wait_for(lock, 30s, [&] {
      for (const auto& e : screen->events)
        if (auto* t = std::get_if<TextEvent>(&e); t && t->row.text == text) return true;
      return false;
    });
  }
};

// Waits until the receiver has written what reached it of an interrupted upload: the partial file
// stops growing.
void wait_partial_settled(const fs::path& dir) {
  std::uintmax_t last = 0;
  int same = 0;
  for (int i = 0; i < 300 && same < 3; ++i) {
    std::uintmax_t now = 0;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().string().ends_with(".zorvantel-part")) now += e.file_size();
    same = now == last ? same + 1 : 0;
    last = now;
    std::this_thread::sleep_for(100ms);
  }
}

// The partial files of receptions in `dir`.
std::vector<fs::path> partials(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().string().ends_with(".zorvantel-part")) out.push_back(e.path());
  return out;
}

// Waits until `done` holds; false after 30 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LanServicePair : public ::testing::Test {
 protected:
  void SetUp() override {
    a.create(pool, "Alpha");
    b.create(pool, "Beta");
    ASSERT_TRUE(a.svc && b.svc);
    ASSERT_TRUE(pool.run(a.svc->start()).ok());
    ASSERT_TRUE(pool.run(b.svc->start()).ok());
  }
  void TearDown() override {
    if (a.svc) pool.run(a.svc->stop());
    if (b.svc) pool.run(b.svc->stop());
  }
  // Lists `to` on `from` at `port` (the relay's, or its own).
  DiscoveredDevice introduce(Device& from, Device& to, std::optional<std::uint16_t> port = std::nullopt) {
    auto ep = to.endpoint();
    if (port) ep.port(*port);
    auto added = pool.run(from.svc->add_manual_device(ep));
    EXPECT_TRUE(added.ok()) << (added.ok() ? "" : added.error().text());
    return added.ok() ? added.value() : DiscoveredDevice{};
  }

  Pool pool;
  Device a, b;
};

}  // namespace

// Files both ways. From Alpha to Beta through a relay that holds the bytes mid-file: a pause lands
// inside the transfer, the task is listed PAUSED, and the resume continues in the same upload session
// from what Beta already holds (the bytes that crossed stay well under a second full copy). A cancelled
// file is left out of the result; a paused one that is cancelled ends CANCELED and cannot be resumed.
// Then Beta sends to Alpha directly.
TEST_F(LanServicePair, SendBothWaysWithPauseResumeAndCancel) {
  Relay relay(b.endpoint());
  DiscoveredDevice beta = introduce(a, b, relay.port());
  EXPECT_EQ(beta.fingerprint, b.svc->fingerprint());
  EXPECT_EQ(beta.alias, "Beta");

  const std::size_t size = 2 << 20;
  const std::string content = random_bytes(size, 7);
  fs::path big = a.data.path() / "big.bin";
  std::ofstream(big, std::ios::binary) << content;

  relay.hold_after(size / 2);
  auto sending = pool.spawn(a.svc->send_files(beta.fingerprint, {big.string()}));
  ASSERT_TRUE(relay.wait_holding());
  auto started = a.wait_transfer([](const auto& t) { return t.state == transfer::TransferState::Transferring; });
  ASSERT_TRUE(started);
  const std::string id = started->id;
  EXPECT_EQ(started->direction, transfer::Direction::Send);
  EXPECT_EQ(started->file_name, "big.bin");
  EXPECT_EQ(started->size, size);
  EXPECT_EQ(started->save_path, fs::canonical(big).string());

  auto incoming = b.wait_transfer([](const auto& t) { return t.direction == transfer::Direction::Receive; });
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->state, transfer::TransferState::Transferring);

  ASSERT_TRUE(a.svc->pause(id).ok());
  ASSERT_EQ(sending.wait_for(30s), std::future_status::ready);
  auto sent = sending.get();
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  EXPECT_EQ(sent.value(), std::vector<std::string>{id});
  // Updates reach the list through the drain, after the call has returned.
  ASSERT_TRUE(a.wait_transfer([&](const auto& t) { return t.id == id && t.state == transfer::TransferState::Paused; }));
  auto listed = a.svc->transfers();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].state, transfer::TransferState::Paused);
  EXPECT_FALSE(a.svc->pause(id).ok());  // nothing in flight any more

  relay.release();
  ASSERT_TRUE(relay.wait_idle());
  wait_partial_settled(b.inbox.path());
  auto resumed = pool.run(a.svc->resume(id));
  ASSERT_TRUE(resumed.ok()) << resumed.error().text();
  EXPECT_EQ(read_all(b.inbox.path() / "big.bin"), content);
  EXPECT_LT(relay.forwarded(), size + size / 4) << "the resume sent the file again from the start";
  ASSERT_TRUE(a.wait_transfer([&](const auto& t) { return t.id == id && t.state == transfer::TransferState::Completed; }));
  auto states = a.transfer_events(id);
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(states[1].state, transfer::TransferState::Paused);
  EXPECT_EQ(states[2].state, transfer::TransferState::Transferring);
  EXPECT_EQ(states[3].state, transfer::TransferState::Completed);
  EXPECT_TRUE(a.svc->transfers().empty());
  // The receiver saw one task from start to end, however often the sender paused.
  auto received = b.wait_transfer([](const auto& t) { return t.state == transfer::TransferState::Completed; });
  ASSERT_TRUE(received);
  EXPECT_EQ(received->save_path, (fs::canonical(b.inbox.path()) / "big.bin").string());
  auto history = a.svc->history().value();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].state, "COMPLETED");
  EXPECT_EQ(history[0].direction, "send");

  // Cancel in flight: left out of the result, the next file still goes.
  fs::path second = a.data.path() / "second.bin";
  fs::path third = a.data.path() / "third.txt";
  std::ofstream(second, std::ios::binary) << random_bytes(size, 8);
  std::ofstream(third) << "third file";
  relay.hold_after(size / 4);
  auto batch = pool.spawn(a.svc->send_files(beta.fingerprint, {second.string(), third.string()}));
  ASSERT_TRUE(relay.wait_holding());
  auto second_task = a.wait_transfer([](const auto& t) { return t.file_name == "second.bin"; });
  ASSERT_TRUE(second_task);
  a.svc->cancel(second_task->id);
  relay.release();
  auto third_task = a.wait_transfer([](const auto& t) {
    return t.file_name == "third.txt" && t.state == transfer::TransferState::Completed;
  });
  ASSERT_EQ(batch.wait_for(30s), std::future_status::ready);
  auto batch_ids = batch.get();
  ASSERT_TRUE(batch_ids.ok());
  ASSERT_TRUE(third_task);
  EXPECT_EQ(batch_ids.value(), std::vector<std::string>{third_task->id});
  EXPECT_EQ(a.transfer_events(second_task->id).back().state, transfer::TransferState::Canceled);
  EXPECT_EQ(read_all(b.inbox.path() / "third.txt"), "third file");

  // A paused task that is cancelled ends: CANCELED, in the history, not resumable.
  relay.hold_after(size / 4);
  auto again = pool.spawn(a.svc->send_files(beta.fingerprint, {second.string()}));
  ASSERT_TRUE(relay.wait_holding());
  auto fourth = a.wait_transfer([&](const auto& t) {
    return t.file_name == "second.bin" && t.id != second_task->id && t.state == transfer::TransferState::Transferring;
  });
  ASSERT_TRUE(fourth);
  ASSERT_TRUE(a.svc->pause(fourth->id).ok());
  ASSERT_EQ(again.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(again.get().ok());
  relay.release();
  a.svc->cancel(fourth->id);
  auto ended = a.wait_transfer([&](const auto& t) {
    return t.id == fourth->id && t.state == transfer::TransferState::Canceled;
  });
  ASSERT_TRUE(ended);
  EXPECT_FALSE(pool.run(a.svc->resume(fourth->id)).ok());
  EXPECT_TRUE(a.svc->transfers().empty());

  // The other way, straight to Alpha.
  DiscoveredDevice alpha = introduce(b, a);
  fs::path back = b.data.path() / "reply.bin";
  const std::string reply = random_bytes(300000, 9);
  std::ofstream(back, std::ios::binary) << reply;
  auto replied = pool.run(b.svc->send_files(alpha.fingerprint, {back.string()}));
  ASSERT_TRUE(replied.ok()) << replied.error().text();
  EXPECT_EQ(replied.value().size(), 1u);
  EXPECT_EQ(read_all(a.inbox.path() / "reply.bin"), reply);
}

// However an upload stops short, the receiving side ends with it: its row leaves the list as CANCELED
// (and is in its history), its session table is empty and its folder holds no partial file. The sender
// cancels mid-file, cancels a paused task, sends a changed file again (a new session), or quits; the
// receiving user pauses the incoming row, which cancels it.
TEST_F(LanServicePair, AStoppedUploadEndsOnTheReceiverToo) {
  Relay relay(b.endpoint());
  DiscoveredDevice beta = introduce(a, b, relay.port());
  const std::size_t size = 2 << 20;
  const fs::path file = a.data.path() / "stopped.bin";
  enum class Stop { CancelInFlight, CancelPaused, PauseOnReceiver, ResendChanged, Quit };
  const std::pair<const char*, Stop> cases[] = {
      {"the sender cancels mid-file", Stop::CancelInFlight},
      {"the sender cancels a paused task", Stop::CancelPaused},
      {"the receiving user pauses the incoming row", Stop::PauseOnReceiver},
      {"the sender sends a changed file again", Stop::ResendChanged},
      {"the sender quits", Stop::Quit},  // last: the sender is gone afterwards
  };
  std::set<std::string> seen;
  unsigned seed = 20;
  for (const auto& [name, stop] : cases) {
    SCOPED_TRACE(name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << random_bytes(size, ++seed);
    // Every task of the cases before is left out of the waits below.
    for (Device* d : {&a, &b}) {
      std::lock_guard lock(d->screen->mu);
      for (const auto& e : d->screen->events)
        if (auto* t = std::get_if<TransferEvent>(&e)) seen.insert(t->task.id);
    }
    relay.hold_after(size / 3);
    auto sending = pool.spawn(a.svc->send_files(beta.fingerprint, {file.string()}));
    ASSERT_TRUE(relay.wait_holding());
    auto out = a.wait_transfer([&](const auto& t) { return t.state == transfer::TransferState::Transferring && !seen.contains(t.id); });
    auto in = b.wait_transfer([&](const auto& t) {
      return t.direction == transfer::Direction::Receive && t.state == transfer::TransferState::Transferring && !seen.contains(t.id);
    });
    ASSERT_TRUE(out && in);
    seen.insert(out->id);
    seen.insert(in->id);
    std::optional<std::string> delivered;
    switch (stop) {
      case Stop::CancelInFlight:
        a.svc->cancel(out->id);
        // Released once the sender has stopped, so the rest of the file cannot slip through first.
        ASSERT_TRUE(a.wait_transfer([&](const auto& t) { return t.id == out->id && t.state == transfer::TransferState::Canceled; }));
        relay.release(true);
        break;
      case Stop::PauseOnReceiver:
        ASSERT_TRUE(b.svc->pause(in->id).ok());
        relay.release(true);
        // The sender's upload is refused from then on: it fails.
        EXPECT_TRUE(a.wait_transfer([&](const auto& t) { return t.id == out->id && t.state == transfer::TransferState::Failed; }));
        break;
      case Stop::CancelPaused:
      case Stop::ResendChanged:
        ASSERT_TRUE(a.svc->pause(out->id).ok());
        ASSERT_TRUE(a.wait_transfer([&](const auto& t) { return t.id == out->id && t.state == transfer::TransferState::Paused; }));
        relay.release(true);
        ASSERT_TRUE(relay.wait_idle());
        // The sender is only paused: the receiver still holds the session for a resume.
        EXPECT_EQ(b.svc->upload_sessions(), 1u);
        if (stop == Stop::CancelPaused) {
          a.svc->cancel(out->id);
        } else {
          delivered = random_bytes(size / 2, ++seed);
          std::ofstream(file, std::ios::binary | std::ios::trunc) << *delivered;
          auto resumed = pool.run(a.svc->resume(out->id));
          ASSERT_TRUE(resumed.ok()) << resumed.error().text();
        }
        break;
      case Stop::Quit: {
        auto quitting = pool.spawn(a.svc->quit());
        ASSERT_TRUE(a.wait_transfer([&](const auto& t) { return t.id == out->id && t.state == transfer::TransferState::Canceled; }));
        relay.release(true);
        ASSERT_EQ(quitting.wait_for(30s), std::future_status::ready);
        quitting.get();
        break;
      }
    }
    ASSERT_EQ(sending.wait_for(60s), std::future_status::ready);
    (void)sending.get();
    auto ended = b.wait_transfer([&](const auto& t) { return t.id == in->id && t.state != transfer::TransferState::Transferring; });
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->state, transfer::TransferState::Canceled);
    EXPECT_TRUE(eventually([&] {
      return b.svc->upload_sessions() == 0 && b.svc->transfers().empty() && partials(b.inbox.path()).empty();
    })) << b.svc->upload_sessions() << " sessions, " << b.svc->transfers().size() << " tasks, "
        << partials(b.inbox.path()).size() << " partial files";
    auto rows = b.svc->history().value();
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.id == in->id && r.state == "CANCELED"; }));
    if (delivered) {
      EXPECT_EQ(read_all(b.inbox.path() / "stopped.bin"), *delivered);
      fs::remove(b.inbox.path() / "stopped.bin");
    }
    EXPECT_FALSE(fs::exists(b.inbox.path() / "stopped.bin"));
  }
}

// A sender that pauses and never comes back: the receiver ends the session after its idle limit
// (FAILED, partial file gone); a later resume starts a new session and delivers the file whole. A
// restart removes partial files an earlier run left, and nothing else.
TEST(LanServiceIdle, AnAbandonedSessionEndsAndARestartLeavesNoPartialFile) {
  Pool pool;
  Device a, b;
  a.create(pool, "Alpha");
  b.create(pool, "Beta", 400ms);
  ASSERT_TRUE(pool.run(a.svc->start()).ok());
  ASSERT_TRUE(pool.run(b.svc->start()).ok());
  Relay relay(b.endpoint());
  auto beta = pool.run(a.svc->add_manual_device({asio::ip::make_address("127.0.0.1"), relay.port()}));
  ASSERT_TRUE(beta.ok());
  const std::size_t size = 1 << 20;
  const std::string content = random_bytes(size, 31);
  const fs::path file = a.data.path() / "idle.bin";
  std::ofstream(file, std::ios::binary) << content;
  relay.hold_after(size / 3);
  auto sending = pool.spawn(a.svc->send_files(beta->fingerprint, {file.string()}));
  ASSERT_TRUE(relay.wait_holding());
  auto out = a.wait_transfer([](const auto& t) { return t.state == transfer::TransferState::Transferring; });
  auto in = b.wait_transfer([](const auto& t) { return t.direction == transfer::Direction::Receive; });
  ASSERT_TRUE(out && in);
  ASSERT_TRUE(a.svc->pause(out->id).ok());
  ASSERT_EQ(sending.wait_for(30s), std::future_status::ready);
  relay.release();
  auto ended = b.wait_transfer([&](const auto& t) { return t.id == in->id && t.state != transfer::TransferState::Transferring; });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->state, transfer::TransferState::Failed);
  EXPECT_TRUE(eventually([&] { return b.svc->upload_sessions() == 0 && partials(b.inbox.path()).empty(); }));

  auto resumed = pool.run(a.svc->resume(out->id));
  ASSERT_TRUE(resumed.ok()) << resumed.error().text();
  EXPECT_EQ(read_all(b.inbox.path() / "idle.bin"), content);

  const fs::path stale = b.inbox.path() / "old.bin.0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a.zorvantel-part";
  const fs::path mine = b.inbox.path() / "notes.zorvantel-part";
  std::ofstream(stale) << "left by a crash";
  std::ofstream(mine) << "the user's own";
  pool.run(b.svc->stop());
  ASSERT_TRUE(pool.run(b.svc->start()).ok());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(mine));
  pool.run(a.svc->stop());
  pool.run(b.svc->stop());
}

// A paused task whose file was deleted: the resume fails, and the task ends FAILED (in the history,
// off the list), so it can be cleared; a cancel of it afterwards changes nothing.
TEST_F(LanServicePair, APausedTaskWhoseFileWentAwayEnds) {
  Relay relay(b.endpoint());
  DiscoveredDevice beta = introduce(a, b, relay.port());
  const std::size_t size = 1 << 20;
  const fs::path file = a.data.path() / "gone.bin";
  std::ofstream(file, std::ios::binary) << random_bytes(size, 41);
  relay.hold_after(size / 3);
  auto sending = pool.spawn(a.svc->send_files(beta.fingerprint, {file.string()}));
  ASSERT_TRUE(relay.wait_holding());
  auto out = a.wait_transfer([](const auto& t) { return t.state == transfer::TransferState::Transferring; });
  ASSERT_TRUE(out);
  ASSERT_TRUE(a.svc->pause(out->id).ok());
  ASSERT_EQ(sending.wait_for(30s), std::future_status::ready);
  relay.release();
  ASSERT_TRUE(a.wait_transfer([&](const auto& t) { return t.id == out->id && t.state == transfer::TransferState::Paused; }));
  fs::remove(file);
  auto resumed = pool.run(a.svc->resume(out->id));
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error().kind, ErrorKind::Io);
  ASSERT_TRUE(a.wait_transfer([&](const auto& t) { return t.id == out->id && t.state == transfer::TransferState::Failed; }));
  EXPECT_TRUE(a.svc->transfers().empty());
  a.svc->cancel(out->id);
  auto rows = a.svc->history().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "FAILED");
  ASSERT_TRUE(a.svc->remove_history(rows[0].id).ok());
  // The receiver's side of it ended too.
  EXPECT_TRUE(eventually([&] { return b.svc->upload_sessions() == 0 && partials(b.inbox.path()).empty(); }));
}

// Sending to what is not listed, a missing file in the middle of a batch, and a declining receiver.
TEST_F(LanServicePair, SendFailuresStopTheBatch) {
  auto unknown = pool.run(a.svc->send_files("not-listed", {}));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, ErrorKind::Untrusted);

  DiscoveredDevice beta = introduce(a, b);
  EXPECT_TRUE(pool.run(a.svc->send_files(beta.fingerprint, {})).value().empty());
  fs::path one = a.data.path() / "one.txt", three = a.data.path() / "three.txt";
  std::ofstream(one) << "1";
  std::ofstream(three) << "3";
  auto r = pool.run(a.svc->send_files(beta.fingerprint, {one.string(), (a.data.path() / "missing").string(), three.string()}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_TRUE(fs::exists(b.inbox.path() / "one.txt"));
  EXPECT_FALSE(fs::exists(b.inbox.path() / "three.txt"));

  b.screen->accept_files = false;
  auto declined = pool.run(a.svc->send_files(beta.fingerprint, {three.string()}));
  ASSERT_FALSE(declined.ok());
  EXPECT_EQ(declined.error().kind, ErrorKind::Http);
  auto failed = a.wait_transfer([](const auto& t) { return t.state == transfer::TransferState::Failed; });
  ASSERT_TRUE(failed);
  auto rows = a.svc->history().value();
  auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == failed->id; });
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->state, "FAILED");
}

// Pairing asks the other user and records trust on both sides; a sync pull then brings the payload
// the other user handed over (or is refused); texts go to a paired peer without asking.
TEST_F(LanServicePair, PairingSyncAndTexts) {
  DiscoveredDevice beta = introduce(a, b);
  EXPECT_FALSE(beta.trusted);

  // Not paired yet: the peer does not even ask its user for the payload.
  b.set_sync_payload("subscriptions-v1");
  auto early = pool.run(a.svc->sync_pull(beta.fingerprint));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().kind, ErrorKind::Rejected);

  b.screen->accept_pairs = false;
  auto declined = pool.run(a.svc->pair(beta.fingerprint));
  ASSERT_FALSE(declined.ok());
  EXPECT_EQ(declined.error().kind, ErrorKind::Rejected);
  EXPECT_TRUE(a.svc->trusted_devices().empty());

  b.screen->accept_pairs = true;
  ASSERT_TRUE(pool.run(a.svc->pair(beta.fingerprint)).ok());
  EXPECT_TRUE(a.svc->devices().front().trusted);
  ASSERT_EQ(a.svc->trusted_devices().size(), 1u);
  EXPECT_EQ(a.svc->trusted_devices()[0].fingerprint, b.svc->fingerprint());
  ASSERT_EQ(b.svc->trusted_devices().size(), 1u);
  EXPECT_EQ(b.svc->trusted_devices()[0].fingerprint, a.svc->fingerprint());

  auto pulled = pool.run(a.svc->sync_pull(beta.fingerprint));
  ASSERT_TRUE(pulled.ok()) << pulled.error().text();
  EXPECT_EQ(pulled.value(), "subscriptions-v1");
  b.set_sync_payload(std::nullopt);
  auto refused = pool.run(a.svc->sync_pull(beta.fingerprint));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Rejected);

  auto row = pool.run(a.svc->send_text(beta.fingerprint, "héllo"));
  ASSERT_TRUE(row.ok()) << row.error().text();
  EXPECT_EQ(row->direction, "send");
  EXPECT_EQ(row->size, 6u);
  EXPECT_EQ(row->peer_fingerprint, beta.fingerprint);
  EXPECT_EQ(row->file_name, "");
  EXPECT_EQ(a.svc->conversation(beta.fingerprint).size(), 1u);
  EXPECT_TRUE(b.wait_text("héllo"));
  for (std::string bad : {std::string(65537, 'x'), std::string(" \n\t"), std::string("a\0b", 3)}) {
    auto r = pool.run(a.svc->send_text("not-listed", bad));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidText);
  }
  auto unlisted = pool.run(a.svc->send_text("not-listed", "hi"));
  ASSERT_FALSE(unlisted.ok());
  EXPECT_EQ(unlisted.error().kind, ErrorKind::Untrusted);
}

// Start is idempotent and survives a stop; the device list, tasks and settings stay across it.
TEST_F(LanServicePair, StartStopAndDeviceList) {
  DiscoveredDevice beta = introduce(a, b);
  auto port = a.svc->local_addr()->port();
  auto again = pool.run(a.svc->start());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(a.svc->local_addr()->port(), port);
  pool.run(a.svc->stop());
  EXPECT_FALSE(a.svc->local_addr());
  EXPECT_EQ(a.svc->devices().size(), 1u);
  ASSERT_TRUE(pool.run(a.svc->start()).ok());
  EXPECT_TRUE(a.svc->local_addr());

  // The same device heard again from another address is listed once, with the newer address.
  transport::Discovered heard{b.svc->local_device_info(), tcp::endpoint(asio::ip::make_address("127.0.0.2"), 4000)};
  a.svc->on_discovered(heard);
  auto list = a.svc->devices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].address, "127.0.0.2");
  EXPECT_EQ(list[0].port, 4000);
  heard.device.fingerprint.clear();
  a.svc->on_discovered(heard);  // no fingerprint: ignored
  EXPECT_EQ(a.svc->devices().size(), 1u);

  // A port that is taken fails the start with the fixed text, and nothing is left running.
  zv::TempDir other("zv-lan-taken");
  LanConfig cfg;
  cfg.alias = "Delta";
  cfg.data_dir = other.path() / "lan";
  cfg.receive_dir = other.path();
  cfg.port = a.svc->local_addr()->port();  // the running receiver's
  ServiceOptions loopback;
  loopback.receiver.bind_address = asio::ip::make_address("127.0.0.1");
  auto fail = LanService::create(cfg, pool.ex(), loopback);
  ASSERT_TRUE(fail.ok());
  auto started = pool.run(fail.value()->start());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(), "配置错误: LAN 接收端未能绑定监听地址");
  EXPECT_FALSE(fail.value()->local_addr());
}

// Saved settings are merged over the configuration at construction; only "0" turns a flag off.
TEST(LanServiceSettings, SavedSettingsMergeAndChecks) {
  Pool pool;
  zv::TempDir dir("zv-lan-cfg");
  LanConfig base;
  base.alias = "Configured";
  base.data_dir = dir.path() / "lan";
  base.receive_dir = dir.path();
  struct Case {
    std::map<std::string, std::string> saved;
    std::string alias;
    bool discoverable, accept, auto_accept;
  };
  const std::vector<Case> cases = {
      {{}, "Configured", true, true, false},
      {{{"discoverable", "false"}, {"accept_incoming", "00"}, {"auto_accept", "1"}, {"alias", "  Named  "}},
       "Named", true, true, true},
      {{{"discoverable", "0"}, {"accept_incoming", "0"}, {"auto_accept", "0"}, {"alias", " \t "}},
       "Configured", false, false, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(base.data_dir);
    fs::create_directories(base.data_dir);
    {
      auto store = storage::Storage::open(base.data_dir / storage::kDatabaseFile).value();
      for (const auto& [k, v] : c.saved) ASSERT_TRUE(store->save_setting(k, v).ok());
    }
    auto svc = LanService::create(base, pool.ex());
    ASSERT_TRUE(svc.ok()) << svc.error().text();
    EXPECT_EQ(svc.value()->alias(), c.alias);
    EXPECT_EQ(svc.value()->local_device_info().alias, c.alias);
    EXPECT_EQ(svc.value()->discoverable(), c.discoverable);
    EXPECT_EQ(svc.value()->accept_incoming(), c.accept);
    EXPECT_EQ(svc.value()->auto_accept_trusted(), c.auto_accept);
  }
  {
    auto store = storage::Storage::open(base.data_dir / storage::kDatabaseFile).value();
    ASSERT_TRUE(store->save_receive_directory("relative/dir").ok());
  }
  auto bad = LanService::create(base, pool.ex());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "配置错误: Invalid saved receive directory");
  fs::remove_all(base.data_dir);

  auto svc = LanService::create(base, pool.ex()).value();
  fs::create_directories(dir.path() / "real");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  std::ofstream(dir.path() / "file.txt") << "x";
  EXPECT_EQ(svc->set_save_directory("relative").error().text(), "配置错误: Receive directory must be absolute");
  EXPECT_EQ(svc->set_save_directory(dir.path() / "file.txt").error().text(),
            "配置错误: Receive directory is not a folder");
  EXPECT_EQ(svc->set_save_directory(dir.path() / "nope").error().kind, ErrorKind::Io);
  auto set = svc->set_save_directory(dir.path() / "link");
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set.value(), fs::canonical(dir.path() / "real"));
  EXPECT_EQ(svc->save_directory(), fs::canonical(dir.path() / "real"));
  EXPECT_EQ(svc->store()->receive_directory().value(), fs::canonical(dir.path() / "real").string());
}

// The drain keeps the list of tasks and the history: PAUSED stays listed without a row, any other end
// leaves the list for the history (also for a task never listed), progress always goes out.
TEST(LanServiceDrain, TasksProgressAndHistory) {
  Pool pool;
  zv::TempDir dir("zv-lan-drain");
  LanConfig cfg;
  cfg.alias = "D";
  cfg.data_dir = dir.path() / "lan";
  cfg.receive_dir = dir.path();
  auto svc = LanService::create(cfg, pool.ex()).value();
  auto rx = svc->subscribe();
  transfer::TransferTask t{"t1", transfer::Direction::Send, "Peer", "fp", "a.bin", 10,
                           transfer::TransferState::Transferring, "/tmp/a.bin"};
  svc->drain_transfer_update(transport::TaskUpdate{t});
  EXPECT_EQ(svc->transfers().size(), 1u);
  svc->drain_transfer_update(transport::ProgressUpdate{3, 10, "unknown-task"});
  t.state = transfer::TransferState::Paused;
  svc->drain_transfer_update(transport::FinishedUpdate{t});
  ASSERT_EQ(svc->transfers().size(), 1u);
  EXPECT_EQ(svc->transfers()[0].state, transfer::TransferState::Paused);
  EXPECT_TRUE(svc->history().value().empty());
  t.state = transfer::TransferState::Failed;
  svc->drain_transfer_update(transport::FinishedUpdate{t});
  t.state = transfer::TransferState::Canceled;
  svc->drain_transfer_update(transport::FinishedUpdate{t});
  EXPECT_TRUE(svc->transfers().empty());
  auto rows = svc->history().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "CANCELED");
  EXPECT_EQ(rows[0].save_path, "/tmp/a.bin");

  std::vector<std::string> kinds;
  while (auto e = rx->try_next()) {
    if (std::holds_alternative<TransferEvent>(*e)) kinds.push_back(std::string(transfer::state_name(std::get<TransferEvent>(*e).task.state)));
    if (auto* p = std::get_if<ProgressEvent>(&*e)) {
      kinds.push_back("progress");
      EXPECT_EQ(p->progress.task_id, "unknown-task");
      EXPECT_EQ(p->progress.speed_bps, 0u);
      EXPECT_FALSE(p->progress.eta_secs);
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"TRANSFERRING", "progress", "PAUSED", "FAILED", "CANCELED"}));

  // Pause and resume of what is not there.
  EXPECT_EQ(svc->pause("t9").error().text(), "协议错误: 无此在途任务");
  EXPECT_EQ(pool.run(svc->resume("t9")).error().text(), "协议错误: 无此暂停任务");
  svc->cancel("t9");  // nothing to cancel: no error

  // A lagging subscriber loses the oldest events only.
  auto slow = svc->subscribe();
  for (int i = 0; i < 300; ++i) svc->drain_transfer_update(transport::ProgressUpdate{static_cast<std::uint64_t>(i), 300, "x"});
  EXPECT_EQ(slow->lost(), 44u);
  auto first = slow->try_next();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<ProgressEvent>(*first).progress.bytes_done, 44u);
}

// A device whose last sign of life is older than the limit leaves the list at the next prune; one
// that is fresh stays; a prune with nothing stale sends nothing.
TEST(LanServiceDevices, PruneDropsSilentDevices) {
  Pool pool;
  zv::TempDir dir("zv-lan-prune");
  LanConfig cfg;
  cfg.alias = "P";
  cfg.data_dir = dir.path() / "lan";
  cfg.receive_dir = dir.path();
  ServiceOptions o;
  o.stale_limit = 1s;
  auto svc = LanService::create(cfg, pool.ex(), o).value();
  auto rx = svc->subscribe();
  protocol::DeviceInfo info{"Old", "2.0", {}, protocol::DeviceType::Phone, "fp-old", 53317, {}, {}};
  svc->on_discovered({info, tcp::endpoint(asio::ip::make_address("10.0.0.5"), 53317)});
  ASSERT_EQ(svc->devices().size(), 1u);
  EXPECT_EQ(svc->devices()[0].device_type, protocol::DeviceType::Phone);
  svc->prune_once();
  EXPECT_EQ(svc->devices().size(), 1u);
  std::this_thread::sleep_for(1500ms);
  info.fingerprint = "fp-new";
  svc->on_discovered({info, tcp::endpoint(asio::ip::make_address("10.0.0.6"), 53317)});
  while (rx->try_next()) {
  }
  svc->prune_once();
  auto left = svc->devices();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].fingerprint, "fp-new");
  auto e = rx->try_next();
  ASSERT_TRUE(e);
  EXPECT_EQ(std::get<DevicesEvent>(*e).devices.size(), 1u);
  svc->prune_once();
  EXPECT_FALSE(rx->try_next());
}
