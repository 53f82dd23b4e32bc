// The IPC command dispatcher: the single entry through which the web page reaches native code.
//
// A command is a name and one JSON object of lower-camel-case arguments; it is answered exactly once with
// a JSON value or an error text. Every subsystem contributes its commands as a `Table` of entries made
// with `command()`: the handler is a plain function whose parameters say what it needs. `State<T>`
// parameters are injected from the managed state, an `Invocation` parameter gives the handler the run
// time, and every other parameter is a data argument, decoded strictly from the object under the key
// listed for it (in parameter order). The entry then runs in its execution class: at once on the calling
// (main) thread, as a task on the async run time, or as a task whose handler runs on the blocking pool.
//
// The dispatcher checks no permission (the shell asks `capabilities` first) and takes no lock. Replies
// are made on whatever thread finished the command; the shell posts them to its main loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/core/demangle.hpp>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace zv::dispatcher {

enum class Runs {
  AtOnce,    // decoded and run on the calling thread; the reply is sent before dispatch returns
  Task,      // a task of the async run time: a coroutine handler, or a plain one that never blocks
  TaskPool,  // a task that hands the handler (or, for a coroutine, the part that blocks) to a pool as one job
};

// Where the pooled job of a command waits. Remote waits (node tests, lookups that wait on outside
// hosts for seconds) have a pool of their own, so that file, lock and child-process work on the
// blocking pool never queues behind them and they never queue behind it.
enum class Pool {
  Blocking,
  Remote,
};

// The answer to one command: the compact JSON text of the result, or the error text.
using Answer = Result<std::string>;
using Reply = std::function<void(Answer)>;

struct Request {
  std::string name;
  json args;  // the argument object; any other JSON value counts as an object without keys
  Reply reply;
};

// The async run time: one io_context run by a few worker threads, the blocking pool beside it, and the
// pool of remote waits, sized so that every latency slot of a node test can wait at once with room
// left for the other remote commands.
class Runtime {
 public:
  static constexpr unsigned kRemoteThreads = 64 + 16;
  explicit Runtime(unsigned worker_threads = 2, unsigned blocking_threads = 16,
                   unsigned remote_threads = kRemoteThreads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] boost::asio::io_context& io() { return io_; }
  [[nodiscard]] boost::asio::thread_pool& blocking_pool() { return pool_; }
  [[nodiscard]] boost::asio::thread_pool& remote_pool() { return remote_; }
  [[nodiscard]] boost::asio::thread_pool& pool(Pool which) { return which == Pool::Remote ? remote_ : pool_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  boost::asio::thread_pool pool_;
  boost::asio::thread_pool remote_;
  std::vector<std::thread> workers_;
};

// Objects with the client's lifetime that handlers receive by type (`State<T>` parameters).
class ManagedState {
 public:
  // Registers `value` under T, named explicitly (manage<AppDirs>(dirs)) so that an implementation is
  // found under the interface handlers ask for; false (and no change) when T is already managed.
  template <class T>
  bool manage(std::type_identity_t<std::shared_ptr<T>> value) {
    std::unique_lock lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  [[nodiscard]] T* find() const {
    std::shared_lock lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// A handler parameter injected from the managed state.
template <class T>
class State {
 public:
  explicit State(T& value) : value_(&value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  [[nodiscard]] T& get() const { return *value_; }

 private:
  T* value_;
};

// What a handler may ask of the dispatcher while it runs.
struct Invocation {
  std::string command;
  Runtime* runtime = nullptr;
  ManagedState* state = nullptr;
};

// ---- argument decoding ------------------------------------------------------------------------------
// The decoding errors name the command and the argument:
//   invalid args `mode` for command `connect`: command connect missing required key mode
//   invalid args `port` for command `probe_node`: invalid value: integer `70000`, expected u16
// A type of another module joins by specialising ArgCodec with `expected` and `decode`.

// How a JSON value is described in "invalid type" errors: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe_unexpected(const json& value);
[[nodiscard]] inline Error invalid_type(const json& value, std::string_view expected) {
  return fail("invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected));
}

template <class T, class Enable = void>
struct ArgCodec;  // undefined: a parameter type without a codec does not compile

template <>
struct ArgCodec<std::string> {
  static Result<std::string> decode(const json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
  }
};

template <>
struct ArgCodec<bool> {
  static Result<bool> decode(const json& v) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    return v.get<bool>();
  }
};

template <class T>
struct ArgCodec<T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view name() {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
  static Result<T> decode(const json& v) {
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > std::numeric_limits<T>::max())
        return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(name()));
      return static_cast<T>(n);
    }
    if (v.is_number_integer())  // only negative numbers arrive here
      return fail("invalid value: integer `" + std::to_string(v.get<std::int64_t>()) + "`, expected " +
                  std::string(name()));
    return invalid_type(v, name());
  }
};

template <class T>
struct ArgCodec<std::vector<T>> {
  static Result<std::vector<T>> decode(const json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto one = ArgCodec<T>::decode(item);
      if (!one) return std::move(one).take_error();
      out.push_back(std::move(*one));
    }
    return out;
  }
};

template <class T>
struct ArgCodec<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> decode(const json& v) {
    if (!v.is_object()) return invalid_type(v, "a map");
    std::map<std::string, T> out;
    for (const auto& [key, item] : v.items()) {
      auto one = ArgCodec<T>::decode(item);
      if (!one) return std::move(one).take_error();
      out.emplace(key, std::move(*one));
    }
    return out;
  }
};

