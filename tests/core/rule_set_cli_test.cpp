// Rule sets through a real vesmark-core: remote sets downloaded from a loopback server and kept in the
// cache file, their updates, refused downloads, selections that are not kept, and import-rule-set.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "engine/route/rule_set.hpp"
#include "file_server.hpp"
#include "tests/common/free_port.hpp"

using namespace zv;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using zv::test::FileRequest;
using zv::test::FileResponse;
using zv::test::FileServer;

namespace {

// The one variable handed to each child started here. CoreProcess adds the readiness path to its
// own copy, so nothing leaks from one launch to the next.
std::map<std::string, std::string> base_env() { return {{"PATH", "/usr/bin:/bin"}}; }

// Puts the program path in front of the arguments and runs the core to its end. A non-zero exit is
// a normal result that callers read from status.code; only a failed run is recorded as a test
// failure, and the caller then goes on with a default CommandOutput.
CommandOutput core(std::vector<std::string> args) {
  args.insert(args.begin(), VESMARK_CORE);
  SpawnOptions o;
  o.env = base_env();
  auto r = run_command(args, 120s, 1 << 20, o);
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(*r) : CommandOutput{};
}

// Creates or overwrites the file, so tests may reuse one name for several cases. Binary mode and a
// length-aware string keep NUL bytes intact, which compiled sets need. The temporary stream closes
// at the end of its statement, so the bytes are written out before a child gets the path.
std::string write(const TempDir& dir, const std::string& name, const std::string& text) {
  auto p = (dir.path() / name).string();
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

// Tries f at once and then about every 50 ms. The deadline is looked at only between calls, so an
// f that itself runs curl can make the wait last longer than the limit. The steady clock keeps
// wall-clock changes from shortening or stretching it.
bool wait_for(const std::function<bool()>& f, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

using test_ports::free_port;

// The options common to all requests go first, then the caller's. -sS hides the progress meter but
// still prints errors. curl gives up after 20 s, before the 40 s given to run_command, so a stuck
// transfer comes back as a curl exit code and not as a failed run.
CommandOutput curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS", "--max-time", "20"});
  SpawnOptions o;
  o.env = base_env();
  auto r = run_command(args, 40s, 4 << 20, o);
  EXPECT_TRUE(r) << r.error();
  return r ? std::move(*r) : CommandOutput{};
}

// A core run with a readiness marker; ended with SIGTERM by stop().
class CoreProcess {
 public:
  CoreProcess(const TempDir& dir, const std::string& config) : marker_((dir.path() / "ready").string()) {
    // Several tests start a second core in the same directory. A marker left by the first would
    // make ready() true before the new core is up.
    std::filesystem::remove(marker_);
    SpawnOptions o;
    auto env = base_env();
    env["ZORVANTEL_READY_FILE"] = marker_;
    o.env = env;
    o.capture_stderr = true;
    auto c = spawn({VESMARK_CORE, "run", "-c", config}, o);
    // A constructor cannot use the fatal ASSERT macros, which return from the function. After a
    // failed spawn, child_ keeps its default value.
    EXPECT_TRUE(c) << c.error();
    if (c) child_ = std::move(*c);
  }
  // True once the marker exists; false when the core ended first.
  bool ready() {
    // The wait ends on either event, so a core that dies early does not cost the full limit. The
    // second look at the marker tells the two apart: exit without a marker gives false, and so
    // does a timeout.
    return wait_for([&] { return std::filesystem::exists(marker_) || child_.try_wait().has_value(); }) &&
           std::filesystem::exists(marker_);
  }
  // Gives the core's exit code, which tests expect to be 0. The value -100 stands for no exit
  // status within 20 s, so a hang on shutdown fails the same comparison.
  int stop() {
    child_.signal(SIGTERM);
    auto s = child_.wait_for(20s);
    return s ? s->code : -100;
  }

 private:
  std::string marker_;
  Child child_;
};

// Holds the inbound port, which has to be chosen before the config is written and stays the same
// when a test starts the core again with that config.
struct Proxy {
  uint16_t port;
  // Fetches through the mixed inbound; the body, or "" when the proxy refused.
  std::string get(const std::string& url) const {
    auto r = curl({"-x", fmt::format("http://127.0.0.1:{}", port), url});
    // curl runs without -f, so an HTTP error page would still exit with 0 and its body would be
    // returned. An empty body would look like a refusal, which is why the target servers answer
    // "hello".
    return r.status.code == 0 ? r.out : std::string();
  }
};

// A log that does not exist yet reads as an empty string, so callers need no separate check for
// the file.
std::string read_log(const TempDir& dir) {
  std::ifstream f(dir.path() / "core.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The log's lines that say `tag` is not available, each checked to be the whole ERROR line.
std::vector<std::string> not_available_lines(const TempDir& dir, const std::string& tag) {
  std::vector<std::string> found;
  std::istringstream in(read_log(dir));
  const std::string head = fmt::format("ERROR rule-set \"{}\" is not available yet: ", tag);
  const std::string tail = "; rules naming it match nothing until it downloads";
  for (std::string line; std::getline(in, line);) {
    // The filter is looser than the check that follows. A line with another level or a changed
    // ending is still picked up here and then fails the expectation, where a strict filter would
    // pass over it silently.
    if (line.find(fmt::format("rule-set \"{}\" is not available yet", tag)) == std::string::npos) continue;
    auto at = line.find(head);
    // Text may stand before the head, but the line has to end with the tail. The strict size
    // comparison demands at least one character of reason between the two.
    EXPECT_TRUE(at != std::string::npos && line.ends_with(tail) && line.size() > at + head.size() + tail.size()) << line;
    found.push_back(line);
  }
  return found;
}

// Builds the binary form from readable JSON with the engine's own decoder and writer, so the tests
// carry no binary fixtures.
std::string compiled(const std::string& source) {
  auto d = engine::decode_source_rule_set(source);
  EXPECT_TRUE(d) << d.error();
  return engine::write_compiled_rule_set(*d);
}

// The only rule rejects what the set matches and the rest goes direct, so one request through the
// proxy shows whether the set is in force. extra is pasted inside the rule-set object after its
// last field and so has to begin with a comma, as in `, "update_interval": "1s"`. The log and
// cache paths depend on dir alone, so two runs with one config share them.
std::string remote_config(const TempDir& dir, uint16_t proxy_port, const std::string& url, const std::string& extra,
                          bool cache = true) {
  return fmt::format(R"({{
    "log": {{"level": "debug", "output": "{log}"}},
    "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": {port}}}],
    "outbounds": [{{"type": "direct", "tag": "direct"}}],
    "route": {{
      "rule_set": [{{"type": "remote", "tag": "blocked", "url": "{url}", "download_detour": "direct"{extra}}}],
      "rules": [{{"rule_set": "blocked", "action": "reject"}}],
      "final": "direct"
    }}{cache}
  }})",
                     fmt::arg("log", (dir.path() / "core.log").string()), fmt::arg("port", proxy_port),
                     fmt::arg("url", url), fmt::arg("extra", extra),
                     fmt::arg("cache", cache ? fmt::format(R"(, "experimental": {{"cache_file": {{"enabled": true,
                        "path": "{}"}}}})", (dir.path() / "rule-cache.db").string())
                                             : std::string()));
}

