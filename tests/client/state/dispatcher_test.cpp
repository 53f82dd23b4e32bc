/*
 * Drives the command dispatcher from registration to reply: a table of commands is added, a
 * request is matched by exact name, its JSON arguments are decoded into the handler's parameter
 * types, and the handler runs at once, as a task or on the blocking pool. The result, a decoding
 * error or an exception then reaches the reply sink as one text, "ok" with JSON or "error" with a
 * message. Gate holds handlers in place so that the tests can prove ordering and parallel runs
 * without guessing at timing. A name that is not registered makes dispatch return false and sends
 * no reply.
 */
#include "src/ipc/dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "reply_log.hpp"

namespace zv::dispatcher {
namespace {

using namespace std::chrono_literals;
using Replies = dispatch_test::ReplyLog;

// A gate that holds handlers until the test opens it (10 s at most, so a fault cannot hang the suite).
struct Gate {
  // Guards open and arrived; cv signals changes of either.
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;
  // Announces the arrival, then waits with the mutex released, so that further handlers can
  // arrive. It notifies all waiters because the test and the held handlers share one condition
  // variable. After the time limit it returns even if the gate is still closed.
  void arrive_and_wait() {
    std::unique_lock lock(mutex);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return open; });
  }
  bool wait_arrivals(int n) {
    std::unique_lock lock(mutex);
    // False means that fewer than n handlers arrived in time; the count does not go down when
    // handlers leave.
    return cv.wait_for(lock, 10s, [&] { return arrived >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

struct Counter {
  // Not synchronised: the test sends one call at a time and waits for its reply before the next.
  int value = 0;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // One worker for tasks and four threads for pool jobs. The tests of blocked handlers depend on
  // both numbers. Declared before the dispatcher, which is built from it and from state and so
  // must be destroyed first.
  Runtime runtime{1, 4};
  ManagedState state;
  Dispatcher dispatcher{runtime, state};

  // Dispatches and waits for the one reply.
  std::string call(const std::string& name, const std::string& args) {
    Replies replies;
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a string.
    EXPECT_TRUE(dispatcher.dispatch({name, json::parse(args), replies.sink()})) << name;
    return replies.first();
  }
};

// Handlers that mostly echo what they were given, so that a reply shows the decoded value. The key
// lists pair with the handler's parameters by position, and the parameter types decide what is
// accepted: an optional admits null or a missing key, a plain type does not.
Table decoding_table() {
  return {
      command("t_text", Runs::AtOnce, {"mode"}, [](std::string mode) -> Result<std::string> { return mode; }),
      command("t_task_text", Runs::Task, {"mode"}, [](std::string mode) -> Result<std::string> { return mode; }),
      command("t_opt", Runs::AtOnce, {"viaProxy"},
              [](std::optional<bool> via) -> Result<json> { return via ? json(*via) : json(nullptr); }),
      command("t_port", Runs::TaskPool, {"host", "port"},
              [](std::string host, std::uint16_t port) -> Result<json> { return json{{"host", host}, {"port", port}}; }),
      command("t_provider", Runs::TaskPool, {"url", "headers", "maxAge", "force", "format", "behavior", "sizeLimit"},
              [](std::string url, std::map<std::string, std::string> headers, std::uint64_t max_age, bool force,
                 std::optional<std::string> format, std::optional<std::string> behavior,
                 std::optional<std::uint64_t> size_limit) -> Result<json> {
                // A nullopt is turned into null by hand, so a missing key and an explicit null
                // look the same in the reply.
                return json{{"url", url},
                            {"headers", headers},
                            {"maxAge", max_age},
                            {"force", force},
                            {"format", format ? json(*format) : json(nullptr)},
                            {"behavior", behavior ? json(*behavior) : json(nullptr)},
                            {"sizeLimit", size_limit ? json(*size_limit) : json(nullptr)}};
              }),
      command("t_png", Runs::TaskPool, {"png"},
              [](std::vector<std::uint8_t> png) -> Result<std::size_t> { return png.size(); }),
      command("t_session", Runs::Task, {"session", "id"},
              [](std::uint64_t session, std::optional<std::string> id) -> Result<json> {
                // This json type sorts its keys, which is why the expected text has id before
                // session.
                return json{{"session", session}, {"id", id ? json(*id) : json(nullptr)}};
              }),
      command("t_any", Runs::TaskPool, {"key", "value"},
              [](std::string key, json value) -> Result<json> { return json{{key, value}}; }),
  };
}

TEST_F(DispatcherTest, DecodesArgumentsStrictlyWithTheShellsTexts) {
  ASSERT_TRUE(dispatcher.add(decoding_table()).ok());
  struct Case {
    const char* name;
    const char* args;
    // The whole reply, including the leading "ok" or "error".
    std::string want;
  };
  // Ranges come from the C++ types: 70000 is over 65535 for u16, 300 over 255 for u8, and
  // 18446744073709551615 is the largest u64 and still passes. A floating point number is refused
  // even when it is whole, as 80.0 is. Arguments are decoded in declared order, so {"port":"x"}
  // reports the missing host and not the bad port. Extra keys are ignored, and an argument object
  // that is really an array counts as having no keys.
  const std::vector<Case> cases = {
      // missing, null, wrong type, extra key, key spelled in another case
      {"t_text", R"({})", "error invalid args `mode` for command `t_text`: command t_text missing required key mode"},
      {"t_text", R"({"mode":null})", "error invalid args `mode` for command `t_text`: invalid type: null, expected a string"},
      {"t_text", R"({"mode":5})", "error invalid args `mode` for command `t_text`: invalid type: integer `5`, expected a string"},
      {"t_text", R"({"mode":["system"]})", "error invalid args `mode` for command `t_text`: invalid type: sequence, expected a string"},
      {"t_text", R"({"mode":"system","extra":{"x":1}})", "ok \"system\""},
      {"t_text", R"({"Mode":"system"})", "error invalid args `mode` for command `t_text`: command t_text missing required key mode"},
      {"t_text", R"(["system"])", "error invalid args `mode` for command `t_text`: command t_text missing required key mode"},
      {"t_task_text", R"({"mode":true})", "error invalid args `mode` for command `t_task_text`: invalid type: boolean `true`, expected a string"},
      // optional: missing and null are both nothing; a snake-case key is not the argument
      {"t_opt", R"({})", "ok null"},
      {"t_opt", R"({"viaProxy":null})", "ok null"},
      {"t_opt", R"({"viaProxy":false})", "ok false"},
      {"t_opt", R"({"via_proxy":true})", "ok null"},
      {"t_opt", R"({"viaProxy":"yes"})", "error invalid args `viaProxy` for command `t_opt`: invalid type: string \"yes\", expected a boolean"},
      // numbers: range and kind; the first bad argument in order is the one reported
      {"t_port", R"({"host":"a.example","port":443})", "ok {\"host\":\"a.example\",\"port\":443}"},
      {"t_port", R"({"host":"a","port":70000})", "error invalid args `port` for command `t_port`: invalid value: integer `70000`, expected u16"},
      {"t_port", R"({"host":"a","port":-1})", "error invalid args `port` for command `t_port`: invalid value: integer `-1`, expected u16"},
      {"t_port", R"({"host":"a","port":1.5})", "error invalid args `port` for command `t_port`: invalid type: floating point `1.5`, expected u16"},
      {"t_port", R"({"host":"a","port":80.0})", "error invalid args `port` for command `t_port`: invalid type: floating point `80.0`, expected u16"},
      {"t_port", R"({"port":"x"})", "error invalid args `host` for command `t_port`: command t_port missing required key host"},
      {"t_session", R"({"session":18446744073709551615})", "ok {\"id\":null,\"session\":18446744073709551615}"},
      // the four required keys of a provider download; the three nullable ones may be null or missing
      {"t_provider", R"({"url":"u","headers":{},"maxAge":60,"force":false,"format":null,"behavior":null,"sizeLimit":null})",
       R"(ok {"behavior":null,"force":false,"format":null,"headers":{},"maxAge":60,"sizeLimit":null,"url":"u"})"},
      {"t_provider", R"({"url":"u","headers":{"A":"b"},"maxAge":60,"force":true})",
       R"(ok {"behavior":null,"force":true,"format":null,"headers":{"A":"b"},"maxAge":60,"sizeLimit":null,"url":"u"})"},
      {"t_provider", R"({"url":"u","headers":{},"force":false})",
       "error invalid args `maxAge` for command `t_provider`: command t_provider missing required key maxAge"},
      {"t_provider", R"({"url":"u","headers":null,"maxAge":1,"force":false})",
       "error invalid args `headers` for command `t_provider`: invalid type: null, expected a map"},
      {"t_provider", R"({"url":"u","headers":{"A":1},"maxAge":1,"force":false})",
       "error invalid args `headers` for command `t_provider`: invalid type: integer `1`, expected a string"},
      {"t_provider", R"({"url":"u","headers":{},"maxAge":1,"force":false,"sizeLimit":-5})",
       "error invalid args `sizeLimit` for command `t_provider`: invalid value: integer `-5`, expected u64"},
      {"t_png", R"({"png":[137,80,78,71]})", "ok 4"},
      {"t_png", R"({"png":[137,300]})", "error invalid args `png` for command `t_png`: invalid value: integer `300`, expected u8"},
      {"t_png", R"({"png":"iVBOR"})", "error invalid args `png` for command `t_png`: invalid type: string \"iVBOR\", expected a sequence"},
      // "any JSON value" takes null, but a missing key is still missing
      {"t_any", R"({"key":"k","value":null})", "ok {\"k\":null}"},
      {"t_any", R"({"key":"k"})", "error invalid args `value` for command `t_any`: command t_any missing required key value"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args), c.want) << c.name << " " << c.args;
}

TEST_F(DispatcherTest, MatchesOnlyTheExactName) {
  ASSERT_TRUE(dispatcher.add(decoding_table()).ok());
  Replies replies;
  // Other case, spaces, a shorter and a longer name, the empty name and a trailing line break: the
  // match neither trims nor folds case.
  for (const char* name : {"T_TEXT", "t_Text", "t_text ", " t_text", "t_tex", "t_textt", "", "t_text\n"})
    EXPECT_FALSE(dispatcher.dispatch({name, json::object({{"mode", "x"}}), replies.sink()})) << '"' << name << '"';
  EXPECT_TRUE(dispatcher.dispatch({"t_text", json::object({{"mode", "x"}}), replies.sink()}));
  // The count can be read without waiting because t_text runs at once.
  EXPECT_EQ(replies.count(), 1u);  // the unknown names were dropped without a reply
  EXPECT_EQ(unknown_command_text("T_TEXT"), "command T_TEXT not found");
}

TEST_F(DispatcherTest, RunsEachCommandInItsExecutionClass) {
  const auto caller = std::this_thread::get_id();
  // What a handler saw of its own surroundings: its thread, and whether that thread belongs to the
  // io context or to the blocking pool.
  struct Seen {
    std::thread::id thread;
    bool on_io = false;
    bool on_pool = false;
  };
  // Shared between the handlers, which run on different threads, and the test. The shared pointers
  // keep the map and its mutex alive as long as a handler holds its copy.
  auto seen = std::make_shared<std::map<std::string, Seen>>();
  auto mutex = std::make_shared<std::mutex>();
  // Asking the executors is more exact than comparing thread ids: it tells a pool thread from an
  // io thread, not just from the caller.
  auto record = [seen, mutex](std::string name, const Invocation& inv) {
    std::lock_guard lock(*mutex);
    (*seen)[name] = {std::this_thread::get_id(), inv.runtime->io().get_executor().running_in_this_thread(),
                     inv.runtime->blocking_pool().get_executor().running_in_this_thread()};
  };
  Table table;
  for (auto [name, runs] : {std::pair{"at_once", Runs::AtOnce}, {"task", Runs::Task}, {"pool", Runs::TaskPool}})
    table.push_back(command(name, runs, {}, [record, n = std::string(name)](Invocation inv) -> Status {
      // The handler takes the Invocation itself as its parameter; the key list is empty, so it
      // does not count as a data argument.
      record(n, inv);
      return {};
    }));
  ASSERT_TRUE(dispatcher.add(std::move(table)).ok());

  Replies replies;
  ASSERT_TRUE(dispatcher.dispatch({"at_once", json::object(), replies.sink()}));
  EXPECT_EQ(replies.count(), 1u) << "an at-once command answers before dispatch returns";
  ASSERT_TRUE(dispatcher.dispatch({"task", json::object(), replies.sink()}));
  ASSERT_TRUE(dispatcher.dispatch({"pool", json::object(), replies.sink()}));
  // Waits for all three replies first, because the task and pool handlers may not have written
  // their entries before that.
  auto got = replies.wait(3);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& a : got) EXPECT_EQ(a, "ok null");

  std::lock_guard lock(*mutex);
  EXPECT_EQ((*seen)["at_once"].thread, caller);
  EXPECT_NE((*seen)["task"].thread, caller);
  // A different thread alone would not do: a task has to be on the io context, and a pool job has
  // to be off it.
  EXPECT_TRUE((*seen)["task"].on_io);
  EXPECT_NE((*seen)["pool"].thread, caller);
  EXPECT_TRUE((*seen)["pool"].on_pool);
  EXPECT_FALSE((*seen)["pool"].on_io);
}

TEST_F(DispatcherTest, TasksReplyLaterEvenWhenTheyFailAtOnce) {
  // Hold the run time's only worker, then send a task whose arguments do not decode: the decoding
  // error is the task's reply, so it cannot arrive before the worker is free again.
  Gate gate;
  Table table = decoding_table();
  // Holds the gate by reference although the dispatcher in the fixture outlives it, so the handler
  // must be finished before the test body ends.
  table.push_back(command("hold", Runs::Task, {}, [&gate]() -> Status {
    gate.arrive_and_wait();
    return {};
  }));
  ASSERT_TRUE(dispatcher.add(std::move(table)).ok());
  Replies held, failing;
  ASSERT_TRUE(dispatcher.dispatch({"hold", json::object(), held.sink()}));
  // Makes sure that the worker is taken before the second task is sent; otherwise that task could
  // be answered first.
  ASSERT_TRUE(gate.wait_arrivals(1));
  ASSERT_TRUE(dispatcher.dispatch({"t_task_text", json::object(), failing.sink()}));
  // The arguments are already known to be wrong, yet no reply may come from inside dispatch for a
  // task.
  EXPECT_EQ(failing.count(), 0u);
  gate.release();
  auto got = failing.wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            "error invalid args `mode` for command `t_task_text`: command t_task_text missing required key mode");
  // Also makes sure that the held handler has left the gate before the gate is destroyed.
  EXPECT_EQ(held.wait(1).size(), 1u);
}

TEST_F(DispatcherTest, BlockedPoolJobsNeitherStallTasksNorEachOther) {
  // Four pool jobs wait until all four have arrived, which only happens when they run side by side;
  // meanwhile a task on the run time's single worker still answers.
  Gate gate;
  Table table;
  table.push_back(command("blocking", Runs::TaskPool, {}, [&gate]() -> Result<bool> {
    gate.arrive_and_wait();
    return true;
  }));
  table.push_back(command("quick", Runs::Task, {}, []() -> Result<int> { return 7; }));
  ASSERT_TRUE(dispatcher.add(std::move(table)).ok());
  Replies blocked, quick;
  // As many jobs as the pool has threads. With one thread fewer the fourth could not arrive, since
  // the first three do not leave before the release.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(dispatcher.dispatch({"blocking", json::object(), blocked.sink()}));
  ASSERT_TRUE(gate.wait_arrivals(4)) << "pool jobs did not run at the same time";
  ASSERT_TRUE(dispatcher.dispatch({"quick", json::object(), quick.sink()}));
  auto q = quick.wait(1);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0], "ok 7");
  // Read after quick has answered, which shows that the task did not have to wait for a pool job.
  EXPECT_EQ(blocked.count(), 0u);
  gate.release();
  auto b = blocked.wait(4);
  ASSERT_EQ(b.size(), 4u);
  for (const auto& a : b) EXPECT_EQ(a, "ok true");
}