// Any JSON value, null included (a missing key is still missing).
template <>
struct ArgCodec<json> {
  static Result<json> decode(const json& v) { return v; }
};

// A missing key and null both decode to nothing.
template <class T>
struct ArgCodec<std::optional<T>> {
  static Result<std::optional<T>> decode(const json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto one = ArgCodec<T>::decode(v);
    if (!one) return std::move(one).take_error();
    return std::optional<T>(std::move(*one));
  }
};

// ---- results -------------------------------------------------------------------------------------------

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
ordered_json to_reply_json(const T& value) {
  if constexpr (std::is_same_v<T, json> || std::is_same_v<T, ordered_json>) {
    return ordered_json(value);
  } else if constexpr (is_optional<T>::value) {
    return value ? to_reply_json(*value) : ordered_json(nullptr);
  } else if constexpr (std::is_constructible_v<ordered_json, const T&>) {
    return ordered_json(value);
  } else {
    return ordered_json(json(value));
  }
}

// Turns a handler's outcome into the reply: Status answers null, Result<T> answers T as JSON.
template <class R>
Answer to_answer(R&& outcome) {
  if (!outcome.ok()) return std::move(outcome).take_error();
  if constexpr (std::is_same_v<std::decay_t<R>, Status>) {
    return std::string("null");
  } else {
    try {
      return to_compact(to_reply_json(outcome.value()));
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }
}

[[nodiscard]] std::string abnormal_end_text(std::string_view command, std::exception_ptr error);
[[nodiscard]] std::string missing_key_text(std::string_view command, std::string_view key);
[[nodiscard]] std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view why);
[[nodiscard]] std::string missing_state_text(std::string_view command, std::string_view type);

template <class T>
struct is_state : std::false_type {};
template <class T>
struct is_state<State<T>> : std::true_type {};

template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<boost::asio::awaitable<T, E>> : std::true_type {
  using value_type = T;
};

template <class P>
constexpr bool is_data_param = !is_state<P>::value && !std::is_same_v<P, Invocation>;

template <class F>
struct signature : signature<decltype(&F::operator())> {};
template <class R, class... A>
struct signature<R (*)(A...)> {
  using result = R;
  using params = std::tuple<std::decay_t<A>...>;
};
template <class R, class... A>
struct signature<R(A...)> : signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...) const> : signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct signature<R (C::*)(A...)> : signature<R (*)(A...)> {};

struct Call {
  Invocation invocation;
  json args;
  Reply reply;
};

template <class F, class... P>
class Binder {
 public:
  static constexpr std::size_t kParams = sizeof...(P);
  static constexpr std::size_t kDataParams = (std::size_t{0} + ... + (is_data_param<P> ? 1 : 0));

  Binder(F handler, std::vector<std::string> keys, Runs runs, Pool pool)
      : handler_(std::move(handler)), keys_(std::move(keys)), runs_(runs), pool_(pool) {}

