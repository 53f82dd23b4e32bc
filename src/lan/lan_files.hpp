// The LAN feature's bridge to the desktop: file and folder dialogs, revealing a file in its folder,
// and the clipboard through the external program "xclip" (argument vectors only, found on PATH). The
// commands that act on a file accept only a path that the transfer history recorded for a received file,
// so the page can never make the client open, copy or delete a file of its own choosing, nor one the user
// only sent from elsewhere on the disk.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "lan-service/src/storage.hpp"

namespace zv::lan {

// The desktop's dialogs and file manager as the LAN commands see them; the shell implements them on its
// event loop, tests hand in a scripted one. `done` is called once, on any thread; dropping it without a
// call counts as a lost answer.
class LanDesktop {
 public:
  virtual ~LanDesktop() = default;
  // Several existing files; none when cancelled; each choice a local path or a URL.
  virtual void pick_files(std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  // One folder, starting in `start`; none when cancelled; a local path or a URL.
  virtual void pick_folder(const std::string& start, std::function<void(std::optional<std::string>)> done) = 0;
  // Shows the folder that holds `path` with the file selected.
  [[nodiscard]] virtual zv::Status reveal(const std::string& path) = 0;
};

// `text` without Unicode White_Space at either end (U+00A0 and U+3000 included).
[[nodiscard]] std::string trim_white_space(std::string_view text);
// The non-empty lines of `text`, each trimmed of Unicode white space.
[[nodiscard]] std::vector<std::string> parse_lines(std::string_view text);
// %XX escapes decoded (a broken escape stays as written, "+" stays), then invalid UTF-8 replaced.
[[nodiscard]] std::string percent_decode(std::string_view text);
// A "file:" URL's local path (file:///a%20b -> /a b, file://localhost/x -> /x); none for anything else.
[[nodiscard]] std::optional<std::string> file_url_path(std::string_view url);

// The file list on the clipboard ("xclip -selection clipboard -t text/uri-list -o"). An empty list when
// the clipboard holds no file list; the error text when xclip cannot be started, or fails for another
// reason than a missing file list (no display, killed), so a broken clipboard is not shown as empty.
[[nodiscard]] zv::Result<std::vector<std::string>> clipboard_files();
// Puts "file://<path>\n" on the clipboard as text/uri-list. The error text when xclip cannot be started,
// the write fails, or xclip ends with a failure (its first line of standard error).
[[nodiscard]] zv::Status copy_file_clipboard(const std::string& path);

// The path when it is absolute, has no NUL and is the save_path of a *received* transfer; else
// "native.lanFileUnavailable" (or the store error's key). The user's own sent files are recorded too,
// but the page never gets to act on them through these commands.
[[nodiscard]] zv::Result<std::string> recorded_file_path(const lan_service::storage::Storage& store,
                                                         const std::string& path);
// As `recorded_file_path`, and the file must still be a regular file at that path: a symbolic link put
// where a received file was is refused rather than followed to whatever it names.
[[nodiscard]] zv::Result<std::string> received_file_in_place(const lan_service::storage::Storage& store,
                                                             const std::string& path);

}  // namespace zv::lan
