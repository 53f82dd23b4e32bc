#include "src/shell/client.hpp"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "common/files.hpp"
#include "src/ipc/app_context.hpp"
#include "src/state/app_dirs.hpp"
#include "src/ipc/capabilities.hpp"
#include "src/ipc/command_tables.hpp"
#include "src/diagnostics/availability.hpp"
#include "src/desktop/app_icons.hpp"
#include "src/diagnostics/connections.hpp"
#include "src/diagnostics/network_info.hpp"
#include "src/diagnostics/probe.hpp"
#include "src/diagnostics/tray_speed.hpp"
#include "src/diagnostics/quality_report.hpp"
#include "src/state/network_commands.hpp"
#include "src/lifecycle/connection.hpp"
#include "src/state/core.hpp"
#include "src/ipc/dispatcher.hpp"
#include "src/lifecycle/exit_hook.hpp"
#include "src/lifecycle/port_reclaim.hpp"
#include "src/lifecycle/supervision.hpp"
#include "src/lifecycle/watchdog.hpp"
#include "src/state/network_settings.hpp"
#include "src/state/settings_store.hpp"
#include "src/tun/tun_service.hpp"
#include "src/lifecycle/unix_proxy.hpp"
#include "src/state/state_commands.hpp"
#include "src/lan/lan_transfer.hpp"
#include "src/lan/lan_files.hpp"
#include "src/shell/app.hpp"
#include "src/shell/ipc.hpp"
#include "src/shell/log_sink.hpp"
#include "src/shell/opener.hpp"
#include "src/shell/platform.hpp"
#include "src/shell/plugin_commands.hpp"
#include "src/shell/single_instance.hpp"
#include "src/shell/test_hooks.hpp"
#include "src/shell/tray.hpp"
#include "src/desktop/app_update.hpp"
#include "src/desktop/notifier.hpp"
#include "src/desktop/shortcuts.hpp"
#include "src/desktop/x11_hotkeys.hpp"

namespace client {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kContextStackBytes = 8u << 20;  // 8,388,608

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  // Threads (the run time, the single-instance listener) are still running; no static destructors.
  ::_exit(kFatalStatus);
}

[[noreturn]] void fatal_start(const std::string& error) { fatal(std::string(kStartFailed) + ": " + error); }

// mkdir -p with the system's error text: an existing non-directory in the way is "File exists".
zv::Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = make_dirs(dir.parent_path()); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int e = errno;
  if (e == EEXIST && fs::is_directory(dir, ec)) return {};
  return zv::fail(zv::os_error_text(e));
}

// The shell's side of the interfaces the headless modules ask for.
class ShellServices final : public EventSink, public AppDirs, public LogSink {
 public:
  ShellServices(shell::App& app, const shell::AppPaths& paths) : app_(app), paths_(paths) {}
  zv::Status emit(std::string_view event, const zv::ordered_json& payload) override {
    app_.emit(std::string(event), payload.dump(-1, ' ', false, zv::ordered_json::error_handler_t::replace));
    return {};
  }
  [[nodiscard]] zv::Result<fs::path> config_dir() const override { return paths_.config_dir(); }
  [[nodiscard]] bool accepts_info() const override {
    return shell::log_sink::accepts(shell::log_sink::Level::Info, kLogTarget);
  }
  void info(std::string_view text) override { shell::log_sink::info(kLogTarget, text); }

  static constexpr const char* kLogTarget = "vesmark_client";

 private:
  shell::App& app_;
  const shell::AppPaths& paths_;
};

struct ContextJob {
  std::optional<zv::app_context::Context> context;
  bool failed = false;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context.emplace(zv::app_context::build_context());
  } catch (...) {
    job->failed = true;
  }
  return nullptr;
}

// Builds the application context on its own named thread with an 8 MiB stack and waits for it.
zv::app_context::Context make_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
  ContextJob job;
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack: " + zv::os_error_text(rc));
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    std::fprintf(stderr, "the generated application context panicked during creation\n");
    std::fflush(stderr);
    ::_exit(kFatalStatus);
  }
  return std::move(*job.context);
}

// ---- setup_app -------------------------------------------------------------------------------------------