  void operator()(Call call) const {
    Decoded decoded;
    std::optional<std::string> error;
    try {
      error = decode_all(call, decoded, std::index_sequence_for<P...>{});
    } catch (...) {
      error = abnormal_end_text(call.invocation.command, std::current_exception());
    }
    if (error) {
      call.reply(fail(std::move(*error)));
      return;
    }
    using R = std::invoke_result_t<const F&, P...>;
    if constexpr (is_awaitable<R>::value) {
      static_assert(std::is_same_v<R, boost::asio::awaitable<typename is_awaitable<R>::value_type>>,
                    "coroutine handlers run on the io_context's default executor");
      auto& io = call.invocation.runtime->io();
      auto reply = call.reply;
      boost::asio::co_spawn(io, run_coroutine(handler_, std::move(decoded), call.reply),
                            [reply = std::move(reply), name = call.invocation.command](std::exception_ptr e) {
                              if (e) reply(fail(abnormal_end_text(name, e)));
                            });
    } else if (runs_ == Runs::TaskPool) {
      boost::asio::post(call.invocation.runtime->pool(pool_),
                        [handler = handler_, decoded = std::move(decoded), call = std::move(call)]() mutable {
                          run_plain(handler, std::move(decoded), call);
                        });
    } else {
      run_plain(handler_, std::move(decoded), call);
    }
  }

 private:
  using Decoded = std::tuple<std::optional<P>...>;

  static constexpr std::array<std::size_t, kParams + 1> key_slots() {
    std::array<std::size_t, kParams + 1> slots{};
    constexpr bool data[] = {is_data_param<P>..., false};
    std::size_t next = 0;
    for (std::size_t i = 0; i < kParams; ++i) slots[i] = data[i] ? next++ : 0;
    return slots;
  }

  template <std::size_t... I>
  std::optional<std::string> decode_all(const Call& call, Decoded& out, std::index_sequence<I...>) const {
    std::optional<std::string> error;
    static_cast<void>(((error = fill<I>(call, std::get<I>(out)), !error) && ...));
    return error;
  }

  template <std::size_t I, class T>
  std::optional<std::string> fill(const Call& call, std::optional<T>& slot) const {
    const auto& name = call.invocation.command;
    if constexpr (std::is_same_v<T, Invocation>) {
      slot = call.invocation;
    } else if constexpr (is_state<T>::value) {
      using V = std::remove_reference_t<decltype(*std::declval<T>())>;
      V* value = call.invocation.state ? call.invocation.state->template find<V>() : nullptr;
      if (!value) return missing_state_text(name, boost::core::demangle(typeid(V).name()));
      slot.emplace(*value);
    } else {
      const std::string& key = keys_[key_slots()[I]];
      const json* value = nullptr;
      if (call.args.is_object()) {
        auto it = call.args.find(key);
        if (it != call.args.end()) value = &*it;
      }
      if (!value) {
        if constexpr (is_optional<T>::value) {
          slot.emplace();
          return std::nullopt;
        } else {
          return missing_key_text(name, key);
        }
      }
      auto decoded = ArgCodec<T>::decode(*value);
      if (!decoded) return invalid_args_text(name, key, decoded.error());
      slot.emplace(std::move(*decoded));
    }
    return std::nullopt;
  }

  static void run_plain(const F& handler, Decoded decoded, const Call& call) {
    Answer answer = fail("");
    try {
      answer = to_answer(std::apply([&](auto&&... a) { return handler(std::move(*a)...); }, std::move(decoded)));
    } catch (...) {
      answer = fail(abnormal_end_text(call.invocation.command, std::current_exception()));
    }
    call.reply(std::move(answer));
  }

  // Parameters by value: they live in the coroutine frame for the whole run.
  static boost::asio::awaitable<void> run_coroutine(F handler, Decoded decoded, Reply reply) {
    auto outcome = co_await std::apply([&](auto&&... a) { return handler(std::move(*a)...); }, std::move(decoded));
    reply(to_answer(std::move(outcome)));
  }

  F handler_;
  std::vector<std::string> keys_;
  Runs runs_;
  Pool pool_;
};

template <class F, class Tuple>
struct binder_for;
template <class F, class... P>
struct binder_for<F, std::tuple<P...>> {
  using type = Binder<F, P...>;
};

}  // namespace detail

