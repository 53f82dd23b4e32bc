/*
 * Builds proxy engines inside the test process and drives them with the curl program. The standard
 * registries gain one outbound type whose factory holds a shared Recorder, so a dial or packet
 * listen leaves its tag there before a direct outbound does the networking. Configuration text is
 * decoded against those registries, then turned into an engine, and only RunningEngine also starts
 * it. Failures there and in curl are reported to the current test, not thrown, so callers check
 * `engine` before use.
 */
#include "engine_fixture.hpp"

#include <gtest/gtest.h>

#include "engine/inbound/mixed.hpp"

namespace zv::test {

using namespace zv::engine;

namespace {

struct RecordingOptions : OptionsRecord {
  uint16_t port = 0;
};

class RecordingOutbound final : public Outbound {
 public:
  RecordingOutbound(ServiceContext& ctx, std::string tag, uint16_t port, std::shared_ptr<Recorder> r)
      : Outbound("recording", tag, kNetworkBoth), direct_(ctx, tag, DialerOptions{}), port_(port), rec_(std::move(r)) {}
  Status start(Stage s, CloseList& c) override { return direct_.start(s, c); }
  task<Result<StreamPtr>> dial(Metadata& m) override {
    rec_->add(tag());
    // The redirect goes into a copy, so the caller's metadata keeps the destination the client
    // asked for.
    Metadata copy = m;
    copy.destination = Destination::from(asio::ip::make_address("127.0.0.1"), port_);
    co_return co_await direct_.dial(copy);
  }
  task<Result<PacketConnPtr>> listen_packet(Metadata& m) override {
    rec_->add(tag());
    co_return co_await direct_.listen_packet(m);
  }

 private:
  DirectOutbound direct_;
  uint16_t port_;
  std::shared_ptr<Recorder> rec_;
};

}  // namespace

std::shared_ptr<Registries> test_registries(std::shared_ptr<Recorder> recorder) {
  auto r = std::make_shared<Registries>(standard_registries());
  r->outbounds.add(
      "recording",
      [](Object& o) {
        auto rec = std::make_shared<RecordingOptions>();
        rec->port = static_cast<uint16_t>(o.integer("port", 0, 65535));
        return rec;
      },
      [recorder](ServiceContext& ctx, const std::string& tag, const OptionsRecord& rec) -> Result<std::shared_ptr<Outbound>> {
        // The cast is unchecked: it relies on getting the record made by the decoding lambda
        // above.
        return std::shared_ptr<Outbound>(std::make_shared<RecordingOutbound>(
            ctx, tag, static_cast<const RecordingOptions&>(rec).port, recorder));
      });
  return r;
}

Result<std::unique_ptr<Engine>> build_engine(const std::string& config, std::shared_ptr<Registries> registries,
                                             EngineTuning tuning) {
  if (!registries) registries = test_registries(std::make_shared<Recorder>());
  Options options;
  try {
    options = decode_options(config, *registries);
  } catch (const DecodeError& e) {
    return fail(std::string("decode config: ") + e.what());
  }
  CreateContext cc;
  cc.registries = registries;
  cc.tuning = tuning;
  return Engine::create(std::move(cc), std::move(options));
}

RunningEngine::RunningEngine(const std::string& config, EngineTuning tuning)
    : RunningEngine(config, tuning, [](Registries&) {}) {}

RunningEngine::RunningEngine(const std::string& config, EngineTuning tuning,
                             const std::function<void(Registries&)>& extend) {
  auto registries = test_registries(recorder);
  // Must come before build_engine, which looks up the types named in the configuration while
  // decoding.
  extend(*registries);
  auto e = build_engine(config, registries, tuning);
  if (!e) {
    ADD_FAILURE() << e.error();
    return;
  }
  engine = std::move(*e);
  if (auto s = engine->start(); !s) {
    ADD_FAILURE() << s.error();
    // An engine that failed to start is dropped, so tests see it as empty and the destructor does
    // not close it.
    engine.reset();
  }
}

RunningEngine::~RunningEngine() {
  if (engine) (void)engine->close();
}

uint16_t RunningEngine::port(size_t inbound) const {
  // The index must name a mixed inbound. The port comes from the bound socket, since
  // configurations may ask for port 0.
  auto* m = dynamic_cast<MixedInbound*>(engine->inbounds().at(inbound).get());
  return m->local_endpoint().port();
}

CommandOutput curl(std::vector<std::string> args) {
  // curl's own limit of 10 s ends before the 20 s given to run_command, so a stalled transfer ends
  // with curl's error text.
  args.insert(args.begin(), {"curl", "-sS", "--max-time", "10"});
  // No proxy settings of the environment may change where curl goes.
  SpawnOptions o;
  o.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
  auto r = run_command(args, std::chrono::seconds(20), 4 << 20, o);
  if (!r) {
    ADD_FAILURE() << r.error();
    return {};
  }
  return std::move(*r);
}

}  // namespace zv::test