TEST(RemoteRuleSet, MatchedThenMatchedFromTheCacheFileWithTheServerGone) {
  TempDir dir;
  FileServer target([](const FileRequest&) { return FileResponse{200, "hello"}; });
  const std::string set = compiled(R"({"version": 2, "rules": [{"domain_suffix": "localhost"}]})");
  // The configured address redirects, as mirrors often do.
  FileServer sets([&](const FileRequest& r) {
    // The last field is where the redirect points. The set itself is served only under the second
    // path, so the core has to follow the redirect to get it.
    if (r.target == "/sets/old.srs") return FileResponse{302, "", "", false, "/sets/blocked.srs"};
    return r.target == "/sets/blocked.srs" ? FileResponse{200, set, "\"v1\""} : FileResponse{404, "no"};
  });
  Proxy proxy{free_port()};
  // A plain direct outbound as download_detour is accepted: the detour is what the user asked for.
  std::string cfg = write(dir, "c.json",
                          remote_config(dir, proxy.port, fmt::format("http://127.0.0.1:{}/sets/old.srs", sets.port()),
                                        R"(, "format": "binary")"));
  const std::string allowed = fmt::format("http://127.0.0.1:{}/", target.port());
  // Both addresses lead to the same server and differ only in the host name, so a different answer
  // can come only from the domain rule.
  const std::string blocked = fmt::format("http://localhost:{}/", target.port());
  {
    CoreProcess p(dir, cfg);
    ASSERT_TRUE(p.ready());
    EXPECT_EQ(proxy.get(allowed), "hello");
    EXPECT_EQ(proxy.get(blocked), "") << "the downloaded set matches localhost";
    EXPECT_EQ(p.stop(), 0);
  }
  // The exact count also shows that the set was fetched once during the first run. It is taken
  // before the server stops and before the second core starts.
  ASSERT_EQ(sets.requests().size(), 2U) << "the redirect and the set";
  sets.stop();
  // Without this proof the second run could pass by downloading the set again, and the cache file
  // would go untested.
  ASSERT_NE(curl({fmt::format("http://127.0.0.1:{}/sets/blocked.srs", sets.port())}).status.code, 0)
      << "the rule-set server is gone";
  {
    CoreProcess p(dir, cfg);
    ASSERT_TRUE(p.ready()) << "starts from the cache file";
    EXPECT_EQ(proxy.get(allowed), "hello");
    EXPECT_EQ(proxy.get(blocked), "") << "matched from the cache file";
    EXPECT_EQ(p.stop(), 0);
  }
  // The copy in the file is the one served, with its validator.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "rule-cache.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT tag, length(content), etag FROM rule_set", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "blocked");
  // SQLite's length() counts bytes for a BLOB, so equality with the served size means the whole
  // body was stored.
  EXPECT_EQ(sqlite3_column_int64(st, 1), static_cast<int64_t>(set.size()));
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)), "\"v1\"");
  // The column pointers read above are valid only until the statement is finalized, and
  // sqlite3_close reports busy while a statement is still open.
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(RemoteRuleSet, UpdatesEveryIntervalAskingWhetherTheCopyChanged) {
  TempDir dir;
  FileServer target([](const FileRequest&) { return FileResponse{200, "hello"}; });
  // The server answers while the test body is waiting in curl, so the flag is read and written
  // from different threads.
  std::atomic<bool> changed{false};
  FileServer sets([&](const FileRequest& r) {
    // This test comes before the validator check. In the other order a request carrying "v1" would
    // keep getting 304 and the new copy would never be served. The new set no longer names
    // localhost, so the blocked address opens once it is applied.
    if (changed) return FileResponse{200, R"({"version": 1, "rules": [{"domain": "other.test"}]})", "\"v2\""};
    if (r.if_none_match == "\"v1\"") return FileResponse{304, "", "\"v1\""};
    return FileResponse{200, compiled(R"({"version": 1, "rules": [{"domain": "localhost"}]})"), "\"v1\""};
  });
  Proxy proxy{free_port()};
  // No format: each copy is read by its magic (first compiled, then source).
  std::string cfg = write(dir, "c.json",
                          remote_config(dir, proxy.port, fmt::format("http://127.0.0.1:{}/s", sets.port()),
                                        R"(, "update_interval": "1s")"));
  const std::string blocked = fmt::format("http://localhost:{}/", target.port());
  CoreProcess p(dir, cfg);
  ASSERT_TRUE(p.ready());
  EXPECT_EQ(proxy.get(blocked), "");
  // Entry 0 is the first download and entry 1 the first update. The size is checked first so that
  // the index is valid.
  ASSERT_TRUE(wait_for([&] {
    auto r = sets.requests();
    return r.size() >= 2 && r[1].if_none_match == "\"v1\"";
  })) << "the update asks with the validator of the cached copy";
  // The 304 had an empty body, so this also shows that the empty body was not taken for a new set.
  EXPECT_EQ(proxy.get(blocked), "") << "not modified keeps the rules";
  changed = true;
  // The change becomes visible only after the next update, so the request is repeated until the
  // target answers.
  EXPECT_TRUE(wait_for([&] { return proxy.get(blocked) == "hello"; })) << "the new copy replaces the rules";
  EXPECT_EQ(p.stop(), 0);
}

