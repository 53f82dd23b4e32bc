// Two real vesmark-clients, each in a network namespace of its own joined to the other by a veth pair,
// each with its own display, home, host name and session bus, started the way `make run` starts the
// client. Their LAN pages, driven from inside by clicks, exchange a text and two files: the sender adds
// the receiver by address, pairs, sends the text, pastes a file from its display's clipboard and picks
// another in the desktop's file chooser, resending it after the receiver declined it once; the
// receiver accepts the pairing and each file in its dialogs and opens the conversation that holds the
// text. The files must arrive byte for byte in the receiver's save folder, and both pages must show
// the finished transfers. Screenshots of both windows at each step are left in the test's output
// folder for a person to look at.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "xvfb_support.hpp"

namespace {

using namespace ui_client_test;

constexpr const char* kSenderAddress = "192.168.77.1";
constexpr const char* kReceiverAddress = "192.168.77.2";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tail(const fs::path& p, std::size_t n = 4000) {
  auto all = slurp(p);
  return all.size() > n ? all.substr(all.size() - n) : all;
}

std::optional<std::string> ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = zv::run_command(argv, 30s);
  if (!r) return r.error();
  if (!r->status.success()) return "ip failed: " + r->err;
  return std::nullopt;
}

// Two named namespaces with one link between them; removed with the object.
struct TwoHosts {
  std::string sender = "zvlan-a-" + std::to_string(::getpid());
  std::string receiver = "zvlan-b-" + std::to_string(::getpid());
  bool made = false;

  std::optional<std::string> create() {
    if (auto e = ip({"netns", "add", sender})) return e;
    made = true;
    if (auto e = ip({"netns", "add", receiver})) return e;
    const std::vector<std::vector<std::string>> steps = {
        {"-n", sender, "link", "add", "lan0", "type", "veth", "peer", "name", "lan1", "netns", receiver},
        {"-n", sender, "addr", "add", std::string(kSenderAddress) + "/24", "dev", "lan0"},
        {"-n", receiver, "addr", "add", std::string(kReceiverAddress) + "/24", "dev", "lan1"},
        {"-n", sender, "link", "set", "lan0", "up"},
        {"-n", receiver, "link", "set", "lan1", "up"},
        {"-n", sender, "link", "set", "lo", "up"},
        {"-n", receiver, "link", "set", "lo", "up"},
    };
    for (const auto& s : steps)
      if (auto e = ip(s)) return e;
    return std::nullopt;
  }
  ~TwoHosts() {
    if (!made) return;
    (void)ip({"netns", "del", sender});
    (void)ip({"netns", "del", receiver});
  }
};

// A file:// address for a text/uri-list: every byte outside the unreserved set and '/' escaped.
std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Types `path` into the file chooser the client shows on `display` and confirms it, as a user does: the
// chooser is the client's window that stands transient for another; its location field opens with
// Ctrl+L. Empty when done, else why not.
std::string pick_in_chooser(const std::string& display, const std::string& path) {
  const std::string window = chooser_window(display, 60s);
  if (window.empty()) return "no file chooser showed";
  // The location field completes inline while one types; the full path typed over it is what counts.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"windowfocus", "--sync", window}, {"key", "--clearmodifiers", "ctrl+l"}, {"type", "--delay", "30", path}, {"key", "Return"}}) {
    std::vector<std::string> argv{"env", "DISPLAY=" + display, "xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto done = zv::run_command(argv, 60s);
    if (!done || !done->status.success()) return "xdotool " + args[0] + " failed: " + (done ? done->err : done.error());
    std::this_thread::sleep_for(300ms);
  }
  return {};
}