zv::Status setup_app(shell::App& app, const SharedCore& core, zv::dispatcher::ManagedState& state,
                     zv::dispatcher::Runtime& runtime, const std::vector<std::string>& launch_args) {
  const shell::AppPaths& paths = app.paths();
  // 1. The settings store (opening never fails; a broken store answers its error later).
  auto data = paths.data_dir();
  if (!data) return std::move(data).take_error();
  state.manage<SettingsStore>(SettingsStore::open(*data / "vesmark-settings.json"));

  // 2. The LAN service's data directory.
  auto data_again = paths.data_dir();
  if (!data_again) return std::move(data_again).take_error();
  if (auto lan = make_dirs(*data_again / "lan"); !lan) return lan;
  {
    // 3-6. The LAN configuration of this run, its state, and the background start.
    lan_service::LanConfig lan;
    lan.data_dir = *data_again / "lan";
    lan.receive_dir = paths.download_dir().value_or(lan.data_dir);
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    lan.alias = zv::lan::default_alias(host);
    lan.device_type = zv::lan::detect_device_type();
    // The LAN service's warnings (the receiver's exit, no usable interface, discovery and mDNS) are
    // the ones the interface sends the user to the log for.
    lan_service::ServiceOptions lan_options;
    lan_options.log = [](lan_service::discovery::LogLevel level, std::string_view target, const std::string& text) {
      using lan_service::discovery::LogLevel;
      const auto to = level == LogLevel::Warning ? shell::log_sink::Level::Warn
                      : level == LogLevel::Info  ? shell::log_sink::Level::Info
                                                 : shell::log_sink::Level::Debug;
      shell::log_sink::write(to, target, text);
    };
    auto lan_state = std::make_shared<zv::lan::LanTransferState>(lan, runtime.io().get_executor(), lan_options);
    if (state.manage<zv::lan::LanTransferState>(lan_state)) {
      EventSink* sink = state.find<EventSink>();
      if (sink)
        boost::asio::co_spawn(runtime.io(), zv::lan::autostart(*sink, *lan_state), boost::asio::detached);
    }
  }

  // 5. The main window: hidden until the interface has booted, and sized.
  if (GtkWindow* main = app.window("main")) {
    gtk_widget_hide(GTK_WIDGET(main));
    gtk_window_set_resizable(main, TRUE);
    GdkGeometry hints{};
    hints.min_width = 820;
    hints.min_height = 650;
    gtk_window_set_geometry_hints(main, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_resize(main, 960, 670);
  }

  // 6. The configuration directory.
  auto config = paths.config_dir();
  if (!config) return std::move(config).take_error();
  if (auto made = make_dirs(*config); !made) return made;

  // 7. State-file paths and the network settings, under the Core lock.
  {
    auto locked = core->lock();
    if (locked.poisoned()) fatal("connection state lock");
    Core& c = *locked;
    c.push_log("log.logRetention");
    c.intent_path = *config / "connection-intent.json";
    // The crash watchdog; without one the client runs on with an inactive guard.
    std::shared_ptr<watchdog::Guard> guard;
    if (auto started = watchdog::Guard::start(*config, launch_args)) {
      guard = std::move(*started);
    } else {
      watchdog::log_supervisor_failure(c, started.error());
      guard = std::make_shared<watchdog::Guard>();
    }
    state.manage<watchdog::Guard>(guard);
    c.proxy_backup_path = *config / "proxy-backup.json";
    c.tun_service_path = *config / "tun-service.json";
    // A desktop proxy left set by a run that ended without cleaning up is put back.
    if (auto restored = restore_saved_proxy(c); !restored) c.push_log(restored.error());
    auto loaded = network_settings::load(*config / "network-settings.json");
    if (loaded) {
      c.network_settings = std::move(*loaded);
    } else {
      c.push_log(loaded.error());
    }
  }

  // 8. The core watcher, for the rest of the process.
  connection::Environment watch_env;
  watch_env.sink = state.find<EventSink>();
  supervision::watch_child(core, std::move(watch_env));
  return {};
}

}  // namespace

