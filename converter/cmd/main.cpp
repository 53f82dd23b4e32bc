// corvelay-sub: converts one subscription into engine outbounds, or into a whole configuration merged
// from a template. The client runs it as `corvelay-sub <file> --only-nodes --out -` and reads the JSON
// array from standard output, so nothing else ever goes there; the summary, warnings and failures go to
// standard error.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "common/files.hpp"
#include "subconv/generate.hpp"
#include "subconv/util.hpp"
#include "templates/store.hpp"

namespace {

using subconv::util::quote;

constexpr const char* kVersion = "v1.0.4";

// A duration as decimal numbers with units ("90s", "1m30s", "1.5h", "-1s", "0").
std::optional<std::chrono::nanoseconds> parse_duration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  static const std::pair<std::string_view, double> units[] = {{"ns", 1}, {"us", 1e3}, {"µs", 1e3}, {"μs", 1e3},
                                                              {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    std::string number(s.substr(0, i));
    if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1) return std::nullopt;
    s.remove_prefix(i);
    double scale = 0;
    for (const auto& [unit, factor] : units) {
      // "ms" before "m", "ns"/"us" before "s": the table lists longer units first where they share a letter.
      if (s.substr(0, unit.size()) == unit && (unit != "m" || s.substr(0, 2) != "ms")) {
        scale = factor;
        s.remove_prefix(unit.size());
        break;
      }
    }
    if (scale == 0) return std::nullopt;
    total += std::stod(number) * scale;
    if (total > 9.2e18) return std::nullopt;
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(negative ? -total : total));
}

zv::Status write_json(const std::string& path, const subconv::Value& value) {
  // Invalid UTF-8 in a node name must not lose the whole output: it is written as U+FFFD.
  std::string text = value.dump(2, ' ', false, subconv::Value::error_handler_t::replace) + "\n";
  if (path == "-") {
    if (auto st = zv::write_all(STDOUT_FILENO, text); !st) return zv::fail("write JSON: " + st.error());
    return {};
  }
  // A device or a FIFO named as the output is written to as it is: it cannot be replaced.
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode) &&
      !S_ISDIR(existing.st_mode)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return zv::fail(fmt::format("create output {}: {}", quote(path), zv::os_error_text(errno)));
    auto written = zv::write_all(fd, text);
    ::close(fd);
    if (!written) return zv::fail("write JSON: " + written.error());
    return {};
  }
  // Owner-only: the document holds node passwords and keys. It goes to a new file beside the output and
  // is renamed over it, so a reader never sees half a document and a symbolic link at the path is
  // replaced rather than written through.
  std::filesystem::path target(path);
  std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return zv::fail(fmt::format("create output {}: {}", quote(path), zv::os_error_text(errno)));
  auto written = zv::write_all(fd, text);
  if (written && ::fsync(fd) != 0) written = zv::fail(zv::os_error_text(errno));
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return zv::fail("write JSON: " + written.error());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return zv::fail(fmt::format("create output {}: {}", quote(path), zv::os_error_text(e)));
  }
  return {};
}

std::string absolute_path(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return path;
  std::string clean = abs.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

const char* kBashCompletion = R"(# bash completion for corvelay-sub
_corvelay_sub() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local words="list version help completion --url --template --out --tag --ua --prefix --exclude-protocol --exclude-node-name --only-nodes --timeout --help"
  if [[ ${COMP_WORDS[COMP_CWORD-1]} == --template ]]; then
    words=$(corvelay-sub list 2>/dev/null)
  fi
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}
complete -o default -F _corvelay_sub corvelay-sub
)";

struct Cli {
  CLI::App app{"Generate corvelay configs from subscriptions", "corvelay-sub"};
  CLI::App* list = nullptr;
  CLI::App* version = nullptr;
  CLI::App* help = nullptr;
  CLI::App* completion = nullptr;
  subconv::generate::Options options;
  std::vector<std::string> positional;
  std::string url_flag;
  std::string timeout_text = "60s";
  std::vector<std::string> help_topic;
  std::vector<std::string> shells;

