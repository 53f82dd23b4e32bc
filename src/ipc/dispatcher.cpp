/*
 * Maps command names to their entries, owns the threads those entries run on and words the errors
 * they answer with. A request is looked up, packed into a Call that points to the run time and the
 * managed state, then run in place or posted to the io_context. Both of those objects are held by
 * reference, so they must outlive the dispatcher and its posted tasks.
 */
#include "dispatcher.hpp"

#include <set>

namespace zv::dispatcher {

// The work guard keeps io_.run() from returning while no task is queued. A count of zero becomes
// one, since work posted to no thread would never run.
Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads, unsigned remote_threads)
    : guard_(boost::asio::make_work_guard(io_)),
      pool_(blocking_threads == 0 ? 1 : blocking_threads),
      remote_(remote_threads == 0 ? 1 : remote_threads) {
  if (worker_threads == 0) worker_threads = 1;
  workers_.reserve(worker_threads);
  for (unsigned i = 0; i < worker_threads; ++i) workers_.emplace_back([this] { io_.run(); });
}

// Must not run on one of its own threads, which would then join itself. Tasks still queued are
// dropped without running, but a job already running on a pool is waited for. Such a job may still
// post its completion to the stopped io_, which as the first member is destroyed last.
Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  pool_.stop();
  pool_.join();
  remote_.stop();
  remote_.join();
}

std::string describe_unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: {
      std::string text = value.dump();
      // Always show a floating point as one, so `2.0` is not mistaken for the integer 2.
      if (text.find_first_of(".eE") == std::string::npos) text += ".0";
      return "floating point `" + text + "`";
    }
    // dump adds the quotes and escapes; the replace handler keeps invalid UTF-8 from throwing
    // while an error is being worded.
    case json::value_t::string: return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "a value";
  }
}

namespace detail {

std::string abnormal_end_text(std::string_view command, std::exception_ptr error) {
  std::string why = "unknown failure";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  return "command " + std::string(command) + " ended abnormally: " + why;
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return invalid_args_text(command, key,
                           "command " + std::string(command) + " missing required key " + std::string(key));
}

std::string missing_state_text(std::string_view command, std::string_view type) {
  return "state not managed for command `" + std::string(command) + "`: " + std::string(type) +
         " must be registered before the command can run";
}

}  // namespace detail

std::string unknown_command_text(std::string_view name) { return "command " + std::string(name) + " not found"; }

// Checks every entry before moving any, so a refusal leaves commands_ unchanged. `seen` catches a
// name repeated inside this table, commands_ one taken by an earlier table.
Status Dispatcher::add(Table table) {
  std::set<std::string> seen;
  for (const auto& cmd : table) {
    if (cmd.keys_given != cmd.keys_needed)
      return fail("command " + cmd.name + " lists " + std::to_string(cmd.keys_given) + " argument keys for " +
                  std::to_string(cmd.keys_needed) + " data parameters");
    if (cmd.coroutine && cmd.runs == Runs::AtOnce)
      return fail("command " + cmd.name + " has a coroutine handler but runs at once");
    if (commands_.contains(cmd.name) || !seen.insert(cmd.name).second)
      return fail("command " + cmd.name + " is registered twice");
  }
  for (auto& cmd : table) {
    // Copied first, because moving cmd into the shared Command empties cmd.name.
    auto name = cmd.name;
    commands_.emplace(std::move(name), std::make_shared<const Command>(std::move(cmd)));
  }
  return {};
}

std::optional<Runs> Dispatcher::runs(std::string_view name) const {
  auto it = commands_.find(std::string(name));
  if (it == commands_.end()) return std::nullopt;
  return it->second->runs;
}

bool Dispatcher::dispatch(Request request) {
  auto it = commands_.find(request.name);
  if (it == commands_.end()) return false;
  // A posted task holds this shared pointer, so the entry stays alive until it has run.
  std::shared_ptr<const Command> cmd = it->second;
  detail::Call call{Invocation{cmd->name, &runtime_, &state_}, std::move(request.args), std::move(request.reply)};
  if (cmd->runs == Runs::AtOnce) {
    cmd->entry(std::move(call));
  } else {
    boost::asio::post(runtime_.io(), [cmd, call = std::move(call)]() mutable { cmd->entry(std::move(call)); });
  }
  return true;
}

}  // namespace zv::dispatcher
