// Text messages received from other devices. A text is put to the same accept policy as a
// file (as one "message.txt" entry whose preview is the text), stored once in the text history and
// announced as a Text event. The route is idempotent per message id: a sender that repeats a delivered
// message gets 200 again without a second copy or question, a different message under a used id is
// refused with 409. At most a few texts wait for the user at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lan-service/src/approval.hpp"
#include "lan-service/src/lib.hpp"
#include "lan-service/src/storage.hpp"

namespace lan_service::messages {

inline constexpr std::size_t kMaxTextBytes = 65536;

// Valid: at most 65536 UTF-8 bytes, something besides white space, no NUL. Else InvalidText.
[[nodiscard]] LanResult<void> validate_text(std::string_view text);

// 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in braces, or "urn:uuid:" (any
// case) before it; hexadecimal digits in either case.
[[nodiscard]] bool is_uuid(std::string_view id);

// The history record of a text: COMPLETED now, no file name or save path, an empty peer fingerprint
// (the caller fills it in).
[[nodiscard]] storage::HistoryRow history_row(std::string id, std::string direction, std::string alias,
                                              std::string text);

class TextInbox {
 public:
  TextInbox(std::shared_ptr<storage::Storage> storage, std::shared_ptr<AcceptPolicy> policy, EventSink events,
            std::chrono::milliseconds decision_limit = std::chrono::seconds(120), std::size_t max_pending = 4);

  // The status code for a request whose `info` already carries the verified fingerprint: 200, 400,
  // 403, 409, 429 or 500.
  [[nodiscard]] boost::asio::awaitable<unsigned> receive(TextRequest request);

  [[nodiscard]] std::size_t pending() const;

 private:
  std::shared_ptr<storage::Storage> storage_;
  std::shared_ptr<AcceptPolicy> policy_;
  EventSink events_;
  std::chrono::milliseconds limit_;
  std::size_t max_pending_;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::set<std::string>> pending_ = std::make_shared<std::set<std::string>>();
};

}  // namespace lan_service::messages
