// Our mDNS responder and browser against python3-zeroconf and Avahi inside network namespaces of the
// test's own: each resolves our record with its TXT properties, and we resolve theirs.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <sstream>

#include "common/files.hpp"
#include "common/process.hpp"
#include "lan-service/src/bonjour.hpp"
#include "netns_support.hpp"

namespace {

using namespace lan_service;
using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;

// Reads whole lines from `fd` until `want` accepts one or `limit` has passed.
std::optional<std::string> read_line_until(int fd, std::chrono::seconds limit, const std::function<bool(const std::string&)>& want) {
  // Holds the unfinished line between reads. It is local, so whatever was read after the accepted
  // line is lost on return, and a second call on the same descriptor would not see it.
  std::string buffer;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The short wait lets the loop look at the deadline again at least about every half second
    // while the peer is silent. A timeout and a failed poll are both retried, so the function may
    // return slightly after the limit.
    if (::poll(&p, 1, 500) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // End of stream or a read error ends the wait early, for instance when the peer has exited. A
    // last line without a newline is not offered to `want`.
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // One read may bring several lines or just part of one. Complete lines are offered in order,
    // and the rest stays in the buffer until its newline arrives.
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (want(line)) return line;
    }
  }
  return std::nullopt;
}

TEST(LanMdnsPeer, ZeroconfResolvesOurRecordAndWeResolveIts) {
  if (auto why = lan_test::own_namespace()) GTEST_SKIP() << *why;
  // Importing the module in a separate interpreter shows whether it is installed, and a missing
  // module skips the test instead of failing it.
  auto has_zeroconf = zv::run_command({"/usr/bin/python3", "-c", "import zeroconf"}, 30s);
  if (!has_zeroconf || !has_zeroconf->status.success()) GTEST_SKIP() << "python3-zeroconf is not installed";
  // The process id in the namespace names keeps test processes that run at the same time from
  // colliding.
  auto tag = std::to_string(::getpid());
  lan_test::NamedNamespace a("zv-zc-a-" + tag), b("zv-zc-b-" + tag);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(lan_test::link_pair(a, b));
  // Our responder is started and stopped through this loop, which has entered namespace a. The
  // Python peer runs in b, so the records have to cross the link between the two.
  lan_test::NamespaceLoop la(a.name());
  ASSERT_TRUE(la.entered());
  lan_test::Heard heard;
  // The first eight characters of the fingerprint end up in the instance name and the host name,
  // which is why "aaaaaaaa" is expected in both below.
  const std::string fp_a(64, 'a'), fp_b(64, 'b');
  auto ours = la.call([&] {
    return bonjour::Bonjour::start(la.ex(), "Desk.A", protocol::DeviceType::Desktop, fp_a, 53317, heard.sender());
  });
  ASSERT_TRUE(ours.ok()) << ours.error().text();

  zv::SpawnOptions opt;
  // The peer prints what it resolves as JSON on its standard output, and the test reads that
  // through a pipe.
  opt.capture_stdout = true;
  // The peer announces plain HTTP and no version; what we hand on is https and version 2 all the same.
  auto peer = zv::spawn({"ip", "netns", "exec", b.name(), "/usr/bin/python3", ZV_ZEROCONF_PEER, "PeerPhone",
                         "192.168.77.2", "53318", "fp=" + fp_b, "alias=Peer Phone", "type=mobile", "proto=http"},
                        opt);
  ASSERT_TRUE(peer.ok()) << peer.error();

  nlohmann::json seen;
  auto line = read_line_until(peer->stdout_fd(), 60s, [&](const std::string& l) {
    // The peer's "ready" may share a line with the first record (two threads print).
    auto brace = l.find('{');
    if (brace == std::string::npos || l.find("Desk_A-aaaaaaaa._localsend._tcp.local.") == std::string::npos) return false;
    // With exceptions turned off, a broken line gives a discarded value. The predicate then
    // returns false and waits for the next line. On success `seen` keeps the parsed record for the
    // checks after the wait.
    seen = nlohmann::json::parse(l.substr(brace), nullptr, false);
    return !seen.is_discarded();
  });
  ASSERT_TRUE(line) << "zeroconf did not resolve our record";
  EXPECT_EQ(seen["port"], 53317);
  EXPECT_EQ(seen["server"], "zorvantel-aaaaaaaa.local.");
  // The whole list is compared, so publishing a further address, such as the loopback one, would
  // fail here.
  EXPECT_EQ(seen["addresses"], nlohmann::json::array({"192.168.77.1"}));
  // The alias keeps its dot in TXT, whereas the instance name carries "Desk_A", because a dot
  // separates labels in a DNS name. Comparing the whole object also catches a property too many.
  EXPECT_EQ(seen["txt"], nlohmann::json({{"fp", fp_a}, {"alias", "Desk.A"}, {"type", "desktop"}, {"proto", "https"}, {"v", "2"}}));

  transport::Discovered found;
  ASSERT_TRUE(heard.wait_for_fp(fp_b, 60s, &found)) << "we did not resolve zeroconf's record";
  // Address and port are those the peer was told to announce on its command line, so the port
  // comes from its service record and is not the mDNS port.
  EXPECT_EQ(found.addr, boost::asio::ip::tcp::endpoint(make_address_v4("192.168.77.2"), 53318));
  EXPECT_EQ(found.device.alias, "Peer Phone");
  // The peer's "type=mobile" is read as another spelling of Phone.
  EXPECT_EQ(found.device.device_type, protocol::DeviceType::Phone);
  EXPECT_EQ(found.device.version, "2");
  EXPECT_EQ(found.device.protocol, protocol::TransportProtocol::Https);
  peer->terminate();
  // Locals are destroyed in reverse order, `heard` before the loop, so the responder is stopped
  // here while both still exist. The lambda returns a value because call hands back the result of
  // what it runs.
  la.call([&] {
    ours.value().stop();
    return 0;
  });
}

