/*
 * Exchanges file names with the desktop clipboard through child runs of xclip and turns lines and
 * file URLs into plain paths. Both clipboard functions go through run_xclip, where a present input
 * means writing and an absent one reading; text read back is split into trimmed lines and
 * percent-decoded. Two further functions hand a path back only after the storage layer has
 * confirmed it, one by its record, the other through an admission check.
 */
#include "lan_files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files.hpp"
#include "lan-service/src/security.hpp"

extern char** environ;

namespace zv::lan {

namespace {

// Unicode White_Space code points, as UTF-8 sequences, besides the ASCII ones.
constexpr std::string_view kWideSpaces[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                            "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
                                            "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// Gives the length in bytes of one leading white space character, 0 when there is none, so callers
// can strip in a loop: a tab counts 1, U+00A0 counts 2 and U+3000 counts 3.
std::size_t space_at_start(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s.front());
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  for (auto w : kWideSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

// Looking at the last byte alone is enough for ASCII, because the bytes of a longer UTF-8 sequence
// are all 0x80 or above.
std::size_t space_at_end(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s.back());
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  for (auto w : kWideSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One run of xclip: argument vector, found on PATH, standard input from `input` (closed when none).
// Reading captures both outputs. Writing sends them to /dev/null: xclip then stays in the background
// serving the clipboard, so a captured pipe would never end; its exit status tells whether it took the
// clipboard. Nothing else crosses: a background xclip holding one of the client's descriptors (the
// receiver's listening socket) would keep it open after the client closed it.
struct Run {
  int status = 0;  // waitpid status
  std::string out;
  std::string err;
};

// Fails only when the run itself could not be carried out. A non-zero exit or a death by signal
// still comes back as a Run, so callers must test WIFEXITED before they read the exit status.
zv::Result<Run> run_xclip(const std::vector<std::string>& args, const std::optional<std::string>& input) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) {
          ::close(p[i]);
          p[i] = -1;
        }
  };
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved before close_all, whose close calls may change errno. Pipes not yet opened still hold
    // -1 and are skipped.
    int e = errno;
    close_all();
    return zv::fail(zv::os_error_text(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The file actions run in the child in the order they are added. A dup2 copy does not inherit
  // O_CLOEXEC, so descriptors 0 to 2 survive the exec while the original pipe ends do not.
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  if (!input) {
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<std::string> argv_s{"xclip"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_s, which must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "xclip", &fa, nullptr, argv.data(), environ);
  // The parent now gives up the child's pipe ends. If it kept a write end open, reading the
  // outputs would never reach end of file. Each closed slot becomes -1 so that close_all does not
  // close it again.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  in_pipe[0] = -1;
  ::close(out_pipe[1]);
  out_pipe[1] = -1;
  ::close(err_pipe[1]);
  err_pipe[1] = -1;
  if (rc != 0) {
    close_all();
    return zv::fail(zv::os_error_text(rc));
  }
  std::optional<std::string> write_error;
  if (input) {
    // A writer that meets a closed pipe must get EPIPE, not die of SIGPIPE.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    std::size_t off = 0;
    while (off < input->size()) {
      ssize_t n = ::write(in_pipe[1], input->data() + off, input->size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = zv::os_error_text(errno);
        break;
      }
      // A write may take only part of the data: if 65536 of 100000 bytes went through, the next
      // round offers the remaining 34464.
      off += static_cast<std::size_t>(n);
    }
    ::close(in_pipe[1]);
    in_pipe[1] = -1;
    // A SIGPIPE raised by the failed write is still pending here. It is taken with a zero timeout,
    // which never waits, because restoring the old mask first could deliver it.
    struct timespec zero {};
    while (sigtimedwait(&block, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  } else {
    ::close(in_pipe[1]);
    in_pipe[1] = -1;
  }
  Run run;
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = input ? 0 : 2;
  char buf[4096];
  // Both outputs are watched together: if only one were drained, xclip could block on the other's
  // full pipe and neither side would go on.
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        // The output is bounded: a clipboard of file names is small.
        auto& sink = i == 0 ? run.out : run.err;
        // Beyond the 16 MiB limit the data is still read but dropped, so that xclip can finish.
        // The size is tested before the append, so the last block may overshoot the limit by up to
        // 4095 bytes.
        if (sink.size() < (16u << 20)) sink.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (n < 0 && errno != EINTR)) {
        // poll ignores a negative descriptor, so the finished output drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  close_all();
  while (::waitpid(pid, &run.status, 0) < 0) {
    if (errno != EINTR) return zv::fail(zv::os_error_text(errno));
  }
  // A program that failed before reading all of its input broke the pipe: its exit says more.
  if (write_error && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) return zv::fail(*write_error);
  return run;
}

std::string first_line(std::string_view text) {
  auto nl = text.find('\n');
  std::string line(text.substr(0, nl));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

std::string trim_white_space(std::string_view line) {
  while (auto n = space_at_start(line)) line.remove_prefix(n);
  while (auto n = space_at_end(line)) line.remove_suffix(n);
  return std::string(line);
}

// Splits at line feeds, trims each line and drops empty ones. The carriage return of a CRLF ending
// goes as white space: "a\r\n\r\n b" gives "a" and "b".
std::vector<std::string> parse_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (auto n = space_at_start(line)) line.remove_prefix(n);
    while (auto n = space_at_end(line)) line.remove_suffix(n);
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Malformed or cut-off escapes stay as they are: "%zz" and a final "%4" are copied unchanged. The
// UTF-8 conversion comes after the loop because one character may span several escapes, as in
// "%C3%A9".
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return lan_service::security::lossy_utf8(bytes);
}

std::optional<std::string> file_url_path(std::string_view url) {
  if (url.size() < 5) return std::nullopt;
  std::string scheme;
  for (char c : url.substr(0, 5)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (scheme != "file:") return std::nullopt;
  std::string_view rest = url.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  if (!rest.starts_with("/")) return std::nullopt;
  // Query and fragment are cut before decoding, so an escaped "%3F" remains a question mark in the
  // file name.
  auto q = rest.find_first_of("?#");
  return percent_decode(rest.substr(0, q));
}

zv::Result<std::vector<std::string>> clipboard_files() {
  auto run = run_xclip({"-selection", "clipboard", "-t", "text/uri-list", "-o"}, std::nullopt);
  if (!run) return std::move(run).take_error();
  if (!WIFEXITED(run->status)) return zv::fail("xclip was ended by signal " + std::to_string(WTERMSIG(run->status)));
  if (WEXITSTATUS(run->status) != 0) {
    // The usual failure: the clipboard holds something, but no file list ("target ... not available"),
    // or nothing at all. Anything else (no display, a broken connection) is a failure to report.
    const std::string& err = run->err;
    if (err.find("not available") != std::string::npos || err.empty()) return std::vector<std::string>{};
    return zv::fail("xclip: " + first_line(err));
  }
  std::vector<std::string> out;
  for (auto& line : parse_lines(lan_service::security::lossy_utf8(run->out))) {
    if (line.starts_with("file://"))
      out.push_back(percent_decode(std::string_view(line).substr(7)));
    else
      out.push_back(std::move(line));
  }
  return out;
}

// The outputs of a writing run are not captured, so a failure can report only the exit status.
zv::Status copy_file_clipboard(const std::string& path) {
  auto run = run_xclip({"-selection", "clipboard", "-t", "text/uri-list"}, "file://" + path + "\n");
  if (!run) return std::move(run).take_error();
  if (!WIFEXITED(run->status)) return zv::fail("xclip was ended by signal " + std::to_string(WTERMSIG(run->status)));
  if (WEXITSTATUS(run->status) != 0)
    return zv::fail("xclip failed with exit status " + std::to_string(WEXITSTATUS(run->status)));
  return {};
}

namespace {

// An embedded NUL is refused because system calls would end the path there and act on a different
// name from the one checked.
bool plausible_path(const std::string& path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string::npos;
}

}  // namespace

// Asks only whether the path is recorded as received. A failed lookup reports the store's own key,
// an unknown path the unavailable one.
zv::Result<std::string> recorded_file_path(const lan_service::storage::Storage& store, const std::string& path) {
  if (!plausible_path(path)) return zv::fail("native.lanFileUnavailable");
  auto known = store.contains_received_file_path(path);
  if (!known) return zv::fail(known.error().ipc_key());
  if (!known.value()) return zv::fail("native.lanFileUnavailable");
  return path;
}

zv::Result<std::string> received_file_in_place(const lan_service::storage::Storage& store, const std::string& path) {
  if (!plausible_path(path)) return zv::fail("native.lanFileUnavailable");
  auto admitted = lan_service::storage::admit_received_file(store, path);
  if (!admitted) {
    // A path refused as invalid gets the same answer as an implausible one; other errors keep
    // their own key.
    if (admitted.error().kind == lan_service::ErrorKind::InvalidPath) return zv::fail("native.lanFileUnavailable");
    return zv::fail(admitted.error().ipc_key());
  }
  return path;
}

}  // namespace zv::lan
