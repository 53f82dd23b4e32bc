/*
 * Runs sidecar programs as short-lived child processes and turns the outcome of each run into one
 * answer or one error. Conversion and validation both go through output(): convert_with() hands
 * over the subscription in a temporary file and wraps the node list it gets back, while validate()
 * hands over a sanitised configuration and reads the core's complaint from a second temporary
 * file. During a run a detached reader thread drains the pipe, and the calling thread polls for
 * the bytes, the exit status and the deadline; the two share only a Channel. Objects own the child
 * and the files, so early returns clean up too.
 */
#include "src/subscriptions/conversion.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/files.hpp"
#include "common/json.hpp"
#include "src/lifecycle/sidecar.hpp"
#include "tun-service/src/config_checks.hpp"
#include "tun-service/src/message.hpp"

namespace conversion {

namespace {

constexpr const char* kConvertFailed = "native.subscriptionConvertFailed";
// The caller sleeps this long between looks, so a finished run or a passed deadline is typically
// noticed within about 10 ms.
constexpr std::chrono::milliseconds kPollStep{10};

// The one-item hand-off from the reader thread: all bytes read (at most cap + 1) or the read error.
struct Channel {
  // Guards the fields below. The reader fills them in one locked step, so whoever sees `delivered`
  // set also sees the final bytes.
  std::mutex mutex;
  bool delivered = false;
  bool read_failed = false;
  std::string bytes;
};

// Takes over `fd` and closes it. The one byte beyond `cap` tells an output that just fits from one
// that is too long: with a cap of 65536, a full first read leaves room for 1 more byte, and
// reaching 65537 ends the loop.
void read_all(int fd, std::size_t cap, const std::shared_ptr<Channel>& channel) {
  std::string bytes;
  bool failed = false;
  char buffer[65536];
  while (bytes.size() <= cap) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, cap + 1 - bytes.size()));
    // An interrupted read delivered nothing and is no failure, so it is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Locked only once reading is over, so the polling side never waits on a slow pipe.
  std::lock_guard lock(channel->mutex);
  channel->bytes = std::move(bytes);
  channel->read_failed = failed;
  channel->delivered = true;
}

}  // namespace

// Signals go out only while the child still runs, because the pid of a reaped child may already
// belong to another process.
Process::~Process() {
  if (!child_.try_wait()) {
    // The child leads its own process group: a helper it started dies with it and cannot keep the
    // output pipe open.
    ::kill(-child_.pid(), SIGKILL);
    // Reaches the child itself even when the group signal found no such group.
    child_.signal(SIGKILL);
  }
  child_.wait();
}

zv::Result<std::string> output(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                               std::size_t cap, int diagnostics) {
  zv::SpawnOptions options;
  options.capture_stdout = true;
  options.null_output = true;  // standard error goes to the null device, unless the caller reads it
  options.output_fd = diagnostics;
  options.new_process_group = true;
  options.ours = true;  // the converter or the core
  auto spawned = zv::spawn(argv, options);
  if (!spawned)
    return zv::fail(message::msg("native.converterRunFailed", {{"error", message::text(spawned.error())}}));
  // From here on the child is ended and reaped by this object on each way out, exceptions
  // included.
  Process process(std::move(*spawned));
  int fd = process.child().release_stdout();
  if (fd < 0) return zv::fail(kConvertFailed);

  // Shared, because after a timeout the reader may still be running when this function has
  // returned, and it still writes here.
  auto channel = std::make_shared<Channel>();
  try {
    // Not joined: it ends when the pipe ends, which the kill at the end of the run guarantees.
    std::thread(read_all, fd, cap, channel).detach();
  } catch (...) {
    ::close(fd);
    throw;
  }

  // The steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::string> received;
  // Success needs both the complete output and a successful exit, which may show up in either
  // order. An unsuccessful exit ends the run at once, without waiting for the output.
  for (;;) {
    if (!received) {
      std::lock_guard lock(channel->mutex);
      if (channel->delivered) {
        if (channel->read_failed) return zv::fail(kConvertFailed);
        if (channel->bytes.size() > cap) return zv::fail("native.converterOutputTooLarge");
        received = std::move(channel->bytes);
      }
    }
    if (auto status = process.child().try_wait()) {
      if (!status->success()) return zv::fail(kConvertFailed);
      if (received) return std::move(*received);
    }
    // Tested after both looks, so a run found complete in this round still succeeds even if the
    // deadline has just passed.
    if (std::chrono::steady_clock::now() >= deadline) return zv::fail("native.converterTimeout");
    std::this_thread::sleep_for(kPollStep);
  }
}

zv::Result<TempFile> TempFile::create(std::string_view bytes) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zv-sidecar-XXXXXX").string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return zv::fail(zv::os_error_text(errno));
  // Owning the path from this point makes the failure returns below remove the file as well.
  TempFile file{std::filesystem::path(pattern)};
  auto written = zv::write_all(fd, bytes);
  // The descriptor is closed either way, but a close error counts only after a good write;
  // otherwise the earlier write error is reported.
  if (::close(fd) != 0 && written) return zv::fail(zv::os_error_text(errno));
  if (!written) return std::move(written).take_error();
  return file;
}

TempFile::~TempFile() {
  // A moved-from object has an empty path and must not remove the file its successor owns.
  if (!path_.empty()) ::unlink(path_.c_str());
}