// An alias of 25 CJK characters (75 bytes) does not fit a DNS label: the instance name is cut to 18 of
// them (54 bytes) before "-" and the fingerprint characters, and zeroconf finds it with the whole alias
// in TXT.
TEST(LanMdnsPeer, ZeroconfFindsALongCjkAliasUnderItsCutName) {
  if (auto why = lan_test::own_namespace()) GTEST_SKIP() << *why;
  auto has_zeroconf = zv::run_command({"/usr/bin/python3", "-c", "import zeroconf"}, 30s);
  if (!has_zeroconf || !has_zeroconf->status.success()) GTEST_SKIP() << "python3-zeroconf is not installed";
  auto tag = std::to_string(::getpid());
  lan_test::NamedNamespace a("zv-zk-a-" + tag), b("zv-zk-b-" + tag);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(lan_test::link_pair(a, b));
  lan_test::NamespaceLoop la(a.name());
  ASSERT_TRUE(la.entered());
  lan_test::Heard heard;
  std::string alias, cut;
  // The character takes three bytes in UTF-8, so the whole alias has 75 and the expected cut has
  // 18 * 3 = 54.
  for (int i = 0; i < 25; ++i) alias += "\u6d4b";
  for (int i = 0; i < 18; ++i) cut += "\u6d4b";
  const std::string fp_a(64, 'c');
  auto ours = la.call([&] {
    return bonjour::Bonjour::start(la.ex(), alias, protocol::DeviceType::Desktop, fp_a, 53317, heard.sender());
  });
  ASSERT_TRUE(ours.ok()) << ours.error().text();

  zv::SpawnOptions opt;
  opt.capture_stdout = true;
  // This peer is here to listen. It announces a fingerprint but no alias, and its own record is
  // not checked.
  auto peer = zv::spawn({"ip", "netns", "exec", b.name(), "/usr/bin/python3", ZV_ZEROCONF_PEER, "Listener",
                         "192.168.77.2", "53318", "fp=" + std::string(64, 'd')},
                        opt);
  ASSERT_TRUE(peer.ok()) << peer.error();
  // The label is exactly full: 54 bytes of alias, one for "-" and eight of fingerprint make 63,
  // the most a DNS label can hold.
  const std::string wanted = cut + "-cccccccc._localsend._tcp.local.";
  nlohmann::json seen;
  auto line = read_line_until(peer->stdout_fd(), 60s, [&](const std::string& l) {
    // The peer's "ready" may share a line with the first record (two threads print).
    auto brace = l.find('{');
    if (brace == std::string::npos) return false;
    auto j = nlohmann::json::parse(l.substr(brace), nullptr, false);
    // The order of the tests matters: a discarded value must be ruled out before its keys are
    // looked at. Records under other names, the peer's own among them, are passed over until ours
    // arrives.
    if (j.is_discarded() || !j.contains("name") || j["name"] != wanted) return false;
    seen = j;
    return true;
  });
  ASSERT_TRUE(line) << "zeroconf did not find our record under its cut name";
  // The cut affects the instance name alone; the alias in TXT must still be the full 25
  // characters.
  EXPECT_EQ(seen["txt"]["alias"], alias);
  peer->terminate();
  la.call([&] {
    ours.value().stop();
    return 0;
  });
}