TEST(RemoteRuleSet, RefusedDownloadsLeaveTheSetEmptyWithOneClearError) {
  TempDir dir;
  FileServer target([](const FileRequest&) { return FileResponse{200, "hello"}; });
  constexpr size_t kLimit = engine::kMaxRuleSetBytes;
  // One byte over the limit tests the exact boundary. The 64 MiB body below tests something else:
  // whether reading stops early or the whole body is taken in before it is refused.
  const std::string over(kLimit + 1, ' ');
  const std::string huge(64 << 20, ' ');
  // error is looked for inside the single log line, between its fixed head and tail. In the last
  // case /s redirects to itself, so following it can end only at the redirect limit.
  struct Case {
    FileResponse response;
    std::string error;
    bool bounded;  // the core must stop reading long before the end of the body
  } cases[] = {
      {{404, "missing"}, "unexpected status 404", false},
      {{200, over}, "rule set too large", false},
      {{200, over, "", true}, "rule set too large", false},
      {{200, huge}, "rule set too large", true},
      {{200, huge, "", true}, "rule set too large", true},
      {{200, "{\"version\": 1, \"rules\": [{\"domain\": 5}]}"}, "rules[0].domain", false},
      {{200, std::string("SRS\x01\x01\x05", 6)}, "invalid compiled rule set: ", false},
      {{302, "", "", false, "/s"}, "too many redirects", false},
  };
  const std::string blocked = fmt::format("http://localhost:{}/", target.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    size_t sent = 0;
    size_t downloads = 0;
    {
      // Each request gets the same answer, so a retry during the case cannot bring a usable set
      // in.
      FileServer sets([&](const FileRequest&) { return c.response; });
      Proxy proxy{free_port()};
      // The cache is off, so no case can start from a copy stored by an earlier one.
      std::string cfg = write(dir, "c.json",
                              remote_config(dir, proxy.port, fmt::format("http://127.0.0.1:{}/s", sets.port()), "", false));
      // The cases share one directory. Removing the log makes the count of one line below speak
      // for this core only.
      std::filesystem::remove(dir.path() / "core.log");
      CoreProcess p(dir, cfg);
      ASSERT_TRUE(p.ready()) << "a set that cannot be had does not stop the start";
      EXPECT_EQ(proxy.get(blocked), "hello") << "rules naming the set match nothing";
      auto lines = not_available_lines(dir, "blocked");
      ASSERT_EQ(lines.size(), 1U) << read_log(dir);
      EXPECT_NE(lines[0].find(c.error), std::string::npos) << lines[0];
      // The line may give the reason but not the server's address.
      EXPECT_EQ(lines[0].find(fmt::format("127.0.0.1:{}", sets.port())), std::string::npos) << lines[0];
      EXPECT_EQ(p.stop(), 0);
      // Read after the core has ended, so no transfer is still adding to the counter.
      sent = sets.sent();
      for (const auto& r : sets.requests()) downloads += r.target == "/s" ? 1 : 0;
    }
    if (c.bounded) {
      // Sockets buffer data, so the server can send more than the core reads, and the bound leaves
      // room for that. Two downloads may send less than 48 MiB in total, where reading both bodies
      // to the end would take 128 MiB. With no download at all the comparison is 0 < 0 and fails.
      EXPECT_LT(sent, downloads * (24U << 20)) << "read " << sent << " bytes of " << downloads << " 64 MiB bodies";
    }
  }
}

