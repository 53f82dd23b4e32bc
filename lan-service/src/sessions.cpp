// The end of upload sessions that no upload finishes: the sender cancelled them, abandoned them (paused,
// quit, vanished), the user cancelled an incoming file, or the receiver stopped. A file whose upload is
// running is ended by that upload (its cancel token fires, so its own bookkeeping runs once); every
// other file is ended here: its partial file goes, its registry entry goes, and a receive task the user
// saw start gets its Finished update.
#include <unistd.h>

#include <vector>

#include "lan-service/src/security.hpp"
#include "lan-service/src/transport.hpp"

namespace lan_service::transport {

namespace {

struct Ending {
  std::filesystem::path dir;
  std::string peer_alias;
  std::string peer_fingerprint;
  PendingFile file;
  bool running = false;
};

// Takes the session's files out of the table (the session with them when `file_id` is empty); the
// caller holds the table's lock.
void take_files(SessionTable& table, std::unordered_map<std::string, Session>::iterator it,
                const std::string* task_id, std::vector<Ending>& out) {
  Session& s = it->second;
  for (auto f = s.files.begin(); f != s.files.end();) {
    if (task_id && f->second.task_id != *task_id) {
      ++f;
      continue;
    }
    out.push_back(Ending{s.dir, s.peer_alias, s.peer_fingerprint, f->second, table.uploading.contains(f->second.task_id)});
    f = s.files.erase(f);
  }
  if (!task_id || s.files.empty()) table.map.erase(it);
}

void finish(const AppState& state, std::vector<Ending> endings, transfer::TransferState end) {
  for (auto& e : endings) {
    if (e.running) {
      // The running upload takes the token when it registers; a token planted cancelled ends it too.
      std::lock_guard lock(state.cancels->mu);
      auto& slot = state.cancels->tokens[e.file.task_id];
      if (!slot) slot = std::make_shared<CancelToken>();
      slot->cancel();
      continue;
    }
    if (auto final_path = security::resolve_within(e.dir, e.file.file.file_name))
      ::unlink(partial_path(final_path.value(), e.file.task_id).c_str());
    {
      std::lock_guard lock(state.cancels->mu);
      state.cancels->tokens.erase(e.file.task_id);
    }
    if (!e.file.announced) continue;
    transfer::TransferTask task{e.file.task_id,      transfer::Direction::Receive, e.peer_alias,
                                e.peer_fingerprint,  e.file.file.file_name,        e.file.file.size,
                                end,                 std::nullopt};
    send_update(state.updates, FinishedUpdate{std::move(task)});
  }
}

// The text form of a task id: 8-4-4-4-12 lower-case hexadecimal digits.
bool is_task_id(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool end_session(const AppState& state, const std::string& session_id, transfer::TransferState end) {
  std::vector<Ending> endings;
  {
    std::lock_guard lock(state.sessions->mu);
    auto it = state.sessions->map.find(session_id);
    if (it == state.sessions->map.end()) return false;
    take_files(*state.sessions, it, nullptr, endings);
  }
  finish(state, std::move(endings), end);
  return true;
}

bool end_receive_task(const AppState& state, const std::string& task_id) {
  std::vector<Ending> endings;
  {
    std::lock_guard lock(state.sessions->mu);
    for (auto it = state.sessions->map.begin(); it != state.sessions->map.end(); ++it) {
      bool holds = false;
      for (const auto& [id, f] : it->second.files) holds = holds || f.task_id == task_id;
      if (!holds) continue;
      take_files(*state.sessions, it, &task_id, endings);
      break;
    }
  }
  if (endings.empty()) return false;
  finish(state, std::move(endings), transfer::TransferState::Canceled);
  return true;
}

void expire_idle_sessions(const AppState& state, std::chrono::milliseconds idle) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Ending> endings;
  {
    std::lock_guard lock(state.sessions->mu);
    for (auto it = state.sessions->map.begin(); it != state.sessions->map.end();) {
      auto next = std::next(it);
      bool running = false;
      for (const auto& [id, f] : it->second.files) running = running || state.sessions->uploading.contains(f.task_id);
      if (!running && now - it->second.touched >= idle) take_files(*state.sessions, it, nullptr, endings);
      it = next;
    }
  }
  finish(state, std::move(endings), transfer::TransferState::Failed);
}

void end_all_sessions(const AppState& state) {
  std::vector<Ending> endings;
  {
    std::lock_guard lock(state.sessions->mu);
    while (!state.sessions->map.empty()) take_files(*state.sessions, state.sessions->map.begin(), nullptr, endings);
  }
  finish(state, std::move(endings), transfer::TransferState::Failed);
}

void remove_stale_partials(const std::filesystem::path& dir) {
  constexpr std::size_t kUuid = 36;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(kPartSuffix) || name.size() < kPartSuffix.size() + kUuid + 1) continue;
    const std::string_view id = std::string_view(name).substr(name.size() - kPartSuffix.size() - kUuid, kUuid);
    if (name[name.size() - kPartSuffix.size() - kUuid - 1] != '.' || !is_task_id(id)) continue;
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == std::filesystem::file_type::regular) ::unlink(it->path().c_str());
  }
}

}  // namespace lan_service::transport