// The environment of this process with one variable set.
std::map<std::string, std::string> env_with(const std::string& key, const std::string& value) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // The split is at the first "=", since a value may contain more of them, as a D-Bus address
    // such as "unix:path=/x" does. An entry without "=" is left out.
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Set after the copy, so it replaces a value inherited under the same key.
  env[key] = value;
  return env;
}

TEST(LanMdnsPeer, AvahiResolvesOurRecordAndWeResolveIts) {
  if (auto why = lan_test::own_namespace()) GTEST_SKIP() << *why;
  // The tools are looked for before any namespace or process is created, so a skipped run leaves
  // nothing to tidy up.
  for (const char* tool : {"/usr/sbin/avahi-daemon", "/usr/bin/avahi-browse", "/usr/bin/avahi-publish", "/usr/bin/dbus-daemon"})
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  // One Avahi per machine: its pid file is shared by every network namespace.
  if (std::filesystem::exists("/run/avahi-daemon/pid")) GTEST_SKIP() << "another avahi-daemon runs on this machine";
  auto tag = std::to_string(::getpid());
  lan_test::NamedNamespace a("zv-av-a-" + tag), b("zv-av-b-" + tag);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(lan_test::link_pair(a, b));

  // A private system bus for Avahi and its tools, and Avahi itself on lan1 only.
  zv::TempDir dir("zv-avahi");
  // The path of the bus socket is used in three places: the daemon's configuration, the
  // environment of the spawned programs, and the command line of avahi-browse. They must agree, or
  // the tools would talk to another bus or to none.
  const auto bus = dir.path() / "bus";
  std::ofstream(dir.path() / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                            "<busconfig><type>system</type><listen>unix:path="
                                         << bus.string()
                                         << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                                            "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                                            "</policy></busconfig>\n";
  // IPv4 alone and one interface keep the results to the addresses of the test link. D-Bus must
  // stay enabled, because avahi-browse and avahi-publish reach the daemon through it.
  std::ofstream(dir.path() / "avahi.conf") << "[server]\nhost-name=avahipeer\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lan1\n"
                                              "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n[publish]\n"
                                              "publish-hinfo=no\npublish-workstation=no\n";
  zv::SpawnOptions quiet;
  quiet.null_output = true;
  quiet.env = env_with("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + bus.string());
  // With --nofork the daemon stays our direct child, so terminate reaches it. It needs no network
  // namespace: a socket with a path in the file system can be reached from any of them.
  auto dbus = zv::spawn({"dbus-daemon", "--config-file=" + (dir.path() / "bus.conf").string(), "--nofork"}, quiet);
  ASSERT_TRUE(dbus.ok()) << dbus.error();
  // Avahi needs the bus when it starts, so the socket must exist first. The wait is at most 100 *
  // 100 ms, ten seconds, and ends as soon as the file appears.
  for (int i = 0; i < 100 && !std::filesystem::exists(bus); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(std::filesystem::exists(bus));
  // The flags stop Avahi from changing its root directory, its user and its resource limits, so it
  // can go on using the private socket and configuration under the temporary directory.
  auto avahi = zv::spawn({"ip", "netns", "exec", b.name(), "avahi-daemon", "--no-chroot", "--no-drop-root", "--no-rlimits",
                          "-f", (dir.path() / "avahi.conf").string()},
                         quiet);
  ASSERT_TRUE(avahi.ok()) << avahi.error();

  lan_test::NamespaceLoop la(a.name());
  ASSERT_TRUE(la.entered());
  lan_test::Heard heard;
  const std::string fp_a(64, 'a'), fp_c(64, 'c');
  auto ours = la.call([&] {
    return bonjour::Bonjour::start(la.ex(), "Desk.A", protocol::DeviceType::Desktop, fp_a, 53317, heard.sender());
  });
  ASSERT_TRUE(ours.ok()) << ours.error().text();

  // avahi-browse -p writes "=;iface;IPv4;name;type;domain;host;address;port;txt" for each resolved service.
  std::string ours_seen;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // With -t avahi-browse prints what it knows and exits, so one early run may miss our record and
  // is repeated. The deadline is tested between runs, so a last run, limited to 30 s itself, can
  // go past it.
  while (ours_seen.empty() && std::chrono::steady_clock::now() < deadline) {
    auto out = zv::run_command({"ip", "netns", "exec", b.name(), "env", "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + bus.string(),
                                "avahi-browse", "-rpt", "_localsend._tcp"},
                               30s);
    if (out.ok()) {
      std::istringstream lines(out->out);
      // Lines for services merely found begin with "+"; those resolved to an address begin with
      // "=", and just these are accepted. The name is enclosed in separators so that a longer name
      // does not match.
      for (std::string l; std::getline(lines, l);)
        if (l.starts_with("=;") && l.find(";Desk_A-aaaaaaaa;") != std::string::npos) ours_seen = l;
    }
    if (ours_seen.empty()) std::this_thread::sleep_for(500ms);
  }
  ASSERT_FALSE(ours_seen.empty()) << "avahi-browse did not resolve our record";
  // Type, domain, host, address and port are neighbouring fields, so one search checks them all
  // together. Avahi prints the host without its final dot.
  EXPECT_NE(ours_seen.find(";_localsend._tcp;local;zorvantel-aaaaaaaa.local;192.168.77.1;53317;"), std::string::npos) << ours_seen;
  // Each property is searched for by itself with its quotes, so the order in which Avahi lists the
  // strings does not matter.
  for (std::string txt : {"\"fp=" + fp_a + "\"", std::string("\"alias=Desk.A\""), std::string("\"type=desktop\""),
                          std::string("\"proto=https\""), std::string("\"v=2\"")})
    EXPECT_NE(ours_seen.find(txt), std::string::npos) << txt << " in " << ours_seen;

  // avahi-publish keeps the service registered for as long as it runs, so it is not terminated
  // before our side has resolved it.
  auto publish = zv::spawn({"ip", "netns", "exec", b.name(), "avahi-publish", "-s", "Avahi Box", "_localsend._tcp", "53319",
                            "fp=" + fp_c, "alias=Avahi Box", "type=headless"},
                           quiet);
  ASSERT_TRUE(publish.ok()) << publish.error();
  transport::Discovered found;
  ASSERT_TRUE(heard.wait_for_fp(fp_c, 60s, &found)) << "we did not resolve Avahi's record";
  EXPECT_EQ(found.addr, boost::asio::ip::tcp::endpoint(make_address_v4("192.168.77.2"), 53319));
  EXPECT_EQ(found.device.alias, "Avahi Box");
  // "headless" is the announced spelling for Server.
  EXPECT_EQ(found.device.device_type, protocol::DeviceType::Server);
  // The processes are ended in the reverse order of their start: the publisher needs Avahi, and
  // Avahi needs the bus.
  la.call([&] {
    ours.value().stop();
    return 0;
  });
  publish->terminate();
  avahi->terminate();
  dbus->terminate();
}

}  // namespace
