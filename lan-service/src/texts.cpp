/*
 * Checks an incoming text, asks the accept policy about it and stores it, answering with an HTTP
 * status code. TextInbox::receive runs the cheap checks first, then looks for an earlier copy, and
 * only then reserves a place in the pending set. The mutex and that set are shared with a
 * PendingGuard, which gives the place back however the coroutine ends. The mutex is released
 * before the wait for a decision, so other requests can go on meanwhile.
 */
#include "texts.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lan-service/src/security.hpp"

namespace lan_service::messages {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

LanResult<void> validate_text(std::string_view text) {
  // The limit counts bytes, not characters, and is inclusive: 65536 bytes pass, 65537 do not.
  if (text.size() > kMaxTextBytes || security::blank(text) || text.find('\0') != std::string_view::npos)
    return LanError{ErrorKind::InvalidText, {}, {}};
  return {};
}

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The four dash positions must hold a dash and the rest a hexadecimal digit, so a misplaced
    // dash fails in both cases.
    if (dash ? s[i] != '-' : !hex_digit(s[i])) return false;
  }
  return true;
}

bool iequal_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Takes the id out of the pending set when the request ends in any way.
struct PendingGuard {
  std::shared_ptr<std::mutex> mu;
  std::shared_ptr<std::set<std::string>> set;
  std::string id;
  ~PendingGuard() {
    std::lock_guard lock(*mu);
    set->erase(id);
  }
};

}  // namespace

bool is_uuid(std::string_view id) {
  if (id.size() == 32) {
    for (char c : id)
      if (!hex_digit(c)) return false;
    return true;
  }
  if (hyphenated(id)) return true;
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') return hyphenated(id.substr(1, 36));
  // The prefix has 9 characters and the hyphenated form 36, hence 45.
  if (id.size() == 45 && iequal_ascii(id.substr(0, 9), "urn:uuid:")) return hyphenated(id.substr(9));
  return false;
}

storage::HistoryRow history_row(std::string id, std::string direction, std::string alias, std::string text) {
  storage::HistoryRow row;
  row.id = std::move(id);
  row.direction = std::move(direction);
  row.peer_alias = std::move(alias);
  // The size is read before text is moved from below.
  row.size = text.size();
  row.state = "COMPLETED";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 leaves the time absent.
  if (secs >= 0) row.finished_at = static_cast<std::int64_t>(secs);
  row.text = std::move(text);
  return row;
}

TextInbox::TextInbox(std::shared_ptr<storage::Storage> storage, std::shared_ptr<AcceptPolicy> policy, EventSink events,
                     std::chrono::milliseconds decision_limit, std::size_t max_pending)
    : storage_(std::move(storage)),
      policy_(std::move(policy)),
      events_(std::move(events)),
      limit_(decision_limit),
      max_pending_(max_pending) {}

std::size_t TextInbox::pending() const {
  std::lock_guard lock(*mu_);
  return pending_->size();
}

asio::awaitable<unsigned> TextInbox::receive(TextRequest req) {
  if (!validate_text(req.text)) co_return 400;
  if (!is_uuid(req.id)) co_return 400;
  if (req.info.alias.size() > 256) co_return 400;
  if (req.info.fingerprint.empty() || req.info.fingerprint.size() > 256) co_return 400;

  auto seen = storage_->text_matches(req.id, req.info.fingerprint, req.text);
  if (!seen) co_return 500;
  // The same sender and body under this id mean a repeat, so it is confirmed without asking again.
  if (seen.value()) co_return *seen.value() ? 200 : 409;

  {
    std::lock_guard lock(*mu_);
    // The check and the insert share one lock, so two requests cannot both take the last place or
    // the same id.
    if (pending_->contains(req.id) || pending_->size() >= max_pending_) co_return 429;
    pending_->insert(req.id);
  }
  PendingGuard guard{mu_, pending_, req.id};

  protocol::FileDto entry;
  entry.id = req.id;
  entry.file_name = "message.txt";
  entry.size = req.text.size();
  entry.file_type = std::string(kTextMime);
  entry.preview = req.text;
  protocol::FileMap files;
  files.emplace(req.id, std::move(entry));

  asio::steady_timer timer(co_await asio::this_coro::executor, limit_);
  // Whichever finishes first cancels the other: index 0 is the decision, index 1 the timer.
  // as_tuple returns the timer's error code as a value instead of throwing it.
  auto decided = co_await (policy_->decide(req.id, req.info, std::move(files)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (decided.index() != 0) co_return 403;
  const AcceptDecision& d = std::get<0>(decided);
  if (d.kind == AcceptDecision::Kind::Busy) co_return 429;
  if (d.kind != AcceptDecision::Kind::Accept) co_return 403;

  storage::HistoryRow row = history_row(req.id, "receive", req.info.alias, req.text);
  row.peer_fingerprint = req.info.fingerprint;
  auto inserted = storage_->insert_text(row, req.info.fingerprint);
  if (!inserted) co_return 500;
  // Only a newly inserted text is announced; a row that already existed still gives 200.
  if (inserted.value() && events_) {
    try {
      events_(TextEvent{row});
    } catch (...) {
      // No listener: the text is stored all the same.
    }
  }
  co_return 200;
}

}  // namespace lan_service::messages
