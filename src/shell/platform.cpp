/*
 * Connects the shell to the desktop: notifications, the login entry, links found in launch
 * arguments, relaunching and GTK file choosers. The dialog classes fill a DialogOptions and hand
 * it to open_dialog, which posts the work through App and answers later through a callback;
 * pick_blocking turns that callback into a wait by way of a promise. Autostart holds just two
 * paths, so the entry file on disk is the record of whether launch at login is on. DeepLinks
 * guards the last recorded links with a mutex, and notify sets up libnotify once per process.
 */
#include "src/shell/platform.hpp"

#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <limits.h>

#include "common/files.hpp"
#include "src/desktop/app_update.hpp"
#include "src/shell/app.hpp"
#include "src/shell/opener.hpp"
#include "src/shell/paths.hpp"
#include "src/state/storage.hpp"

extern char** environ;

namespace shell {

namespace fs = std::filesystem;

std::string host_name() {
  // Zero-filled and passed with one byte less than its size, so the text stays terminated even
  // when a long name is cut without a terminator.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string device_alias(std::string host) {
  const std::string suffix = ".local";
  // The size test comes first because the subtraction would wrap for a name shorter than the
  // suffix. One suffix goes at most: "desk.local.local" becomes "desk.local", and a bare ".local"
  // becomes empty and ends as the product name.
  if (host.size() >= suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
    host.erase(host.size() - suffix.size());
  // std::isspace is undefined for negative values, which the bytes of a non-ASCII name are where
  // char is signed, hence the unsigned parameter.
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!host.empty() && space(static_cast<unsigned char>(host.back()))) host.pop_back();
  std::size_t start = 0;
  while (start < host.size() && space(static_cast<unsigned char>(host[start]))) ++start;
  host.erase(0, start);
  return host.empty() ? kProductName : host;
}

zv::Status notify(const std::string& title, const std::string& body) {
  static std::once_flag once;
  static bool ready = false;
  // Threads that notify at the same time wait here for one initialisation. Its outcome is kept, so
  // after a failed first attempt later calls fail at once without trying again.
  std::call_once(once, [] { ready = notify_init(kProductName.c_str()); });
  if (!ready) return zv::fail("the notification service could not be initialised");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  notify_notification_set_app_name(n, kProductName.c_str());
  GError* err = nullptr;
  gboolean shown = notify_notification_show(n, &err);
  // The object can go before the outcome is examined: `shown` and `err` do not depend on it.
  g_object_unref(n);
  if (!shown) {
    std::string text = err ? err->message : "the notification could not be shown";
    if (err) g_error_free(err);
    return zv::fail(text);
  }
  return {};
}

// Works in two passes, Exec quoting first and desktop-entry string escaping second. For example
// a$b turns into "a\$b" with its quotes, then "a\\$b"; my app only gains the quotes; 50% needs
// none and becomes 50%%.
std::string desktop_exec_arg(const std::string& arg) {
  // Reserved characters of the Exec key force quoting; inside quotes ", `, $ and \ are escaped, and the
  // whole value is a desktop-entry string, where a backslash is itself written twice.
  const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument is quoted too, since without the quotes it would vanish from the command
  // line.
  bool quote = arg.empty() || arg.find_first_of(reserved) != std::string::npos;
  std::string inner;
  for (char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) inner += '\\';
    inner += c;
  }
  if (quote) inner = "\"" + inner + "\"";
  // This pass must see the finished first one, because the backslashes added there are doubled as
  // well: a literal backslash ends up as four. A percent sign is doubled because a single one
  // starts a field code.
  std::string out;
  for (char c : inner) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

std::string Autostart::entry_text() const {
  return std::string("[Desktop Entry]\n") + "Type=Application\n" + "Version=1.0\n" + "Name=" + kProductName + "\n" +
         "Comment=" + kProductName + " startup script\n" + "Exec=" + desktop_exec_arg(executable_.string()) + "\n" +
         "StartupNotify=false\n" + "Terminal=false\n";
}

// The whole entry is written anew on each call, so enabling again also brings the Exec line up to
// the present executable_.
zv::Status Autostart::enable() const { return storage::write_private(entry_, entry_text()); }

zv::Status Autostart::disable() const {
  std::error_code ec;
  // Removing a file that does not exist sets no error, so disabling twice succeeds.
  fs::remove(entry_, ec);
  if (ec) return zv::fail(ec.message());
  return {};
}

bool Autostart::is_enabled() const {
  std::error_code ec;
  // Presence alone counts, the content is not read. An error while checking reads as not enabled.
  return fs::is_regular_file(entry_, ec);
}

std::vector<std::string> DeepLinks::links_in(const std::vector<std::string>& args) const {
  std::vector<std::string> out;
  for (auto& a : args) {
    auto colon = a.find(':');
    // Skips arguments without a colon, such as plain flags, and those with nothing before it.
    if (colon == std::string::npos || colon == 0) continue;
    std::string scheme = a.substr(0, colon);
    // Just the copy used for the comparison is lowered; the link is returned as it was given. The
    // entries of schemes_ are compared as they stand, so they have to be lower case to match.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(schemes_.begin(), schemes_.end(), scheme) != schemes_.end()) out.push_back(a);
  }
  return out;
}

std::vector<std::string> DeepLinks::take(const std::vector<std::string>& args) {
  auto links = links_in(args);
  if (!links.empty()) {
    std::lock_guard lock(mu_);
    current_ = links;
  }
  return links;
}

std::optional<std::vector<std::string>> DeepLinks::current() const {
  std::lock_guard lock(mu_);
  // The copy is made while the lock is still held, so a concurrent take() cannot change the vector
  // halfway through.
  return current_;
}

zv::Result<fs::path> current_executable() {
  // Read at start: after an update replaced the file, /proc/self/exe names the deleted one, while the
  // remembered path holds the new program.
  const auto& p = app_update::own_program();
  if (!p) return zv::fail("the running program's path is unknown");
  return *p;
}

zv::Status spawn_replacement(const std::vector<std::string>& args) {
  auto exe = current_executable();
  if (!exe) return std::move(exe).take_error();
  std::vector<std::string> argv_s{exe->string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken after the last insertion, since growing argv_s could move its strings.
  // argv_s has to live until posix_spawn returns.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 0 of the new process reads from /dev/null, while output and error output stay those
  // of this process.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The new instance inherits nothing of ours beyond its standard streams (the old one's sockets
  // would otherwise stay bound in it).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return zv::fail(zv::os_error_text(rc));
  return {};
}

void open_dialog(App& app, DialogOptions options, std::function<void(std::optional<std::vector<std::string>>)> done) {
  // `app` is captured by reference and used when the closure runs, so it has to outlive the posted
  // work.
  app.post([&app, options = std::move(options), done = std::move(done)] {
    // `save` wins over `directory` when both are set.
    GtkFileChooserAction action = options.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), app.window("main"), action, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, options.save ? "_Save" : "_Open",
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK does not allow several selections in a save chooser, so `multiple` is dropped there.
    gtk_file_chooser_set_select_multiple(chooser, options.multiple && !options.save);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    for (const auto& wanted : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, wanted.name.c_str());
      for (const auto& extension : wanted.extensions) gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // the chooser takes the reference
    }
    if (options.default_path) {
      fs::path p(*options.default_path);
      std::error_code ec;
      // An existing folder is opened as it is. Otherwise the parent is opened and, when saving,
      // the last part is offered as the name: "/tmp/report.zip" gives "/tmp" and "report.zip",
      // while a bare "report.zip" sets just the name.
      if (fs::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
      } else {
        if (!p.parent_path().empty()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        if (options.save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      }
    }
    // Lives on the heap because the response arrives after this closure has returned; the handler
    // deletes it after calling it.
    auto* cb = new std::function<void(std::optional<std::vector<std::string>>)>(done);
    g_signal_connect(dialog, "response", reinterpret_cast<GCallback>(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* fn = static_cast<std::function<void(std::optional<std::vector<std::string>>)>*>(data);
                       std::optional<std::vector<std::string>> result;
                       // Responses other than accept, including closing the dialog's window, leave
                       // the result without a value, which means cancelled.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         result.emplace();
                         // The caller owns both the list and its strings, so each name is copied
                         // and freed in the loop and the nodes are freed after it.
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* f = files; f; f = f->next) {
                           result->emplace_back(static_cast<char*>(f->data));
                           g_free(f->data);
                         }
                         g_slist_free(files);
                       }
                       gtk_widget_destroy(GTK_WIDGET(d));
                       (*fn)(std::move(result));
                       delete fn;
                     }),
                     cb);
    // Shows the dialog without a nested main loop; the answer comes solely through the signal.
    gtk_widget_show(dialog);
  });
}