TEST(RemoteRuleSet, DeeplyNestedUpdateIsRefusedAndTheOldRulesStay) {
  TempDir dir;
  FileServer target([](const FileRequest&) { return FileResponse{200, "hello"}; });
  // The brackets are balanced, so this is well-formed JSON whose only peculiarity is 100000 levels
  // of arrays where a domain belongs. A parser that recursed once per level could exhaust its
  // stack.
  const std::string deep = R"({"version": 1, "rules": [{"domain": )" + std::string(100000, '[') +
                           std::string(100000, ']') + "}]}";
  FileServer sets([&](const FileRequest& r) {
    // Only a request without a validator gets the good copy. Once the core has that copy and sends
    // its validator, each update gets the nested document.
    if (r.if_none_match.empty()) return FileResponse{200, R"({"version": 1, "rules": [{"domain": "localhost"}]})", "\"v1\""};
    return FileResponse{200, deep, "\"v2\""};
  });
  Proxy proxy{free_port()};
  std::string cfg = write(dir, "c.json",
                          remote_config(dir, proxy.port, fmt::format("http://127.0.0.1:{}/s", sets.port()),
                                        R"(, "update_interval": "1s")"));
  const std::string blocked = fmt::format("http://localhost:{}/", target.port());
  CoreProcess p(dir, cfg);
  ASSERT_TRUE(p.ready());
  // Request 1 fetches the good copy, and 2 and 3 get the nested one. The third request proves that
  // the core outlived the first refusal and kept updating.
  ASSERT_TRUE(wait_for([&] { return sets.requests().size() >= 3; })) << "two updates served the nested copy";
  EXPECT_EQ(proxy.get(blocked), "") << "the first copy's rules still apply";
  EXPECT_EQ(proxy.get(fmt::format("http://127.0.0.1:{}/", target.port())), "hello") << "the core still serves";
  EXPECT_EQ(p.stop(), 0);
}