// Takes a screenshot of one display as soon as its page reports a step with a `shot` name, so the
// picture shows that step even while the test body waits on the other side.
class Photographer {
 public:
  Photographer(std::string display, fs::path report, std::string prefix)
      : display_(std::move(display)), report_(std::move(report)), prefix_(std::move(prefix)), thread_([this] { run(); }) {}
  ~Photographer() {
    stop_ = true;
    thread_.join();
  }
  // Screenshots that failed, with why.
  std::vector<std::string> failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  void run() {
    std::size_t seen = 0;
    while (!stop_) {
      std::ifstream in(report_);
      std::size_t index = 0;
      for (std::string line; std::getline(in, line); ++index) {
        if (index < seen) continue;
        seen = index + 1;
        auto j = zv::parse_json(line);
        if (!j || !j->is_object() || !j->contains("shot") || !(*j)["shot"].is_string()) continue;
        auto done = screenshot(display_, prefix_ + (*j)["shot"].get<std::string>() + ".png");
        std::lock_guard lock(mu_);
        if (!done.ok()) failures_.push_back((*j)["shot"].get<std::string>() + ": " + done.error());
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  std::string display_;
  fs::path report_;
  std::string prefix_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> failures_;
  std::thread thread_;
};

struct Side {
  std::string role;
  std::string host;  // the machine's host name, which the client takes as its device name
  std::string name;  // the device name the peer sees
  std::string ns;
  fs::path root;
  fs::path report;
  fs::path log;
  std::string display;
  std::optional<zv::Child> xvfb;
  std::optional<zv::Child> client;
  std::optional<Photographer> photographer;
  GroupReaper reaper;
};

TEST(LanTwoClients, ExchangeATextAndFilesThroughTheirPages) {
  if (std::string tool; tools_missing(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";
  if (!tool_present("xclip")) GTEST_SKIP() << "xclip is not installed (scripts/install-deps installs it)";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (!tool_present("ip")) GTEST_SKIP() << "the ip tool (iproute2) is not installed";
  TwoHosts hosts;
  if (auto why = hosts.create()) {
    if (!hosts.made) GTEST_SKIP() << "cannot make a network namespace: " << *why;
    FAIL() << *why;
  }
  zv::TempDir dir("lan-two-clients");

  // The file: a MiB of noise under a name that needs escaping on the clipboard.
  const std::string file_name = "field notes 实验.pdf";
  const fs::path outbox = dir.path() / "outbox";
  fs::create_directories(outbox);
  const fs::path original = outbox / file_name;
  {
    std::mt19937_64 noise(37);
    std::string bytes(1024 * 1024 + 123, '\0');
    for (auto& b : bytes) b = static_cast<char>(noise());
    std::ofstream(original, std::ios::binary) << bytes;
  }
  // The second file is picked in the desktop's chooser by typing its path, so its name stays plain.
  const std::string second_name = "second-sample.csv";
  const fs::path second = outbox / second_name;
  {
    std::ofstream out(second, std::ios::binary);
    for (int i = 0; i < 4000; ++i) out << i << ",row " << i << ",\"quoted, field\"\r\n";
  }
  const std::string message = "Hello from the desk 你好 — line one\nline two";

  Side sender, receiver;
  auto set = [](Side& s, std::string role, std::string host, std::string name, std::string ns, fs::path root) {
    s.role = std::move(role);
    s.host = std::move(host);
    s.name = std::move(name);
    s.ns = std::move(ns);
    s.root = std::move(root);
  };
  // The sender renames itself on its page; the receiver keeps its host name.
  set(sender, "sender", "desk-alpha", "Desk Alpha", hosts.sender, dir.path() / "a");
  set(receiver, "receiver", "lab-beta", "lab-beta", hosts.receiver, dir.path() / "b");
  for (Side* s : {&sender, &receiver}) {
    fs::create_directories(s->root);
    s->report = s->root / "report.jsonl";
    s->log = s->root / "client.log";
    auto display = start_display();
    ASSERT_TRUE(display.ok()) << display.error();
    s->xvfb.emplace(std::move(display->first));
    s->display = display->second;
  }

  // The sender's display holds the file on its clipboard as a file list, as a file manager's copy does.
  std::ofstream(dir.path() / "clip.txt") << file_uri(original.string()) << "\r\n";
  zv::SpawnOptions x;
  x.env = std::map<std::string, std::string>{{"DISPLAY", sender.display}, {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}};
  x.null_output = true;
  auto owner = zv::spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", "text/uri-list", "-i", (dir.path() / "clip.txt").string()}, x);
  ASSERT_TRUE(owner.ok()) << owner.error();

  for (Side* s : {&sender, &receiver}) {
    Side& other = s == &sender ? receiver : sender;
    const fs::path script = s->root / "checks.js";
    {
      zv::json setup{{"role", s->role},
                     {"name", s->name},
                     {"peerName", other.name},
                     {"peerAddress", s == &sender ? kReceiverAddress : kSenderAddress},
                     {"text", message},
                     {"fileName", file_name},
                     {"secondFileName", second_name}};
      std::ofstream out(script);
      out << "window.VESMARK_LAN = " << setup.dump() << ";\n" << std::ifstream(std::string(LAN_CHECKS_SCRIPT)).rdbuf();
    }
    zv::SpawnOptions o;
    o.env = client_env(s->root, s->display, script.string(), s->report);
    (*o.env)["GSETTINGS_BACKEND"] = "keyfile";
    o.new_process_group = true;
    const int fd = ::open(s->log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    o.output_fd = fd;
    // Inside its namespace, the client reaches its display through the socket file: the server's
    // abstract socket belongs to the test's own namespace. Each machine has a host name of its own.
    auto client = zv::spawn({"ip", "netns", "exec", s->ns, "unshare", "--uts", "sh", "-c", R"(hostname "$0" && exec "$@")", s->host,
                             std::string(ZV_SOURCE_DIR) + "/scripts/run-main", ZV_BUILD_DIR},
                            o);
    ::close(fd);
    ASSERT_TRUE(client.ok()) << client.error();
    s->photographer.emplace(s->display, s->report, "lan-" + s->role + "-");
    s->reaper.group = client->pid();
    s->client.emplace(std::move(*client));
  }

  auto step = [](Side& s, const std::string& name, std::chrono::seconds limit) {
    auto seen = reported(s.report, name, limit);
    return seen ? *seen : zv::json{{"step", "nothing"}, {"waited-for", name}};
  };
  // The log, the report, and the crash log the client's watchdog keeps: a relaunched client writes no
  // log of its own.
  auto why = [](Side& s) {
    std::string crashes;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(s.root / "config", ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && it->path().parent_path().filename() == "crash-logs") crashes += tail(it->path());
    }
    return "\n" + s.role + " log:\n" + tail(s.log) + "\nreport:\n" + tail(s.report) + (crashes.empty() ? "" : "\ncrash log:\n" + crashes);
  };

  // The sender's new name is in force; the receiver goes by its host name.
  for (Side* s : {&sender, &receiver}) {
    auto named = step(*s, "named", 180s);
    ASSERT_EQ(named.value("step", ""), "named") << named.dump() << why(*s);
    EXPECT_EQ(named.value("alias", ""), s->name);
    EXPECT_EQ(named.at("fingerprint").get<std::string>().size(), 64u) << named.dump();
  }

  auto nearby = step(sender, "nearby", 120s);
  ASSERT_EQ(nearby.value("step", ""), "nearby") << nearby.dump() << why(sender);
  EXPECT_EQ(nearby.value("alias", ""), receiver.name);
  EXPECT_NE(nearby.value("address", "").find(kReceiverAddress), std::string::npos) << nearby.dump();

  auto pair_request = step(receiver, "pair-request", 120s);
  ASSERT_EQ(pair_request.value("step", ""), "pair-request") << pair_request.dump() << why(receiver);
  EXPECT_EQ(pair_request.value("subtitle", ""), "From " + sender.name);

  auto paired = step(sender, "paired", 120s);
  ASSERT_EQ(paired.value("step", ""), "paired") << paired.dump() << why(sender);
  EXPECT_EQ(paired.at("head").value("alias", ""), receiver.name);
  EXPECT_NE(paired.at("head").value("sub", "").find("Online"), std::string::npos) << paired.dump();
  EXPECT_NE(paired.at("notices").dump().find("Paired"), std::string::npos) << paired.dump();
  EXPECT_EQ(paired.value("empty", ""), "No messages yet — send a message or a file");

  // A paired device's text comes in without a question: the receiver's page tells of it, and its
  // conversation with the sender shows it.
  auto text_notice = step(receiver, "text-notice", 120s);
  ASSERT_EQ(text_notice.value("step", ""), "text-notice") << text_notice.dump() << why(receiver);
  for (auto& title : text_notice.at("dialogs")) EXPECT_NE(title.get<std::string>(), "Incoming text message") << text_notice.dump();
  auto text_sent = step(sender, "text-sent", 120s);
  ASSERT_EQ(text_sent.value("step", ""), "text-sent") << text_sent.dump() << why(sender);
  EXPECT_EQ(text_sent.value("composer", "?"), "");
  auto text_shown = step(receiver, "text-shown", 120s);
  ASSERT_EQ(text_shown.value("step", ""), "text-shown") << text_shown.dump() << why(receiver);
  EXPECT_EQ(text_shown.at("head").value("alias", ""), sender.name);

  auto file_request = step(receiver, "file-request", 120s);
  ASSERT_EQ(file_request.value("step", ""), "file-request") << file_request.dump() << why(receiver) << why(sender);
  ASSERT_EQ(file_request.at("files").size(), 1u) << file_request.dump();
  EXPECT_EQ(file_request.at("files")[0].value("name", ""), file_name);
  EXPECT_EQ(file_request.at("files")[0].value("size", ""), "1.0 MB");

  auto received = step(receiver, "file-received", 180s);
  ASSERT_EQ(received.value("step", ""), "file-received") << received.dump() << why(receiver);
  auto sent = step(sender, "file-sent", 180s);
  ASSERT_EQ(sent.value("step", ""), "file-sent") << sent.dump() << why(sender);

  // The sender's text row offered Paste, and the transfer was shown live before it finished.
  bool paste_enabled = false;
  for (auto& item : sent.at("items"))
    if (item.value("label", "") == "Paste") paste_enabled = !item.value("disabled", true);
  EXPECT_TRUE(paste_enabled) << sent.dump();
  EXPECT_FALSE(sent.at("liveSeen").is_null()) << sent.dump();
  // Each side's conversation: the text, then the finished file, in the right direction.
  for (auto [report, sending] : {std::pair{&sent, true}, {&received, false}}) {
    const auto& rows = report->at("rows");
    ASSERT_EQ(rows.size(), 2u) << report->dump();
    EXPECT_EQ(rows[0].value("text", ""), message) << report->dump();
    EXPECT_EQ(rows[0].value("sent", !sending), sending) << report->dump();
    EXPECT_EQ(rows[1].value("file", ""), file_name) << report->dump();
    EXPECT_EQ(rows[1].value("sent", !sending), sending) << report->dump();
    EXPECT_EQ(rows[1].value("sub", ""), "1.0 MB · ✓ Completed") << report->dump();
  }

  // Byte for byte in the receiver's save folder, inside the receiver's own home.
  const fs::path saved = received.value("savePath", "");
  ASSERT_FALSE(saved.empty()) << received.dump();
  EXPECT_EQ(saved.filename().string(), file_name);
  EXPECT_EQ(saved.parent_path(), fs::path(received.value("saveDirectory", ""))) << received.dump();
  EXPECT_EQ(saved.string().rfind(receiver.root.string(), 0), 0u) << saved;
  ASSERT_TRUE(fs::exists(saved)) << saved;
  EXPECT_TRUE(slurp(saved) == slurp(original)) << "the received file differs from the sent one";

  // The Send files button opens the desktop's chooser; the second file picked there goes the same way.
  auto chooser = step(sender, "chooser-opened", 60s);
  ASSERT_EQ(chooser.value("step", ""), "chooser-opened") << chooser.dump() << why(sender);
  const std::string picked = pick_in_chooser(sender.display, second.string());
  if (!picked.empty()) (void)screenshot(sender.display, "lan-sender-chooser-failed.png");
  ASSERT_EQ(picked, "");
  auto second_request = step(receiver, "second-request", 120s);
  ASSERT_EQ(second_request.value("step", ""), "second-request") << second_request.dump() << why(receiver);
  EXPECT_EQ(second_request.at("files"), zv::json::array({second_name})) << second_request.dump();
  // Declined once: the sender's row ends as failed and offers Resend, which asks the receiver again.
  auto second_failed = step(sender, "second-failed", 120s);
  ASSERT_EQ(second_failed.value("step", ""), "second-failed") << second_failed.dump() << why(sender);
  EXPECT_EQ(second_failed.value("sub", "").find("Failed"), second_failed.value("sub", "").size() - 6) << second_failed.dump();
  auto second_resent = step(receiver, "second-resent", 120s);
  ASSERT_EQ(second_resent.value("step", ""), "second-resent") << second_resent.dump() << why(receiver);
  EXPECT_EQ(second_resent.at("files"), zv::json::array({second_name})) << second_resent.dump();
  auto second_received = step(receiver, "second-received", 180s);
  ASSERT_EQ(second_received.value("step", ""), "second-received") << second_received.dump() << why(receiver);
  auto second_sent = step(sender, "second-sent", 180s);
  ASSERT_EQ(second_sent.value("step", ""), "second-sent") << second_sent.dump() << why(sender);
  for (auto* report : {&second_sent, &second_received}) {
    ASSERT_EQ(report->at("rows").size(), 3u) << report->dump();
    EXPECT_EQ(report->at("rows")[2].value("file", ""), second_name) << report->dump();
  }
  const fs::path saved_second = second_received.value("savePath", "");
  EXPECT_EQ(saved_second.parent_path(), saved.parent_path()) << second_received.dump();
  EXPECT_TRUE(slurp(saved_second) == slurp(second)) << "the second received file differs from the sent one";

  for (Side* s : {&sender, &receiver}) {
    ASSERT_EQ(step(*s, "done", 60s).value("step", ""), "done") << why(*s);
    EXPECT_EQ(s->photographer->failures(), std::vector<std::string>{}) << s->role;
    auto ended = s->client->wait_for(90s);
    ASSERT_TRUE(ended) << s->role << " did not exit" << why(*s);
    EXPECT_EQ(ended->code, 0) << why(*s);
  }
}

}  // namespace