// One entry of a command table.
struct Command {
  std::string name;
  Runs runs = Runs::Task;
  Pool pool = Pool::Blocking;
  std::function<void(detail::Call)> entry;
  std::size_t keys_given = 0;   // data-argument keys listed at registration
  std::size_t keys_needed = 0;  // data parameters of the handler
  bool coroutine = false;
};
using Table = std::vector<Command>;

// Makes a table entry. `keys` name the data arguments, in the order of the handler's data parameters.
// Handlers return Result<T> or Status; a Task or TaskPool handler may instead be a coroutine returning
// awaitable<Result<T>> (or awaitable<Status>), run on the async run time; a TaskPool coroutine hands
// its blocking part to the pool itself (`on_pool`). `pool` is where a plain TaskPool handler runs.
template <class F>
Command command(std::string name, Runs runs, std::vector<std::string> keys, F handler, Pool pool = Pool::Blocking) {
  using Sig = detail::signature<std::decay_t<F>>;
  using B = typename detail::binder_for<std::decay_t<F>, typename Sig::params>::type;
  constexpr bool coroutine = detail::is_awaitable<typename Sig::result>::value;
  Command cmd;
  cmd.name = std::move(name);
  cmd.runs = runs;
  cmd.pool = pool;
  cmd.keys_given = keys.size();
  cmd.keys_needed = B::kDataParams;
  cmd.coroutine = coroutine;
  if (cmd.keys_given == cmd.keys_needed) cmd.entry = B(std::move(handler), std::move(keys), runs, pool);
  return cmd;
}

namespace detail {
// Posts the shared job to the pool and completes on the waiting coroutine's executor. The job never
// lives in a coroutine frame: GCC relocated string captures of a lambda held in one.
template <class R, class F>
boost::asio::awaitable<std::optional<R>> run_shared(boost::asio::thread_pool& pool, std::shared_ptr<F> job) {
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(std::exception_ptr, std::optional<R>)>(
      [&pool](auto handler, std::shared_ptr<F> work) {
        boost::asio::post(pool, [work = std::move(work), handler = std::move(handler)]() mutable {
          std::optional<R> out;
          std::exception_ptr error;
          try {
            out.emplace((*work)());
          } catch (...) {
            error = std::current_exception();
          }
          auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::post(executor, [handler = std::move(handler), error, out = std::move(out)]() mutable {
            handler(error, std::move(out));
          });
        });
      },
      boost::asio::use_awaitable, std::move(job));
}

template <class R>
boost::asio::awaitable<R> unwrap(boost::asio::awaitable<std::optional<R>> pending) {
  auto outcome = co_await std::move(pending);
  co_return std::move(*outcome);
}
}  // namespace detail

// Runs `job` (a plain callable) on one of the run time's pools and resumes the calling coroutine with
// its result; a job that throws resumes it with the exception.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_pool(Runtime& runtime, Pool which, F job) {
  using R = std::invoke_result_t<F&>;
  return detail::unwrap<R>(detail::run_shared<R>(runtime.pool(which), std::make_shared<F>(std::move(job))));
}

// The shell's reply to a name that `dispatch` did not handle.
[[nodiscard]] std::string unknown_command_text(std::string_view name);

class Dispatcher {
 public:
  Dispatcher(Runtime& runtime, ManagedState& state) : runtime_(runtime), state_(state) {}

  // Adds a subsystem's table; all tables are added before the first dispatch. Refuses the whole table (adding nothing) when a name is already taken, a
  // name appears twice, the keys do not match the handler, or a coroutine handler is not a Task.
  Status add(Table table);

  // Routes one command. False only for a name that is not in the table (exact, case-sensitive match);
  // the request is then dropped unanswered and the shell replies that the command does not exist.
  // Otherwise the request's reply is called exactly once, before returning for at-once commands.
  bool dispatch(Request request);

  [[nodiscard]] bool has(std::string_view name) const { return commands_.contains(std::string(name)); }
  [[nodiscard]] std::optional<Runs> runs(std::string_view name) const;
  [[nodiscard]] std::size_t size() const { return commands_.size(); }

 private:
  Runtime& runtime_;
  ManagedState& state_;
  std::unordered_map<std::string, std::shared_ptr<const Command>> commands_;
};

}  // namespace zv::dispatcher
