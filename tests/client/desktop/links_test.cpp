// Links from the interface: which texts may be opened and what the opener receives (a stand-in opener
// on a private directory records its arguments), and the bounds of desktop notifications.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "src/desktop/external_url.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ExternalLinks, OnlyPlainWebAndTgLinksPass) {
  const std::string prefix = "https://example.com/";
  struct Case {
    std::string link;
    std::string expected;  // the serialisation, or the error
  } cases[] = {
      {"HTTPS://EXAMPLE.COM", "https://example.com/"},
      {"http://Example.com:80/a b?q=x y#f", "http://example.com/a%20b?q=x%20y#f"},
      {"https://example.com:8443/./x/../y", "https://example.com:8443/y"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"tg://resolve?domain=zorvantel", "tg://resolve?domain=zorvantel"},
      {"TG://Resolve", "tg://Resolve"},
      {"tg:resolve?domain=x", "native.openUnsupported"},  // no host
      {"https://user@example.com/", "native.openUnsupported"},
      {"https://user:secret@example.com/", "native.openUnsupported"},
      {"mailto:someone@example.com", "native.openUnsupported"},
      {"file:///etc/passwd", "native.openUnsupported"},
      {"javascript:alert(1)", "native.openUnsupported"},
      {"https://exa mple.com/", "native.openUnsupported"},
      {"https://example.com:99999/", "native.openUnsupported"},
      {"https:///", "native.openUnsupported"},
      {"https://example.com/\tx", "native.openUnsupported"},
      {"https://example.com/\nx", "native.openUnsupported"},
      {"https://example.com/\xc2\x85x", "native.openUnsupported"},  // U+0085
      {"https://example.com/\x7f", "native.openUnsupported"},
      {"example.com", "native.openUnsupported"},
      {"", "native.openUnsupported"},
      {prefix + std::string(8192 - prefix.size(), 'a'), prefix + std::string(8192 - prefix.size(), 'a')},
      {prefix + std::string(8193 - prefix.size(), 'a'), "native.openUnsupported"},
  };
  for (const auto& c : cases) {
    auto checked = external_url::check(c.link);
    EXPECT_EQ(checked ? *checked : checked.error(), c.expected) << c.link.substr(0, 80);
  }
}

class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zv-opener-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    script_ = dir_ / "opener";
    // One line per argument, so a link split into several arguments shows.
    std::ofstream(script_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (dir_ / "args").string()
                           << ".tmp\"\nmv \"" << (dir_ / "args").string() << ".tmp\" \"" << (dir_ / "args").string() << "\"\n";
    ::chmod(script_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::optional<std::string> received() {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      std::ifstream in(dir_ / "args");
      if (in) return std::string(std::istreambuf_iterator<char>(in), {});
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  fs::path dir_;
  fs::path script_;
};

TEST_F(Opener, ReceivesTheSerialisedLinkAsOneArgument) {
  // Shell syntax in the link stays inside the one argument.
  ASSERT_TRUE(external_url::open("HTTPS://Example.com?q=$(touch x);a b", script_.string()));
  EXPECT_EQ(received(), "https://example.com/?q=$(touch%20x);a%20b\n");
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(Opener, RefusedLinksStartNothingAndAMissingOpenerIsReported) {
  EXPECT_EQ(external_url::open("file:///etc/passwd", script_.string()).error(), "native.openUnsupported");
  EXPECT_FALSE(fs::exists(dir_ / "args"));
  auto missing = external_url::open("https://example.com/", (dir_ / "no-such-opener").string());
  ASSERT_FALSE(missing);
  auto message = zv::parse_json(missing.error());
  ASSERT_TRUE(message) << missing.error();
  EXPECT_EQ((*message)["key"], "native.openFailed");
  EXPECT_NE((*message)["values"]["error"].get<std::string>().find("No such file or directory"), std::string::npos)
      << missing.error();
}

class Recorder final : public notifications::Notifier {
 public:
  zv::Status show(const std::string& title, const std::string& body) override {
    shown.emplace_back(title, body);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> shown;
};

TEST(Notifications, TitleAndBodyBounds) {
  const std::string cjk = "通";  // one character, three bytes
  std::string eighty, eighty_one, body300 = "   ", body301;
  for (int i = 0; i < 80; ++i) eighty += cjk;
  eighty_one = eighty + "x";
  body300 += std::string(297, 'b');
  body301 = std::string(150, ' ') + std::string(151, 'b');
  struct Case {
    std::string title, body;
    bool shown;
  } cases[] = {
      {eighty, "body", true},
      {eighty_one, "body", false},
      {"", "body", true},
      {"title", "   \t\xe3\x80\x80", false},  // only white space, U+3000 included
      {"title", "", false},
      {"title", body300, true},
      {"title", body301, false},  // trimming would make it shorter; the count is as sent
  };
  for (const auto& c : cases) {
    Recorder recorder;
    auto sent = notifications::send(recorder, c.title, c.body);
    EXPECT_EQ(static_cast<bool>(sent), c.shown) << c.title.size() << "/" << c.body.size();
    if (c.shown) {
      ASSERT_EQ(recorder.shown.size(), 1u);
      EXPECT_EQ(recorder.shown[0].second, c.body);  // untrimmed
    } else {
      EXPECT_EQ(sent.error(), "native.notificationLengthInvalid");
      EXPECT_TRUE(recorder.shown.empty());
    }
  }
}

}  // namespace
