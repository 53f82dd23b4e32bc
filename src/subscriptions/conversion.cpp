#include "src/subscriptions/conversion.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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
constexpr std::chrono::milliseconds kPollStep{10};

// The one-item hand-off from the reader thread: all bytes read (at most cap + 1) or the read error.
struct Channel {
  std::mutex mutex;
  bool delivered = false;
  bool read_failed = false;
  std::string bytes;
};

void read_all(int fd, std::size_t cap, const std::shared_ptr<Channel>& channel) {
  std::string bytes;
  bool failed = false;
  char buffer[65536];
  while (bytes.size() <= cap) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, cap + 1 - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::lock_guard lock(channel->mutex);
  channel->bytes = std::move(bytes);
  channel->read_failed = failed;
  channel->delivered = true;
}

}  // namespace

Process::~Process() {
  if (!child_.try_wait()) {
    // The child leads its own process group: a helper it started dies with it and cannot keep the
    // output pipe open.
    ::kill(-child_.pid(), SIGKILL);
    child_.signal(SIGKILL);
  }
  child_.wait();
}

zv::Result<std::string> output(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                               std::size_t cap) {
  zv::SpawnOptions options;
  options.capture_stdout = true;
  options.null_output = true;  // standard error goes to the null device
  options.new_process_group = true;
  auto spawned = zv::spawn(argv, options);
  if (!spawned)
    return zv::fail(message::msg("native.converterRunFailed", {{"error", message::text(spawned.error())}}));
  Process process(std::move(*spawned));
  int fd = process.child().release_stdout();
  if (fd < 0) return zv::fail(kConvertFailed);

  auto channel = std::make_shared<Channel>();
  try {
    // Not joined: it ends when the pipe ends, which the kill at the end of the run guarantees.
    std::thread(read_all, fd, cap, channel).detach();
  } catch (...) {
    ::close(fd);
    throw;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::string> received;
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
    if (std::chrono::steady_clock::now() >= deadline) return zv::fail("native.converterTimeout");
    std::this_thread::sleep_for(kPollStep);
  }
}

zv::Result<TempFile> TempFile::create(std::string_view bytes) {
  std::string pattern = (std::filesystem::temp_directory_path() / "zv-sidecar-XXXXXX").string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return zv::fail(zv::os_error_text(errno));
  TempFile file{std::filesystem::path(pattern)};
  auto written = zv::write_all(fd, bytes);
  if (::close(fd) != 0 && written) return zv::fail(zv::os_error_text(errno));
  if (!written) return std::move(written).take_error();
  return file;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

zv::Result<std::string> convert_with(const std::filesystem::path& converter, std::string_view raw) {
  if (raw.size() > kSubscriptionLimit) return zv::fail("error.subscriptionTooLarge");
  auto input = TempFile::create(raw);
  if (!input) return std::move(input).take_error();
  auto out = output({converter.string(), input->path().string(), "--only-nodes", "--out", "-"}, kRunLimit,
                    kConverterOutputCap);
  if (!out) return out;
  auto parsed = zv::parse_json(*out);
  if (!parsed || !parsed->is_array()) return zv::fail("native.converterOutputInvalid");
  if (parsed->empty()) return zv::fail("native.subscriptionNoNodes");
  zv::json answer = zv::json::object();
  answer["outbounds"] = std::move(*parsed);
  auto text = zv::to_compact(answer);
  if (!text) return zv::fail("native.converterOutputInvalid");
  return text;
}

zv::Result<std::string> convert_subscription(const std::string& raw) {
  if (raw.size() > kSubscriptionLimit) return zv::fail("error.subscriptionTooLarge");
  auto converter = resolve_sidecar("corvelay-sub");
  if (!converter) return std::move(converter).take_error();
  return convert_with(*converter, raw);
}

}  // namespace conversion

namespace subscription_validation {

zv::Status validate(const std::filesystem::path& core, std::string_view config) {
  if (config.size() > kConfigLimit) return zv::fail("error.subscriptionTooLarge");
  auto parsed = zv::parse_json(config);
  if (!parsed) return zv::fail("native.configInvalid");
  zv::json& doc = *parsed;
  if (!doc.is_object()) return zv::fail("native.configNotObject");
  doc.erase("experimental");
  doc.erase("services");
  doc["inbounds"] = zv::json::array();
  doc["log"] = zv::json{{"disabled", true}};
  if (auto checked = config_checks::validate_profile_options(doc); !checked) return checked;
  auto text = zv::to_compact(doc);
  if (!text) return zv::fail("native.configInvalid");
  auto file = conversion::TempFile::create(*text);
  if (!file) return std::move(file).take_error();
  auto run = conversion::output({core.string(), "check", "-c", file->path().string()}, conversion::kRunLimit,
                                conversion::kCheckOutputCap);
  if (!run) return zv::fail("native.configInvalid");
  return {};
}

zv::Status validate_subscription(const std::string& config) {
  auto core = resolve_sidecar("vesmark-core");
  if (!core) return std::move(core).take_error();
  return validate(*core, config);
}

}  // namespace subscription_validation
