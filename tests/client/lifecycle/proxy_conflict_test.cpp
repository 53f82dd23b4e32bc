// Conflict detection: the desktop proxy through the real gsettings tool (keyfile backend), TUN
// interfaces through a fake `ip` printing what the real one prints.
#include <gtest/gtest.h>

#include "lifecycle_support.hpp"
#include "src/lifecycle/proxy_conflict.hpp"

namespace {

using namespace lifecycle_test;

constexpr std::uint16_t kPort = 2080;

// desktop_ is a pointer because it is built only after the availability check, and building it
// redirects HOME and the settings variables for the whole process until the fixture is destroyed.
class Conflict : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test meets a null desktop_.
    if (!DesktopSettings::available()) GTEST_SKIP() << "gsettings or gsettings-desktop-schemas not installed";
    desktop_ = std::make_unique<DesktopSettings>();
  }
  // Values are in the tool's own notation: strings carry their single quotes, as in "'manual'",
  // and the port is a bare number.
  void desktop(const std::string& mode, const std::string& host, const std::string& port) {
    ASSERT_TRUE(desktop_->set("org.gnome.system.proxy", "mode", mode));
    ASSERT_TRUE(desktop_->set("org.gnome.system.proxy.http", "host", host));
    ASSERT_TRUE(desktop_->set("org.gnome.system.proxy.http", "port", port));
  }
  // A fake `ip` that prints `text` for "-4 -o addr show" and fails for anything else.
  void ip(const std::string& text) {
    // The text goes through a file and cat, so the shell never interprets its backslashes. Another
    // call replaces the earlier output.
    spit(tools_.dir() / "ip.out", text);
    tools_.add("ip", "[ \"$*\" = '-4 -o addr show' ] || exit 2\ncat \"" + (tools_.dir() / "ip.out").string() + "\"");
  }
  std::unique_ptr<DesktopSettings> desktop_;
  FakeTools tools_;
};

TEST_F(Conflict, DesktopProxyFindings) {
  struct Case {
    std::string mode, host, port;
    std::vector<std::string> findings;
  };
  // Mode 'none' hides even a foreign host. Mode 'auto' yields the general "system proxy", except
  // when the stored host and port are the client's own. Settings persist between rows, so each row
  // writes all three.
  const std::vector<Case> cases{
      {"'none'", "'10.0.0.9'", "8080", {}},
      {"'manual'", "'127.0.0.1'", "2080", {}},
      {"'manual'", "'127.0.0.1'", "2081", {"127.0.0.1:2081"}},
      {"'manual'", "'192.168.1.5'", "8080", {"192.168.1.5:8080"}},
      {"'auto'", "''", "8080", {"system proxy"}},
      {"'auto'", "'127.0.0.1'", "2080", {}},
  };
  for (const auto& c : cases) {
    desktop(c.mode, c.host, c.port);
    EXPECT_EQ(proxy_conflict::system_proxy(kPort), c.findings) << c.mode << " " << c.host << " " << c.port;
  }
}

TEST_F(Conflict, MissingToolsFindNothing) {
  // A proxy that would be reported has to be in place first, or the empty results would prove
  // nothing. It also has to be set while gsettings can still be found on PATH.
  desktop("'manual'", "'10.1.1.1'", "3128");
  // The tools directory is empty here, so neither gsettings nor ip can be found.
  EnvVar path("PATH", tools_.dir().string());
  EXPECT_TRUE(proxy_conflict::system_proxy(kPort).empty());
  EXPECT_TRUE(proxy_conflict::tun_interfaces().empty());
  EXPECT_EQ(proxy_conflict::detail(kPort), std::nullopt);
}