zv::Result<std::string> convert_with(const std::filesystem::path& converter, std::string_view raw) {
  if (raw.size() > kSubscriptionLimit) return zv::fail("error.subscriptionTooLarge");
  auto input = TempFile::create(raw);
  if (!input) return std::move(input).take_error();
  // The converter opens the file by its path, so `input` has to stay alive until the run is over.
  auto out = output({converter.string(), input->path().string(), "--only-nodes", "--out", "-"}, kRunLimit,
                    kConverterOutputCap);
  if (!out) return out;
  auto parsed = zv::parse_json(*out);
  if (!parsed || !parsed->is_array()) return zv::fail("native.converterOutputInvalid");
  // An empty array is well-formed output, so it gets its own message instead of counting as
  // invalid.
  if (parsed->empty()) return zv::fail("native.subscriptionNoNodes");
  zv::json answer = zv::json::object();
  answer["outbounds"] = std::move(*parsed);
  auto text = zv::to_compact(answer);
  if (!text) return zv::fail("native.converterOutputInvalid");
  return text;
}

zv::Result<std::string> convert_subscription(const std::string& raw) {
  // Repeats the check in convert_with() so that an oversized text is refused before the converter
  // is looked up.
  if (raw.size() > kSubscriptionLimit) return zv::fail("error.subscriptionTooLarge");
  auto converter = resolve_sidecar("corvelay-sub");
  if (!converter) return std::move(converter).take_error();
  return convert_with(*converter, raw);
}

}  // namespace conversion

namespace subscription_validation {

namespace {

// The message for a refusal the core explained in `said` (its standard error): the first line that
// holds anything, with the outbound or endpoint it points at ("outbounds[3]", "initialize outbound[3]")
// named by its tag.
std::string refusal(const zv::json& doc, std::string_view said) {
  std::string line;
  while (!said.empty()) {
    size_t nl = said.find('\n');
    std::string_view l = said.substr(0, nl);
    said = nl == std::string_view::npos ? std::string_view{} : said.substr(nl + 1);
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.remove_suffix(1);
    if (!l.empty()) {
      line = l;
      break;
    }
  }
  if (line.empty()) return "native.configInvalid";
  for (const char* list : {"outbounds", "endpoints"}) {
    // Dropping the final "s" lets one search find both spellings. In "initialize outbound[3]" the
    // match starts at 11, `open` becomes 19 and already stands on the bracket; in "outbounds[3]"
    // it first steps over the "s". Either way the digits are "3".
    std::string_view singular(list, std::strlen(list) - 1);
    for (size_t at = line.find(singular); at != std::string::npos; at = line.find(singular, at + 1)) {
      size_t open = at + singular.size();
      if (open < line.size() && line[open] == 's') ++open;
      if (open >= line.size() || line[open] != '[') continue;
      size_t close = line.find(']', open);
      if (close == std::string::npos) continue;
      std::string digits = line.substr(open + 1, close - open - 1);
      // At most six digits keeps std::stoul from throwing on an overflowing number. A match that
      // fails one of these tests only moves the search on to the next one.
      if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      size_t index = std::stoul(digits);
      const zv::json* items = doc.contains(list) ? &doc[list] : nullptr;
      // The index comes from the core's text, so it is checked against the document before use.
      if (items == nullptr || !items->is_array() || index >= items->size()) continue;
      const zv::json& item = (*items)[index];
      if (!item.is_object() || !item.contains("tag") || !item["tag"].is_string()) continue;
      return message::msg("native.nodeRefused",
                          {{"node", message::text(item["tag"].get<std::string>())}, {"reason", message::text(line)}});
    }
  }
  return message::msg("native.configRefused", {{"reason", message::text(line)}});
}

}  // namespace

zv::Status validate(const std::filesystem::path& core, std::string_view config) {
  if (config.size() > kConfigLimit) return zv::fail("error.subscriptionTooLarge");
  auto parsed = zv::parse_json(config);
  if (!parsed) return zv::fail("native.configInvalid");
  zv::json& doc = *parsed;
  if (!doc.is_object()) return zv::fail("native.configNotObject");
  // What is removed or replaced here is not judged by the check: a fault in the profile's own
  // inbounds, for example, goes unnoticed.
  doc.erase("experimental");
  doc.erase("services");
  doc["inbounds"] = zv::json::array();
  doc["log"] = zv::json{{"disabled", true}};
  // Runs before any file is written or the core is started, and its own error goes to the caller
  // unchanged.
  if (auto checked = config_checks::validate_profile_options(doc); !checked) return checked;
  auto text = zv::to_compact(doc);
  if (!text) return zv::fail("native.configInvalid");
  auto file = conversion::TempFile::create(*text);
  if (!file) return std::move(file).take_error();
  // output() collects only standard output; sending standard error to a file means no second pipe
  // has to be drained.
  auto errors = conversion::TempFile::create("");
  if (!errors) return std::move(errors).take_error();
  int fd = ::open(errors->path().c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return zv::fail(zv::os_error_text(errno));
  auto run = conversion::output({core.string(), "check", "-c", file->path().string()}, conversion::kRunLimit,
                                conversion::kCheckOutputCap, fd);
  ::close(fd);
  if (run) return {};
  auto said = zv::read_file_limited(errors->path(), conversion::kCheckOutputCap);
  // `doc` is the document the core was given, so the positions in its message match the lists
  // here. An unreadable error file counts as no explanation.
  return zv::fail(refusal(doc, said ? *said : std::string()));
}

zv::Status validate_subscription(const std::string& config) {
  auto core = resolve_sidecar("vesmark-core");
  if (!core) return std::move(core).take_error();
  return validate(*core, config);
}

}  // namespace subscription_validation