// Takes the text by value, so the coroutine frame owns it across the suspension; a reference could
// outlive the decoded argument.
boost::asio::awaitable<Result<std::string>> wait_then_answer(std::string text) {
  // The timer runs on the coroutine's own executor. The wait forces a real suspension, so the
  // reply is sent after the handler call itself has returned.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return text + "!";
}

// Throws after it has been resumed, so the exception comes out of the awaitable and not out of the
// call that created it.
boost::asio::awaitable<Status> wait_then_throw() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1ms);
  co_await timer.async_wait(boost::asio::use_awaitable);
  throw std::runtime_error("lost the socket");
}

TEST_F(DispatcherTest, HandlerFailuresBecomeErrorTexts) {
  Table table;
  // A returned failure is an ordinary answer: its text is sent as it is, without the "ended
  // abnormally" wording used for exceptions.
  table.push_back(command("fails", Runs::Task, {}, []() -> Status { return fail("native.connectionBusy"); }));
  table.push_back(command("throws_now", Runs::AtOnce, {}, []() -> Status { throw std::runtime_error("boom"); }));
  table.push_back(command("throws_task", Runs::Task, {}, []() -> Status { throw std::out_of_range("index 9"); }));
  table.push_back(command("throws_pool", Runs::TaskPool, {}, []() -> Result<int> { throw std::bad_alloc(); }));
  // Not a std::exception, so there is no what() to quote and the reply falls back to a fixed text.
  // An exception that escaped on a pool thread would otherwise end the process.
  table.push_back(command("throws_odd", Runs::TaskPool, {}, []() -> Status { throw 42; }));
  // A coroutine function is registered like any other handler; its argument key is matched to the
  // parameter in the same way.
  table.push_back(command("co_ok", Runs::Task, {"text"}, wait_then_answer));
  table.push_back(command("co_throws", Runs::Task, {}, wait_then_throw));
  // The handler succeeds, but its bytes are not UTF-8 and cannot be written as JSON, so the
  // failure arises while the reply is being built.
  table.push_back(command("bad_utf8", Runs::Task, {}, []() -> Result<std::string> { return std::string("\xff\xfe"); }));
  ASSERT_TRUE(dispatcher.add(std::move(table)).ok());

  EXPECT_EQ(call("fails", "{}"), "error native.connectionBusy");
  EXPECT_EQ(call("throws_now", "{}"), "error command throws_now ended abnormally: boom");
  EXPECT_EQ(call("throws_task", "{}"), "error command throws_task ended abnormally: index 9");
  EXPECT_EQ(call("throws_pool", "{}"), "error command throws_pool ended abnormally: std::bad_alloc");
  EXPECT_EQ(call("throws_odd", "{}"), "error command throws_odd ended abnormally: unknown failure");
  EXPECT_EQ(call("co_ok", R"({"text":"done"})"), "ok \"done!\"");
  EXPECT_EQ(call("co_throws", "{}"), "error command co_throws ended abnormally: lost the socket");
  // Only the prefix is checked, since the rest of the text is not fixed by this test.
  EXPECT_EQ(call("bad_utf8", "{}").rfind("error ", 0), 0u);
  // The run time survived all of it.
  EXPECT_EQ(call("co_ok", R"({"text":"again"})"), "ok \"again!\"");
}