TEST_F(Conflict, TunInterfacesFromBothLayouts) {
  const std::string one_line =
      "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
      "2: eth0    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0\\       valid_lft forever\n"
      "7: tun0    inet 172.19.0.1/30 brd 172.19.0.3 scope global tun0\\       valid_lft forever\n"
      "8: wg0    inet 10.9.0.2/32 scope global wg0\\       valid_lft forever\n"
      "9: utun3    inet 10.0.0.2/32 scope global utun3\n"
      "10: tun9    inet 127.0.0.1/8 scope host tun9\n";
  EXPECT_EQ(proxy_conflict::parse_tun_interfaces(one_line),
            (std::vector<std::string>{"TUN tun0 172.19.0.1", "TUN utun3 10.0.0.2"}));
  // Here the name comes from the header line and applies to the inet lines below it, so tun0
  // yields two entries. The text also covers carriage returns, an address without a prefix length,
  // and an address after a blank line, which yields nothing.
  const std::string multi_line =
      "7: tun0: <POINTOPOINT,UP> mtu 1500 qdisc fq_codel state UNKNOWN group default qlen 500\r\n"
      "    inet 172.19.0.1/30 brd 172.19.0.3 scope global tun0\r\n"
      "       valid_lft forever preferred_lft forever\n"
      "    inet 172.19.0.5 scope global tun0\n"
      "8: eth1: <BROADCAST> mtu 1500\n"
      "    inet 10.1.1.1/24 scope global eth1\n"
      "\n"
      "    inet 10.2.2.2/24 scope global orphan\n";
  EXPECT_EQ(proxy_conflict::parse_tun_interfaces(multi_line),
            (std::vector<std::string>{"TUN tun0 172.19.0.1", "TUN tun0 172.19.0.5"}));
  ip(one_line);
  EXPECT_EQ(proxy_conflict::tun_interfaces(),
            (std::vector<std::string>{"TUN tun0 172.19.0.1", "TUN utun3 10.0.0.2"}));
}

TEST_F(Conflict, DetailMergesSortsAndKeepsFour) {
  desktop("'manual'", "'192.168.1.5'", "8080");
  ip("7: tun0    inet 10.8.0.2/24 scope global tun0\n");
  EXPECT_EQ(proxy_conflict::detail(kPort), "192.168.1.5:8080; TUN tun0 10.8.0.2");

  // With the desktop proxy this makes six findings, five of them distinct. Sorted, tun4 comes last
  // and is cut although it is printed first. The repeated tun1 must go before the cut to four, or
  // it would push out tun3.
  ip("3: tun4    inet 10.0.0.4/32 scope global tun4\n"
     "4: tun1    inet 10.0.0.1/32 scope global tun1\n"
     "4: tun1    inet 10.0.0.1/32 scope global tun1\n"
     "5: tun3    inet 10.0.0.3/32 scope global tun3\n"
     "6: tun2    inet 10.0.0.2/32 scope global tun2\n");
  EXPECT_EQ(proxy_conflict::detail(kPort),
            "192.168.1.5:8080; TUN tun1 10.0.0.1; TUN tun2 10.0.0.2; TUN tun3 10.0.0.3");

  desktop("'none'", "''", "0");
  ip("2: eth0    inet 192.168.1.20/24 scope global eth0\n");
  // No findings give nullopt, not an empty string.
  EXPECT_EQ(proxy_conflict::detail(kPort), std::nullopt);
}

TEST_F(Conflict, ToolsRunWithTheCLocale) {
  // Written without the ip() helper because this fake checks the environment, not the arguments:
  // it prints a line only if LC_ALL is exactly C.
  tools_.add("ip", "[ \"$LC_ALL\" = C ] || exit 3\necho '7: tun0    inet 10.8.0.2/24 scope global tun0'");
  // A child would inherit this value, so the test passes only if the client overrides it for the
  // tool.
  EnvVar locale("LC_ALL", "fr_FR.UTF-8");
  EXPECT_EQ(proxy_conflict::tun_interfaces(), std::vector<std::string>{"TUN tun0 10.8.0.2"});
}

}  // namespace
