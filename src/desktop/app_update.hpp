// The update check and installation. The manifest (JSON: version, notes, pub_date and per platform a
// download url and the artifact's signature) is fetched over HTTPS from the configured endpoints
// together with its detached signature "<endpoint>.minisig"; both the manifest and the downloaded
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
  std::filesystem::path install_prefix;
  std::optional<std::filesystem::path> ca_file;  // tests only: their own certificate authority
};
[[nodiscard]] Settings default_settings();
// The defaults with the overrides of `file` applied; a missing file is no error.
[[nodiscard]] zv::Result<Settings> load_settings(const std::filesystem::path& file, Settings defaults);

// Verifies `data` against a minisign signature file (its text) and a public key (base64 of its file).
[[nodiscard]] zv::Status verify(std::string_view pubkey_base64, std::string_view data, std::string_view minisig);

// "1.2.10" > "1.2.9"; a leading "v" is ignored; a pre-release sorts before its release.
[[nodiscard]] int compare_versions(std::string_view a, std::string_view b);

struct Record {
  std::string current_version;
  std::string version;
  std::optional<std::string> body;
  zv::json raw;
  std::string download_url;
  std::string signature;  // the minisign file text of the artifact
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

// Downloads the artifact and verifies it; nothing is written anywhere. `progress` gets (chunk, total).
using Progress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;
[[nodiscard]] zv::Result<std::string> download(const Settings& settings, const Record& record, const Progress& progress);

// Unpacks a verified artifact (a gzip tar of the installation tree) over the install prefix: it is
// unpacked beside the prefix first and moved in entry by entry only once it unpacked whole.
[[nodiscard]] zv::Status install(const Settings& settings, const std::string& verified_artifact);

// check_app_update. Managed state: Guarded<Core>, app_update::Settings, app_update::Resources.
[[nodiscard]] zv::dispatcher::Table table();

}  // namespace app_update