// The set's host refuses connections while the core starts: the core starts with the set empty, says
// so once, and the set takes effect when a retry gets it; the copy is then kept in the cache file.
TEST(RemoteRuleSet, UnreachableAtStartStartsEmptyAndTakesEffectOnceDownloaded) {
  TempDir dir;
  FileServer target([](const FileRequest&) { return FileResponse{200, "hello"}; });
  const std::string set = compiled(R"({"version": 2, "rules": [{"domain_suffix": "localhost"}]})");
  // The config needs the port before any server exists. The same number is given to the server
  // started later, so the retry finds it at the address already configured.
  const uint16_t sets_port = free_port();  // nothing listens there yet
  Proxy proxy{free_port()};
  // The address carries a made-up token in its query, so the checks on the log line can tell
  // whether the path or the query was printed.
  std::string cfg = write(
      dir, "c.json",
      remote_config(dir, proxy.port, fmt::format("http://127.0.0.1:{}/blocked.srs?token=s3cret", sets_port), ""));
  const std::string allowed = fmt::format("http://127.0.0.1:{}/", target.port());
  const std::string blocked = fmt::format("http://localhost:{}/", target.port());
  {
    CoreProcess p(dir, cfg);
    ASSERT_TRUE(p.ready()) << "an unreachable set does not stop the start";
    EXPECT_EQ(proxy.get(blocked), "hello") << "rules naming the missing set match nothing";
    auto lines = not_available_lines(dir, "blocked");
    ASSERT_EQ(lines.size(), 1U) << read_log(dir);
    EXPECT_EQ(lines[0].find("s3cret"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("blocked.srs"), std::string::npos) << lines[0];

    // Lives until the end of this block, so the second run below has no server to download from.
    FileServer sets([&](const FileRequest&) { return FileResponse{200, set}; }, sets_port);
    // The limit is twice the default because the set arrives on the core's own retry schedule. An
    // empty result means the reject rule has begun to match.
    EXPECT_TRUE(wait_for([&] { return proxy.get(blocked).empty(); }, 120s)) << "a retry brings the set in";
    EXPECT_EQ(proxy.get(allowed), "hello");
    EXPECT_EQ(not_available_lines(dir, "blocked").size(), 1U) << "failed retries are not reported again";
    EXPECT_EQ(p.stop(), 0);
  }
  // read_log() looks only at core.log. With the first run's log moved away, its error line cannot
  // be found by the check that the second run reported nothing.
  std::filesystem::rename(dir.path() / "core.log", dir.path() / "first.log");
  {
    CoreProcess p(dir, cfg);
    ASSERT_TRUE(p.ready());
    EXPECT_EQ(proxy.get(blocked), "") << "matched from the cache file with the server gone";
    EXPECT_TRUE(not_available_lines(dir, "blocked").empty()) << read_log(dir);
    EXPECT_EQ(p.stop(), 0);
  }
}

TEST(RemoteRuleSet, SelectorChoiceIsForgottenAfterRestartWithTheCacheFileOn) {
  TempDir dir;
  uint16_t api = free_port();
  std::string cfg = write(dir, "c.json", fmt::format(R"({{
    "log": {{"level": "info", "output": "{}"}},
    "outbounds": [{{"type": "selector", "tag": "sel", "outbounds": ["a", "b"], "default": "a"}},
                  {{"type": "direct", "tag": "a"}}, {{"type": "direct", "tag": "b"}}],
    "experimental": {{"cache_file": {{"enabled": true, "path": "{}"}},
                     "clash_api": {{"external_controller": "127.0.0.1:{}", "secret": "s3"}}}}
  }})",
                                                     (dir.path() / "core.log").string(),
                                                     (dir.path() / "cache.db").string(), api));
  // Asks the API for the selector's current choice. A reply that does not parse or has no proxies
  // gives "?", which matches no outbound, so the comparison fails with a readable value.
  auto now = [&] {
    auto r = curl({"-H", "Authorization: Bearer s3", fmt::format("http://127.0.0.1:{}/proxies", api)});
    auto j = parse_json(r.out);
    return j && j->contains("proxies") ? (*j)["proxies"]["sel"]["now"].get<std::string>() : std::string("?");
  };
  {
    CoreProcess p(dir, cfg);
    ASSERT_TRUE(p.ready());
    EXPECT_EQ(now(), "a");
    // -w prints the status after the body, so an output of exactly "204" means both that status
    // and an empty body.
    auto put = curl({"-X", "PUT", "-H", "Authorization: Bearer s3", "-d", R"({"name":"b"})", "-w", "%{http_code}",
                     fmt::format("http://127.0.0.1:{}/proxies/sel", api)});
    EXPECT_EQ(put.out, "204");
    // Shows that the change took effect. Otherwise finding "a" after the restart would say nothing
    // about whether the choice is forgotten.
    EXPECT_EQ(now(), "b");
    EXPECT_EQ(p.stop(), 0);
  }
  {
    CoreProcess p(dir, cfg);
    ASSERT_TRUE(p.ready());
    EXPECT_EQ(now(), "a") << "the choice was not kept";
    EXPECT_EQ(p.stop(), 0);
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cache.db")) << "the cache file itself is in use";
}