void ShellFileDialog::pick_file(const Filter& filter, std::function<void(Answer)> done) {
  DialogOptions options;
  options.filters = {filter};
  // The chooser is local-only, so an accepted answer is always a path.
  open_dialog(app_, std::move(options), [done = std::move(done)](std::optional<std::vector<std::string>> picked) {
    if (!picked || picked->empty()) {
      // Cancelling is an Answer with an empty path, not an error.
      done(Answer(std::optional<fs::path>()));
    } else {
      done(Answer(std::optional<fs::path>(picked->front())));
    }
  });
}

void ShellSaveDialog::save_file(const FileDialog::Filter& filter, const std::string& default_name,
                                std::function<void(FileDialog::Answer)> done) {
  using Answer = FileDialog::Answer;
  DialogOptions options;
  options.filters = {filter};
  options.save = true;
  // A bare name takes the non-folder branch of open_dialog, which puts it in the chooser's name
  // field.
  options.default_path = default_name;
  open_dialog(app_, std::move(options), [done = std::move(done)](std::optional<std::vector<std::string>> picked) {
    if (!picked || picked->empty()) {
      done(Answer(std::optional<fs::path>()));
    } else {
      done(Answer(std::optional<fs::path>(picked->front())));
    }
  });
}

std::optional<std::vector<std::string>> pick_blocking(App& app, DialogOptions options) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto promise = std::make_shared<std::promise<std::optional<std::vector<std::string>>>>();
  auto future = promise->get_future();
  open_dialog(app, std::move(options), [promise](auto result) { promise->set_value(std::move(result)); });
  // On the main thread this would wait forever, since that thread has to deliver the dialog's
  // response.
  return future.get();
}

}  // namespace shell