int run(int argc, char** argv) {
  // A peer closing a socket or pipe early must not end the client.
  ::signal(SIGPIPE, SIG_IGN);
  // Remembered before anything can replace the file, for the relaunch after an update.
  (void)app_update::own_program();
  std::vector<std::string> args(argv, argv + argc);
  shell::AppPaths paths(shell::process_env());

  // 1-2. The connection state and the second handle on its interrupt flag.
  auto core = std::make_shared<Guarded<Core>>();
  ConnectInterrupt interrupt;
  {
    auto locked = core->lock();
    if (locked.poisoned()) fatal("fresh core lock");
    interrupt = locked->interrupt;
  }

  // 3. Platform plugins, in their fixed order.
  // Single instance: a later launch hands its command line to the running client and ends here.
  std::unique_ptr<shell::SingleInstance> instance;
  {
    std::error_code ec;
    auto socket = paths.instance_socket();
    auto acquired = socket ? shell::SingleInstance::acquire(*socket, {args, fs::current_path(ec).string()})
                           : zv::Result<shell::SingleInstance::Outcome>(std::move(socket).take_error());
    if (acquired && acquired->forwarded) return 0;
    if (acquired) {
      instance = std::move(acquired->instance);
    } else {
      // Without the socket the client still runs; it only cannot pass later launches on.
      std::fprintf(stderr, "single instance unavailable: %s\n", acquired.error().c_str());
    }
  }
  // Deep links: the links this launch was started with are the current ones.
  shell::DeepLinks deep_links;
  deep_links.take(args);
  // Log sink: one file in the log directory, level info.
  auto log_dir = paths.log_dir();
  // Autostart: the program itself, no extra launch arguments.
  auto exe = shell::current_executable();
  auto autostart_dir = paths.autostart_dir();
  shell::Autostart autostart(autostart_dir ? *autostart_dir / (std::string(shell::kProductName) + ".desktop")
                                           : fs::path(),
                             exe ? *exe : fs::path(argv[0]));
  // Window state: the position only, next to the client's other configuration.
  auto config_dir = paths.config_dir();

  // 4. Managed state.
  zv::dispatcher::Runtime runtime;
  zv::dispatcher::ManagedState state;
  state.manage<Guarded<Core>>(core);
  state.manage<ConnectInterrupt>(std::make_shared<ConnectInterrupt>(interrupt));
  // Until the TUN service can be installed, releasing its kill switch only clears the flags.
  state.manage<TunGuard>(std::make_shared<tun_service::ServiceTunGuard>());
  state.manage<port_reclaim::Reclaimer>(std::make_shared<port_reclaim::Reclaimer>());
  // The public test hosts; probe configuration files of a client that died hold node credentials.
  auto probe_hosts = std::make_shared<probe::Settings>();
  shell::apply_test_probe_hosts(*probe_hosts);
  state.manage<probe::Settings>(probe_hosts);
  state.manage<unlock::Settings>(std::make_shared<unlock::Settings>());
  probe::sweep_stale();
  auto outside = std::make_shared<network_info::Settings>();
  shell::apply_test_outside_hosts(*outside);
  state.manage<network_info::Settings>(outside);
  state.manage<network_info::ProxyInspector>(
      std::make_shared<network_info::ProxyInspector>([](std::uint16_t port) { return unix_proxy::matches_current(port); }));
  state.manage<connections::IconLoader>(std::make_shared<connections::IconLoader>(
      [](const std::string& program) { return app_icons::load(program); }));
  auto traffic = std::make_shared<Guarded<tray_speed::TrafficState>>();
  auto monitor = std::make_shared<Guarded<connections::Monitor>>();
  auto interest = std::make_shared<connections::Interest>();
  state.manage<Guarded<tray_speed::TrafficState>>(traffic);
  state.manage<Guarded<connections::Monitor>>(monitor);
  state.manage<connections::Interest>(interest);

  // 6. The application context.
  const zv::app_context::Context context = make_context();

  // 7. Build the application: the shell, its plugins' set-up, the window, then setup_app.
  if (!gtk_init_check(&argc, &argv)) fatal_start("cannot open the display");
  if (!log_dir) fatal_start(log_dir.error());
  if (auto sink = shell::log_sink::install({*log_dir / (std::string(shell::kProductName) + ".log")}); !sink)
    fatal_start(sink.error());

  shell::App app(paths);
  ShellServices services(app, paths);
  set_log_sink(&services);
  shell::XdgOpener opener;
  shell::ShellFileDialog file_dialog(app);
  shell::ShellSaveDialog save_dialog(app);
  // Non-owning handles: these live on this frame for as long as the event loop runs.
  state.manage<EventSink>(std::shared_ptr<EventSink>(std::shared_ptr<void>(), &services));
  state.manage<AppDirs>(std::shared_ptr<AppDirs>(std::shared_ptr<void>(), &services));
  state.manage<Opener>(std::shared_ptr<Opener>(std::shared_ptr<void>(), &opener));
  state.manage<FileDialog>(std::shared_ptr<FileDialog>(std::shared_ptr<void>(), &file_dialog));
  state.manage<quality_report::SaveDialog>(
      std::shared_ptr<quality_report::SaveDialog>(std::shared_ptr<void>(), &save_dialog));
  shell::ShellLanDesktop lan_desktop(app);
  state.manage<zv::lan::LanDesktop>(std::shared_ptr<zv::lan::LanDesktop>(std::shared_ptr<void>(), &lan_desktop));

  // 5. The command dispatcher behind the permission check.
  zv::dispatcher::Dispatcher dispatcher(runtime, state);
  if (auto tables = zv::command_tables::install_commands(dispatcher); !tables) fatal_start(tables.error());
  bool relaunch = false;
  std::unique_ptr<shell::WindowStateStore> window_state_owner;
  if (config_dir) window_state_owner = std::make_unique<shell::WindowStateStore>(*config_dir / shell::kWindowStateFile);
  shell::WindowStateStore* window_state = window_state_owner.get();
  // Updates: the configured endpoints and key unless the user's updater.json names others.
  auto update_settings = std::make_shared<app_update::Settings>(app_update::default_settings());
  if (config_dir) {
    if (auto loaded = app_update::load_settings(*config_dir / "updater.json", *update_settings)) {
      *update_settings = std::move(*loaded);
    } else {
      std::fprintf(stderr, "%s\n", loaded.error().c_str());
    }
  }
  if (outside->ca_file) update_settings->ca_file = outside->ca_file;  // set only by test builds
  shell::apply_test_update_endpoints(*update_settings);
  auto update_resources = std::make_shared<app_update::Resources>();
  state.manage<app_update::Settings>(update_settings);
  state.manage<app_update::Resources>(update_resources);
  shell::PluginContext plugins{app, deep_links, autostart, window_state, [&] {
                                 relaunch = true;
                                 app.request_exit(0);
                               },
                               update_settings.get(), update_resources.get()};
  const zv::capabilities::Authority& authority = context.authority;
  app.set_command_handler([&](const std::string& cmd, zv::json cmd_args, const std::string& label,
                              shell::ReplyFn reply) {
    // Only pages of the application's own content reach this point (the shell refuses others).
    zv::capabilities::Caller caller{label, label, true};
    if (cmd.rfind("plugin:", 0) != 0)
      return zv::command_tables::answer_page_call(dispatcher, authority, caller, {cmd, std::move(cmd_args), reply});
    if (auto allowed = authority.check(cmd, caller); !allowed) return reply(std::move(allowed).take_error());
    if (!shell::handle_plugin_command(plugins, cmd, cmd_args, label, reply))
      reply(zv::fail(zv::dispatcher::unknown_command_text(cmd)));
  });
  app.set_assets([&context](std::string_view path) {
    shell::Asset out;
    auto served = context.serve(path);
    if (!served) {
      out.mime = "text/plain";
      out.body = served.error();
      return out;
    }
    out.body = std::move(served->bytes);
    out.mime = std::move(served->mime_type);
    out.csp = std::move(served->csp);
    return out;
  });
  if (window_state_owner) app.set_window_state(std::move(window_state_owner));
  shell::install_test_hooks(app, core, services);

  const auto& w = context.main_window;
  shell::WindowOptions main_window;
  main_window.label = std::string(w.label);
  main_window.page = std::string(w.url);
  main_window.title = std::string(w.title);
  main_window.width = static_cast<int>(w.width);
  main_window.height = static_cast<int>(w.height);
  main_window.min_width = static_cast<int>(w.min_width);
  main_window.min_height = static_cast<int>(w.min_height);
  main_window.visible = w.visible;
  main_window.decorations = w.decorations;
  main_window.resizable = w.resizable;
  if (auto created = app.create_window(main_window); !created) fatal_start(created.error());

  if (auto setup = setup_app(app, core, state, runtime, std::vector<std::string>(args.begin() + 1, args.end()));
      !setup)
    fatal_start(setup.error());

  // The tray, then the global shortcuts (their presses reach the same handlers as the menu).
  auto tray_images = paths.cache_dir();
  if (!tray_images) fatal_start(tray_images.error());
  auto tray = shell::Tray::setup(app, *tray_images / "tray");
  if (!tray) fatal_start(tray.error());
  state.manage<tray::SyncTarget>(*tray);
  // Without a tray host a hidden window could not be brought back: closing it quits instead.
  app.set_close_ends_program([] { return !shell::Tray::host_present(); });
  notifications::DesktopNotifier notifier;
  state.manage<notifications::Notifier>(std::shared_ptr<notifications::Notifier>(std::shared_ptr<void>(), &notifier));
  shell::MainWindowToggle window_toggle(app);
  std::shared_ptr<shortcuts::Controls> shortcut_controls;
  std::mutex shortcut_mutex;
  const char* display_name = gdk_display_get_name(gdk_display_get_default());
  auto hotkeys = x11_hotkeys::Facility::open(display_name ? display_name : "", [&](std::uint32_t id, bool pressed) {
    std::shared_ptr<shortcuts::Controls> controls;
    {
      std::lock_guard lock(shortcut_mutex);
      controls = shortcut_controls;
    }
    if (controls) controls->on_press(id, pressed, &window_toggle, &services);
  });
  // Without an X server the client still runs; saving enabled shortcuts then reports them unavailable.
  std::shared_ptr<shortcuts::Facility> facility;
  if (hotkeys) {
    facility = std::move(*hotkeys);
  } else {
    std::fprintf(stderr, "global shortcuts unavailable: %s\n", hotkeys.error().c_str());
    facility = std::make_shared<x11_hotkeys::Unavailable>(hotkeys.error());
  }
  auto shortcuts_ready = shortcuts::setup(*facility, services);
  if (!shortcuts_ready) fatal_start(shortcuts_ready.error());
  {
    std::lock_guard lock(shortcut_mutex);
    shortcut_controls = *shortcuts_ready;
  }
  state.manage<shortcuts::Facility>(facility);
  state.manage<shortcuts::Controls>(*shortcuts_ready);
  // Presses are not recorded while the window is left or closed.
  app.on_window_event([controls = *shortcuts_ready](const std::string& label, shell::WindowEvent) {
    if (label == "main") controls->set_recording(false);
  });

  // The live traffic: the speed stream of each core start, rendered into the tray, and the connection
  // monitor, which samples only while the main window is mapped.
  LogHandle core_logs;
  {
    auto locked = core->lock();
    core_logs = locked->logs;
  }
  tray_speed::start(runtime, core, traffic, *tray, core_logs);
  auto main_visible = std::make_shared<std::atomic<bool>>(false);
  if (GtkWindow* main = app.window("main")) {
    main_visible->store(gtk_widget_get_mapped(GTK_WIDGET(main)));
    auto on_map = +[](GtkWidget*, gpointer flag) { static_cast<std::atomic<bool>*>(flag)->store(true); };
    auto on_unmap = +[](GtkWidget*, gpointer flag) { static_cast<std::atomic<bool>*>(flag)->store(false); };
    g_signal_connect(main, "map", G_CALLBACK(on_map), main_visible.get());
    g_signal_connect(main, "unmap", G_CALLBACK(on_unmap), main_visible.get());
  }
  connections::start(runtime, core, monitor, interest, [main_visible] { return main_visible->load(); });
  // Quitting tears the connection down on the exit request and again on the exit itself.
  app.on_run_event([&](shell::RunEvent event) {
    exit_hook::handle_run_event(
        event == shell::RunEvent::ExitRequested ? exit_hook::RunEvent::ExitRequested : exit_hook::RunEvent::Exit, *core,
        interrupt, *state.find<TunGuard>(), state.find<watchdog::Guard>());
  });

  // Later launches: their links become the deep-link event, then the window comes to the front.
  if (instance) {
    instance->serve([&](shell::SecondLaunch launch) {
      auto links = deep_links.take(launch.args);
      if (!links.empty()) app.emit(shell::ipc::kDeepLinkEvent, zv::json(links).dump(-1, ' ', false, zv::json::error_handler_t::replace));
      app.show_main();
    });
  }

  // 8. The event loop. The session's end and Ctrl+C ask for a normal exit.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(sig, +[](gpointer data) -> gboolean {
      static_cast<shell::App*>(data)->request_exit(0);
      return G_SOURCE_CONTINUE;
    }, &app);
  }
  int status = app.run();
  // Peers receiving from us learn that those uploads ended, rather than waiting on them.
  if (auto* lan = state.find<zv::lan::LanTransferState>()) lan->quit(std::chrono::seconds(6));
  set_log_sink(nullptr);
  if (relaunch) {
    instance.reset();  // the new process must find the socket free
    std::vector<std::string> again(args.begin() + 1, args.end());
    if (auto spawned = shell::spawn_replacement(again); !spawned)
      std::fprintf(stderr, "relaunch failed: %s\n", spawned.error().c_str());
  }
  // Tasks of the run time may still hold handles on the state above; end the process here rather than
  // unwind it under them.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace client