  Cli() {
    app.set_help_flag("-h,--help", "help for corvelay-sub");
    app.add_option("source", positional, "subscription URL or file")->expected(0, -1);
    app.add_option("--url", url_flag, "subscription URL or local subscription file");
    app.add_option("--template", options.template_name, "template name, template path, or URL")
        ->default_str(options.template_name);
    app.add_option("--out", options.output, "output config path, or - for stdout")->default_str(options.output);
    app.add_option("--tag", options.tag, "subscription group tag")->default_str(options.tag);
    app.add_option("--ua", options.user_agent, "User-Agent for subscription/template HTTP requests")
        ->default_str(options.user_agent);
    app.add_option("--prefix", options.prefix, "prefix added to generated outbound tags");
    app.add_option("--exclude-protocol", options.exclude_protocol, "comma-separated protocols to skip")
        ->default_str(options.exclude_protocol);
    app.add_option("--exclude-node-name", options.exclude_node_name,
                   "comma or pipe separated substrings to skip by tag");
    app.add_flag("--only-nodes", options.only_nodes,
                 "write only generated outbounds instead of merging a template");
    app.add_option("--timeout", timeout_text, "HTTP request timeout")->default_str("1m0s");
    app.require_subcommand(0, 1);

    list = app.add_subcommand("list", "List available templates");
    version = app.add_subcommand("version", "Print version");
    help = app.add_subcommand("help", "Help about any command");
    help->add_option("command", help_topic, "command to describe")->expected(0, 1);
    completion = app.add_subcommand("completion", "Generate the autocompletion script for the specified shell");
    completion->add_option("shell", shells, "bash")->expected(0, 1);
    for (CLI::App* sub : {list, version, help, completion}) sub->set_help_flag("-h,--help", "help for " + sub->get_name());
  }

  // The command an error belongs to: the subcommand that was named, else the root.
  CLI::App* current() {
    auto subs = app.get_subcommands();
    return subs.empty() ? &app : subs.front();
  }
};

void print_help_and_error(CLI::App& command, const std::string& error) {
  std::cerr << command.help() << "\nerror: " << error << "\n";
}

zv::Status run_generate(Cli& cli) {
  subconv::generate::Options& options = cli.options;
  if (cli.positional.size() > 1)
    return zv::fail(fmt::format("accepts at most 1 arg(s), received {}", cli.positional.size()));
  if (!cli.positional.empty() && !cli.url_flag.empty())
    return zv::fail("subscription source specified both as argument and --url");
  options.url = cli.positional.empty() ? cli.url_flag : cli.positional.front();
  auto timeout = parse_duration(cli.timeout_text);
  if (!timeout)
    return zv::fail(fmt::format("invalid argument {} for \"--timeout\" flag: time: invalid duration {}",
                                quote(cli.timeout_text), quote(cli.timeout_text)));
  if (options.url.empty()) return zv::fail("subscription URL or file is required");
  if (options.template_name.empty() && !options.only_nodes)
    return zv::fail("--template is required unless --only-nodes is set");
  if (timeout->count() <= 0) return zv::fail("--timeout must be positive");
  // Sub-millisecond limits round up so that a positive limit never means "no limit" to the client.
  options.timeout = std::chrono::ceil<std::chrono::milliseconds>(*timeout);

  auto result = subconv::generate::generate(options);
  if (!result) return std::move(result).take_error();
  if (auto st = write_json(options.output, result->document); !st) return st;

  std::string summary = fmt::format("generated {} nodes", result->node_count);
  if (!result->warnings.empty()) summary += fmt::format(" with {} warnings", result->warnings.size());
  summary += "\n";
  summary += options.output == "-" ? std::string("config output: stdout\n")
                                   : fmt::format("config path: {}\n", absolute_path(options.output));
  for (const auto& w : result->warnings) summary += fmt::format("warning: {}\n", w);
  std::cerr << summary << std::flush;
  return {};
}

zv::Status run_list() {
  auto names = subconv::templates::list();
  if (!names) return std::move(names).take_error();
  std::string out;
  for (const auto& n : *names) out += n + "\n";
  return zv::write_all(STDOUT_FILENO, out);
}

int execute(int argc, char** argv) {
  Cli cli;
  try {
    cli.app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << cli.current()->help() << std::flush;
    return 0;
  } catch (const CLI::ParseError& e) {
    print_help_and_error(*cli.current(), e.what());
    return 1;
  }
  CLI::App* command = cli.current();
  zv::Status status;
  if (command == cli.list) {
    status = run_list();
  } else if (command == cli.version) {
    status = zv::write_all(STDOUT_FILENO, std::string(kVersion) + "\n");
  } else if (command == cli.help) {
    CLI::App* topic = &cli.app;
    if (!cli.help_topic.empty()) {
      try {
        topic = cli.app.get_subcommand(cli.help_topic.front());
      } catch (const CLI::OptionNotFound&) {
        status = zv::fail(fmt::format("unknown help topic {}", quote(cli.help_topic.front())));
      }
    }
    if (status) std::cout << topic->help() << std::flush;
  } else if (command == cli.completion) {
    if (cli.shells.empty() || cli.shells.front() != "bash")
      status = zv::fail("completion needs a shell; supported: bash");
    else
      status = zv::write_all(STDOUT_FILENO, kBashCompletion);
  } else {
    status = run_generate(cli);
  }
  if (!status) {
    print_help_and_error(*command, status.error());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of our output that goes away early, or a server that closes first, is an error, not our end.
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int code = execute(argc, argv);
  curl_global_cleanup();
  return code;
}