TEST(LocalRuleSet, InlineAndLocalSetsRouteAndOversizedFilesAreRefused) {
  TempDir dir;
  FileServer target([](const FileRequest&) { return FileResponse{200, "hello"}; });
  Proxy proxy{free_port()};
  // The local compiled set names 127.0.0.1 by address, and applies to the source with
  // rule_set_ip_cidr_match_source: every request from this test comes from 127.0.0.1.
  std::string local = write(dir, "local.srs", compiled(R"({"version": 1, "rules": [{"ip_cidr": "127.0.0.1/32"}]})"));
  // The ports and the log stay fixed while the path and format of the local set vary, so the size
  // and missing-file checks below reuse the routing config that has just been shown to work.
  auto config = [&](const std::string& local_path, const std::string& format = "binary") {
    return fmt::format(R"({{
      "log": {{"level": "info", "output": "{log}"}},
      "inbounds": [{{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": {port}}}],
      "outbounds": [{{"type": "direct", "tag": "direct"}}],
      "route": {{
        "rule_set": [
          {{"type": "inline", "tag": "names", "rules": [{{"domain": "localhost", "port": {target}}}]}},
          {{"type": "local", "tag": "sources", "format": "{format}", "path": "{local}"}}],
        "rules": [
          {{"rule_set": ["names"], "action": "reject"}},
          {{"rule_set": "sources", "rule_set_ip_cidr_match_source": true, "port": 1, "action": "reject"}},
          {{"rule_set": "sources", "port": {target}, "action": "reject"}}],
        "final": "direct"
      }}
    }})",
                       fmt::arg("log", (dir.path() / "core.log").string()), fmt::arg("port", proxy.port),
                       fmt::arg("target", target.port()), fmt::arg("local", local_path), fmt::arg("format", format));
  };
  std::string cfg = write(dir, "c.json", config(local));
  {
    CoreProcess p(dir, cfg);
    ASSERT_TRUE(p.ready());
    EXPECT_EQ(proxy.get(fmt::format("http://localhost:{}/", target.port())), "") << "inline set";
    // 127.0.0.1 is in the local set, but only the source-address rule could match it, on port 1.
    EXPECT_EQ(proxy.get(fmt::format("http://127.0.0.1:{}/", target.port())), "") << "local set by destination";
    EXPECT_EQ(p.stop(), 0);
  }
  std::string text = R"({"version":1,"rules":[{"domain":["a.test"]}]})";
  // JSON allows trailing spaces, so padding changes the size and nothing else. This file has
  // exactly kMaxRuleSetBytes bytes and is accepted; the next has one more and is refused.
  std::string edge = write(dir, "edge.json", text + std::string(engine::kMaxRuleSetBytes - text.size(), ' '));
  std::string over = write(dir, "over.json", text + std::string(engine::kMaxRuleSetBytes - text.size() + 1, ' '));
  auto ok = core({"check", "-c", write(dir, "edge-c.json", config(edge, "source"))});
  EXPECT_EQ(ok.status.code, 0) << ok.err;
  auto big = core({"check", "-c", write(dir, "over-c.json", config(over, "source"))});
  EXPECT_EQ(big.status.code, 1);
  // Compares the whole error output, so an extra line or a missing set tag or path would fail.
  EXPECT_EQ(big.err, fmt::format("create service: rule-set[sources]: read {}: rule set too large\n", over));
  auto missing = core({"check", "-c", write(dir, "m.json", config((dir.path() / "none.srs").string()))});
  EXPECT_NE(missing.err.find("rule-set[sources]: read "), std::string::npos) << missing.err;
}