namespace shell {

void ShellLanDesktop::pick_files(std::function<void(std::optional<std::vector<std::string>>)> done) {
  DialogOptions options;
  options.multiple = true;
  open_dialog(app_, std::move(options), std::move(done));
}

void ShellLanDesktop::pick_folder(const std::string& start, std::function<void(std::optional<std::string>)> done) {
  DialogOptions options;
  options.directory = true;
  // A starting folder that does not exist makes the chooser open at its parent.
  options.default_path = start;
  open_dialog(app_, std::move(options), [done = std::move(done)](std::optional<std::vector<std::string>> picked) {
    if (!picked || picked->empty())
      done(std::nullopt);
    else
      done(picked->front());
  });
}

zv::Status ShellLanDesktop::reveal(const std::string& path) {
  // The file manager's own interface selects the file; without a session bus or a file manager that
  // offers it, the folder is opened instead.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus) {
    // Null when the path is not absolute; the call is then skipped and the folder is opened.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri) {
      const gchar* items[] = {uri, nullptr};
      // The format turns the null-terminated array into a string list, followed by an empty
      // startup id. The call blocks for up to 3000 ms, and its error is not collected because any
      // failure leads to the same fallback.
      GVariant* result = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
      g_free(uri);
      if (result) {
        g_variant_unref(result);
        g_object_unref(bus);
        return {};
      }
    }
    g_object_unref(bus);
  } else {
    g_clear_error(&error);
  }
  return open_detached(std::filesystem::path(path).parent_path().string());
}

}  // namespace shell
