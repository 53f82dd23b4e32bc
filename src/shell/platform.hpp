// The shell's platform services that are not windows: host information, desktop notifications,
// launch at login (XDG autostart entry), deep links, process relaunch and file dialogs.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "src/ipc/app_context.hpp"
#include "src/diagnostics/quality_report.hpp"
#include "src/ipc/file_dialog.hpp"
#include "src/lan/lan_files.hpp"

namespace shell {

class App;

// ---- host information
[[nodiscard]] std::string host_name();
// The device alias for the LAN service: the host name without one trailing ".local" (exact case), trimmed;
// "Zorvantel" when nothing is left.
[[nodiscard]] std::string device_alias(std::string host);

// ---- notifications (libnotify over the session bus)
[[nodiscard]] zv::Status notify(const std::string& title, const std::string& body);

// ---- launch at login
class Autostart {
 public:
  // `entry` is the autostart file; `executable` the program started at login, with no extra arguments.
  Autostart(std::filesystem::path entry, std::filesystem::path executable)
      : entry_(std::move(entry)), executable_(std::move(executable)) {}
  [[nodiscard]] zv::Status enable() const;
  [[nodiscard]] zv::Status disable() const;
  [[nodiscard]] bool is_enabled() const;
  [[nodiscard]] std::string entry_text() const;
  [[nodiscard]] const std::filesystem::path& entry() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::filesystem::path executable_;
};
// One argument of a desktop entry's Exec key, quoted and escaped when it needs it.
[[nodiscard]] std::string desktop_exec_arg(const std::string& arg);

// ---- deep links
inline const std::vector<std::string> kDeepLinkSchemes(zv::app_context::kDeepLinkSchemes.begin(),
                                                     zv::app_context::kDeepLinkSchemes.end());

class DeepLinks {
 public:
  explicit DeepLinks(std::vector<std::string> schemes = kDeepLinkSchemes) : schemes_(std::move(schemes)) {}
  // The arguments that are links of a registered scheme (scheme compared without regard to case).
  [[nodiscard]] std::vector<std::string> links_in(const std::vector<std::string>& args) const;
  // Records the links of a launch's arguments as the current ones; returns them (empty: none found and
  // the current links stay).
  std::vector<std::string> take(const std::vector<std::string>& args);
  [[nodiscard]] std::optional<std::vector<std::string>> current() const;

 private:
  std::vector<std::string> schemes_;
  mutable std::mutex mu_;
  std::optional<std::vector<std::string>> current_;
};

// ---- process
// The path of the running program, as it was at start.
[[nodiscard]] zv::Result<std::filesystem::path> current_executable();
// Starts a new copy of this program with `args` (program name excluded). The new process is not our
// child to wait for: the caller exits right after.
[[nodiscard]] zv::Status spawn_replacement(const std::vector<std::string>& args);

// ---- file dialogs (GTK file chooser); `done` runs on the main thread with the chosen paths, or none
// when the user cancelled.
struct DialogOptions {
  std::string title;
  std::vector<FileDialog::Filter> filters;  // "*.<extension>" patterns under the filter's name
  bool directory = false;
  bool multiple = false;
  bool save = false;
  std::optional<std::string> default_path;
};
void open_dialog(App& app, DialogOptions options, std::function<void(std::optional<std::vector<std::string>>)> done);
// For worker threads: shows the dialog on the main thread and waits for the answer.
[[nodiscard]] std::optional<std::vector<std::string>> pick_blocking(App& app, DialogOptions options);

// The native commands' open-file dialog (custom rule-set import) on the GTK file chooser.
class ShellFileDialog : public FileDialog {
 public:
  explicit ShellFileDialog(App& app) : app_(app) {}
  void pick_file(const Filter& filter, std::function<void(Answer)> done) override;

 private:
  App& app_;
};

// The quality report's save dialog on the GTK file chooser.
class ShellSaveDialog : public quality_report::SaveDialog {
 public:
  explicit ShellSaveDialog(App& app) : app_(app) {}
  void save_file(const FileDialog::Filter& filter, const std::string& default_name,
                 std::function<void(FileDialog::Answer)> done) override;

 private:
  App& app_;
};

// The LAN feature's dialogs (several files; one folder from a starting folder) on the GTK file chooser,
// and revealing a file through the desktop's file manager.
class ShellLanDesktop : public zv::lan::LanDesktop {
 public:
  explicit ShellLanDesktop(App& app) : app_(app) {}
  void pick_files(std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void pick_folder(const std::string& start, std::function<void(std::optional<std::string>)> done) override;
  [[nodiscard]] zv::Status reveal(const std::string& path) override;

 private:
  App& app_;
};

}  // namespace shell