TEST_F(DispatcherTest, InjectsManagedStateByType) {
  Table table;
  // The State parameter is filled from the managed objects by its type and takes no key, so "by"
  // pairs with the second parameter.
  table.push_back(command("bump", Runs::TaskPool, {"by"}, [](State<Counter> counter, std::uint32_t by) -> Result<int> {
    counter->value += static_cast<int>(by);
    return counter->value;
  }));
  ASSERT_TRUE(dispatcher.add(std::move(table)).ok());
  // A missing state object is found when the command is called, not when the table is added, so
  // state may be registered after the commands. The message names the full C++ type.
  EXPECT_EQ(call("bump", R"({"by":2})"),
            "error state not managed for command `bump`: zv::dispatcher::(anonymous namespace)::Counter must be "
            "registered before the command can run");
  auto counter = std::make_shared<Counter>();
  ASSERT_TRUE(state.manage<Counter>(counter));
  // The second object is refused and the first stays in place; the running total below would
  // otherwise not show up in counter.
  EXPECT_FALSE(state.manage<Counter>(std::make_shared<Counter>())) << "a type is managed once";
  EXPECT_EQ(call("bump", R"({"by":2})"), "ok 2");
  // Continues from the value the last call left, 2 + 3 = 5, so both calls worked on the same
  // object.
  EXPECT_EQ(call("bump", R"({"by":3})"), "ok 5");
  EXPECT_EQ(counter->value, 5);
  // A data argument that does not decode is reported and the handler never runs.
  EXPECT_EQ(call("bump", R"({"by":"x"})"),
            "error invalid args `by` for command `bump`: invalid type: string \"x\", expected u32");
  EXPECT_EQ(counter->value, 5);
}

