// The update check and installation. The manifest (JSON: version, notes, pub_date and per platform a
// download url and the artifact's signature) is fetched over HTTPS from the configured endpoints
// together with its detached signature (the endpoint's path with ".minisig" appended); both the manifest and the downloaded
// artifact must carry a valid minisign (Ed25519) signature of the configured public key before anything
// is offered, kept or installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "src/desktop/update_tree.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/state/core.hpp"
#include "src/state/guarded.hpp"

namespace app_update {

// Where updates come from and who must have signed them. The defaults are the application
// configuration's endpoints and key; `<config>/updater.json` may replace "endpoints" and "pubkey".
struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  std::string current_version;
  std::string target;  // the manifest's platform key, "linux-x86_64" or "linux-aarch64"
  std::filesystem::path install_prefix;  // the installation's prefix, which an update unpacks over
  // A prefix this user cannot write is updated by `helper` (installed beside the client) through the
  // privilege prompt `pkexec`; without either such a prefix is only refused.
  std::optional<std::filesystem::path> pkexec;
  std::optional<std::filesystem::path> helper;
  std::optional<std::filesystem::path> ca_file;  // tests only: their own certificate authority
};
[[nodiscard]] Settings default_settings();
// The running program's path, read once at the first call (which the client makes at start): once an
// update has replaced the file, /proc/self/exe names a deleted one.
[[nodiscard]] const std::optional<std::filesystem::path>& own_program();
// The defaults with the overrides of `file` applied; a missing file is no error.
[[nodiscard]] zv::Result<Settings> load_settings(const std::filesystem::path& file, Settings defaults);

// Verifies `data` against a minisign signature file (its text) and a public key (base64 of its file).
[[nodiscard]] zv::Status verify(std::string_view pubkey_base64, std::string_view data, std::string_view minisig);

// Semantic versions: every dot-separated number counts ("1.2.3.5" > "1.2.3.4"), a leading "v" and build
// metadata after "+" are ignored, a pre-release sorts before its release, and pre-release identifiers
// compare one by one, numbers as numbers ("beta.10" > "beta.9") and below words.
[[nodiscard]] int compare_versions(std::string_view a, std::string_view b);

// The detached signature of a manifest: ".minisig" appended to the URL's path, its query kept.
[[nodiscard]] std::string signature_url(std::string_view endpoint);

struct Record {
  std::string current_version;
  std::string version;
  std::optional<std::string> body;
  zv::json raw;
  std::string download_url;
  std::string signature;  // the minisign file text of the artifact
  std::optional<std::string> proxy;  // the check went through the local proxy: so does the download
};

// The found updates the page holds by number until it releases them.
class Resources {
 public:
  std::uint32_t add(Record record);
  [[nodiscard]] std::optional<Record> get(std::uint32_t rid) const;
  bool close(std::uint32_t rid);
  // A downloaded artifact whose signature verified, kept until installed or closed.
  void keep_verified(std::uint32_t rid, std::string bytes);
  [[nodiscard]] std::optional<std::string> take_verified(std::uint32_t rid);

 private:
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, Record> records_;
  std::map<std::uint32_t, std::string> verified_;
};

// The base URL's path (trailing "/" removed) + "/" + the download URL's last segment.
[[nodiscard]] zv::Result<std::string> mirror_url(std::string_view base, std::string_view download_url);

// One check: the first endpoint that answers with a verified manifest decides. None: no newer version.
[[nodiscard]] zv::Result<std::optional<Record>> check(const Settings& settings, const std::vector<std::string>& endpoints,
                                                      const std::optional<std::string>& proxy);

// check_app_update: the Core lock only tried; answers null or {body,currentVersion,rawJson,rid,version}.
[[nodiscard]] zv::Result<zv::ordered_json> check_app_update(Guarded<Core>& core, const Settings& settings,
                                                            Resources& resources, const std::string& endpoint,
                                                            const std::string& download_base, bool via_proxy);

// Whether this user can replace the installation under the prefix: every folder an update writes into
// that exists (the prefix, bin, the program folder and share) must be writable, and the nearest existing
// parent of any that does not. Fails with "updates.prefixNotWritable" {path} naming the first that is
// not.
[[nodiscard]] zv::Status check_writable(const Settings& settings);

// Whether the privilege prompt and the update helper are there to install into a prefix this user
// cannot write.
[[nodiscard]] bool can_elevate(const Settings& settings);

// Checks the prefix first, then downloads the artifact (through the check's proxy when it used one) and
// verifies it; nothing is written anywhere. A prefix this user cannot write is refused before anything
// is fetched: with "updates.needsAdministrator" {path} when the prompt could install it and the user has
// not yet agreed (`elevated` false), else with "updates.prefixNotWritable". `progress` gets (chunk, total).
using Progress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;
[[nodiscard]] zv::Result<std::string> download(const Settings& settings, const Record& record, const Progress& progress,
                                               bool elevated = false);

// Installs a verified artifact over the install prefix: in this process when the user can write it;
// otherwise, once the user agreed (`elevated`), through the privilege prompt running the update helper
// on a private copy of the archive and its digest. A dismissed prompt is "updates.elevationRefused".
// Either way a failure leaves the installation as it was.
[[nodiscard]] zv::Status install(const Settings& settings, const std::string& verified_artifact, bool elevated = false);

// check_app_update. Managed state: Guarded<Core>, app_update::Settings, app_update::Resources.
[[nodiscard]] zv::dispatcher::Table table();

}  // namespace app_update