// ---- import-rule-set ----

const char* kSource = R"({"version": 2, "rules": [
  {"domain_suffix": ["a.test", "b.test"], "ip_cidr": "10.0.0.0/8"},
  {"type": "logical", "mode": "and", "rules": [{"port": 443}, {"network": "udp", "invert": true}]}]})";
const char* kExpected =
    R"({"version":2,"rules":[{"domain_suffix":["a.test","b.test"],"ip_cidr":["10.0.0.0/8"]},)"
    R"({"type":"logical","mode":"and","rules":[{"port":[443]},{"network":["udp"],"invert":true}]}]})"
    "\n";

TEST(ImportRuleSet, SourceWithOrWithoutMarkAndCompiledGiveTheSameDocument) {
  TempDir dir;
  // The second input has the UTF-8 byte order mark in front and the third is binary. The command
  // line names no format, so the core has to tell them apart by content.
  for (const std::string& bytes : {std::string(kSource), "\xEF\xBB\xBF" + std::string(kSource), compiled(kSource)}) {
    auto r = core({"import-rule-set", "-c", write(dir, "in", bytes)});
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kExpected);
  }
}

TEST(ImportRuleSet, RefusalsPrintOneLineAndNothingElse) {
  TempDir dir;
  engine::RuleOptions ad;
  ad.adguard_domain = {"||ads.test^"};
  engine::RuleOptions inner;
  inner.logical = true;
  inner.mode = "or";
  // The AdGuard rule stands second, behind an empty one, and outer puts this whole group second
  // again. A search that looked only at the top level or at first children would miss it.
  inner.rules = {engine::RuleOptions{}, ad};
  engine::RuleOptions outer = inner;
  outer.rules = {engine::RuleOptions{}, inner};
  std::string base = R"({"version":1,"rules":[{"domain":["a.test"]}]})";
  // The inputs sit at the edges of detection and size. "SR" is one byte short of the compiled
  // magic, so it is read as JSON and fails at column 1. The padded documents are exactly at the
  // limit and one byte above it.
  struct Case {
    std::string bytes;
    std::string error;  // empty: success
  } cases[] = {
      {engine::write_compiled_rule_set({1, {ad}}), "compiled AdGuard rules cannot be imported losslessly\n"},
      {engine::write_compiled_rule_set({1, {outer}}), "compiled AdGuard rules cannot be imported losslessly\n"},
      {base + std::string(engine::kMaxRuleSetBytes - base.size(), ' '), ""},
      {base + std::string(engine::kMaxRuleSetBytes - base.size() + 1, ' '), "rule set too large\n"},
      {"SR", "[json.exception.parse_error.101] parse error at line 1, column 1"},
      {std::string("SRS\x01\x01\x01\x00\x03", 8), "invalid compiled rule set: unexpected end of data\n"},
      {R"({"version":1,"rules":[{"domain":)" + std::string(100000, '[') + std::string(100000, ']') + "}]}",
       "document nested too deeply: more than 256 levels\n"},
      {R"({"version":1,"rules":[{"port":1e400}]})", "[json.exception.out_of_range.406] number overflow parsing '1e400'\n"},
  };
  for (const auto& c : cases) {
    auto r = core({"import-rule-set", "-c", write(dir, "in", c.bytes)});
    if (c.error.empty()) {
      EXPECT_EQ(r.status.code, 0) << r.err;
      // base is already in the printed form, so success returns it unchanged except that the
      // padding is gone and a newline is added.
      EXPECT_EQ(r.out, base + "\n");
      continue;
    }
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.out, "");
    // Only the beginning is compared, because the parser's own message goes on after the position.
    // The newline count below still holds the whole output to one line.
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  auto missing = core({"import-rule-set", "-c", (dir.path() / "nope").string()});
  EXPECT_EQ(missing.err, fmt::format("open {}: No such file or directory (os error 2)\n", (dir.path() / "nope").string()));
  // Nobody ever writes to this FIFO: opening it to read would wait forever.
  std::string fifo = (dir.path() / "rules.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // If the core did block on opening the FIFO, the time limit in core() would end the wait and the
  // test would fail instead of hanging.
  auto from_fifo = core({"import-rule-set", "-c", fifo});
  EXPECT_EQ(from_fifo.status.code, 1);
  EXPECT_EQ(from_fifo.out, "");
  EXPECT_EQ(from_fifo.err, fmt::format("open {0}: {0} is not a regular file\n", fifo));
}

}  // namespace