TEST_F(DispatcherTest, RefusesInconsistentTables) {
  ASSERT_TRUE(dispatcher.add({command("one", Runs::AtOnce, {}, []() -> Status { return {}; })}).ok());
  // The first entry is valid and the second clashes with the command added above. Since "two" must
  // not remain, the table has to be checked as a whole before anything is stored.
  auto dup = dispatcher.add({command("two", Runs::Task, {}, []() -> Status { return {}; }),
                             command("one", Runs::Task, {}, []() -> Status { return {}; })});
  EXPECT_EQ(dup.error(), "command one is registered twice");
  EXPECT_FALSE(dispatcher.has("two")) << "a refused table adds nothing";
  // One key for two data parameters: the pairing by position would leave the bool without a name,
  // so this is refused at registration instead of at the first call.
  auto keys = dispatcher.add({command("three", Runs::Task, {"a"}, [](std::string, bool) -> Status { return {}; })});
  EXPECT_EQ(keys.error(), "command three lists 1 argument keys for 2 data parameters");
  // An at-once command has to answer before dispatch returns, which a handler that suspends cannot
  // promise.
  auto co = dispatcher.add({command("four", Runs::AtOnce, {}, wait_then_throw)});
  EXPECT_EQ(co.error(), "command four has a coroutine handler but runs at once");
  // Just "one" is left: none of the three refused tables added a command.
  EXPECT_EQ(dispatcher.size(), 1u);
}

}  // namespace
}  // namespace zv::dispatcher
