// One large file between two LAN services on the loopback interface over HTTPS (prepare, mutual TLS,
// streamed upload, digest check on arrival), next to curl uploading the same file to nginx over plain
// HTTPS in the same run. Prints throughput, CPU seconds per GiB (ours: both services, in this process;
// the peer's: curl plus the nginx worker) and this process's peak resident memory during our transfer,
// sampled every 50 ms, to show that neither side holds the file in memory.
//
//   lan_transfer_bench [size in MiB, default 1024] [work directory, default /tmp]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "lan-service/src/service.hpp"
#include "report_lines.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Covers every thread of the process, so the difference taken around our transfer includes sender,
// receiver and the small cost of the memory sampler.
double cpu_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Counts only children that have ended and been waited for. That suits curl, which is finished
// when run_command returns, but not the nginx worker, which is still running and is read through
// cpu_of.
double cpu_children() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// utime + stime of a process in seconds.
double cpu_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close = s.rfind(')');
  // A process that has already gone leaves the text empty and counts as 0.
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Counting starts at 3 because the pid and the name, the first two fields, were cut off. Fields
  // 14 and 15 are user and system ticks: 300 and 100 at 100 ticks per second give 4 seconds.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Finds direct children by going through the numeric entries of /proc and comparing the parent pid
// in each stat line. Entries that can't be read or parsed are skipped, since processes may end
// during the scan.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Not a stream: another process exiting during the read fails it with ESRCH, which a stream throws.
    auto read = zv::read_file_limited(e.path() / "stat", 1 << 16);
    if (!read) continue;
    const std::string& s = *read;
    auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    // After the name come the state and then the parent pid: "812 (nginx) S 790" yields S and 790.
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// Members are destroyed in reverse order, so this reference to the service is dropped before the
// directory object that holds its data.
struct Peer {
  zv::TempDir data{"zv-bench-lan"};
  std::shared_ptr<lan_service::LanService> svc;
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  const std::uint64_t size = mib << 20;
  const double gib = static_cast<double>(size) / (1ull << 30);

  zv::TempDir dir(( work / "zv-lan-bench").string());
  fs::path file = dir.path() / "payload.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 gen(1);
    // 2^17 words of 8 bytes make a block of 1 MiB, so a size in whole MiB is met exactly and the
    // generator never holds more than one block. The fixed seed makes the content the same in each
    // run.
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t done = 0; done < size; done += block.size() * 8) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }

  // ---- ours: two services, one process ------------------------------------------------------------------
  asio::io_context io;
  // Without this guard the run() calls below could return at once, as no work is queued yet, and
  // the futures this thread waits on would never complete.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  lan_service::ServiceOptions opts;
  opts.receiver.bind_address = asio::ip::make_address("127.0.0.1");
  opts.approval.approval = 60s;
  Peer a, b;
  for (auto* p : {&a, &b}) {
    lan_service::LanConfig c;
    c.alias = p == &a ? "Sender" : "Receiver";
    c.data_dir = p->data.path() / "lan";
    c.receive_dir = p->data.path();
    // Port 0 lets the system choose, so both services fit on one host; the receiver's real port is
    // read back from local_addr() below.
    c.port = 0;
    c.discoverable = false;  // loopback only: nothing goes out on the host's network
    p->svc = lan_service::LanService::create(c, io.get_executor(), opts).value();
    if (!asio::co_spawn(io, p->svc->start(), asio::use_future).get().ok()) std::_Exit(1);  // threads still run
  }
  // The receiver trusts the sender and accepts from trusted devices without asking.
  (void)b.svc->store()->upsert_trusted(a.svc->fingerprint(), "Sender", std::nullopt);
  (void)b.svc->set_auto_accept(true);
  // The sender has to know the receiver before it can send: the device returned here supplies the
  // fingerprint that send_files uses as its target.
  auto added = asio::co_spawn(io,
                              a.svc->add_manual_device(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                                               b.svc->local_addr()->port())),
                              asio::use_future)
                   .get();
  if (!added.ok()) std::_Exit(1);

  std::atomic<bool> sampling{true};
  std::atomic<long> peak{0};
  const long base_rss = rss_kib();
  std::thread sampler([&] {
    while (sampling) {
      // A separate load and store is enough because only this thread writes the peak; the main
      // thread reads it after the join.
      peak = std::max(peak.load(), rss_kib());
      std::this_thread::sleep_for(50ms);
    }
  });
  const double cpu0 = cpu_self();
  const auto t0 = std::chrono::steady_clock::now();
  // get() blocks this thread until the transfer is over, while the four pool threads do the work
  // of both services.
  auto sent = asio::co_spawn(io, a.svc->send_files(added->fingerprint, {file.string()}), asio::use_future).get();
  const double ours_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double ours_cpu = cpu_self() - cpu0;
  sampling = false;
  sampler.join();
  // One file was offered, so success means exactly one entry. An empty result without an error is
  // reported as cancelled.
  if (!sent.ok() || sent->size() != 1) {
    std::fprintf(stderr, "our transfer failed: %s\n", sent.ok() ? "cancelled" : sent.error().text().c_str());
    std::_Exit(1);
  }
  // The services are stopped while the pool threads still run, because these coroutines need them
  // to finish. Only then is the guard released, the context stopped and the threads joined; from
  // there on a plain return is possible.
  for (auto* p : {&a, &b}) asio::co_spawn(io, p->svc->stop(), asio::use_future).get();
  fs::remove(b.data.path() / "payload.bin");
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  std::printf("file: %.2f GiB over HTTPS on loopback\n", gib);
  std::printf("ours (two services, digest check on arrival): %7.1f MiB/s  %6.2f CPU s/GiB\n", mib / ours_s,
              ours_cpu / gib);
  std::printf("resident memory of the process during our transfer: %ld KiB at start, %ld KiB peak (+%ld KiB)\n",
              base_rss, peak.load(), peak.load() - base_rss);
  std::fflush(stdout);

  // ---- the peer: curl to nginx over HTTPS -----------------------------------------------------------------
  fs::path ng = dir.path() / "nginx";
  fs::create_directories(ng / "logs");
  auto cert = zv::run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                               "-nodes", "-keyout", (ng / "key.pem").string(), "-out", (ng / "cert.pem").string(),
                               "-days", "2", "-subj", "/CN=127.0.0.1"},
                              60s);
  if (!cert || !cert->status.success()) return 1;
  // Derived from the pid so that parallel runs seldom collide: pid 45678 gives 25678, and the
  // range is 20000 to 39999.
  const int port = 20000 + (getpid() % 20000);
  std::ofstream(ng / "nginx.conf") << fmt::format(
      "daemon off; master_process on; worker_processes 1; error_log {0}/logs/error.log; pid {0}/nginx.pid;\n"
      "events {{ worker_connections 64; }}\n"
      "http {{ access_log off; client_body_temp_path {0}/body; proxy_temp_path {0}/proxy;\n"
      "  fastcgi_temp_path {0}/fcgi; uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;\n"
      "  server {{ listen 127.0.0.1:{1} ssl; ssl_certificate {0}/cert.pem; ssl_certificate_key {0}/key.pem;\n"
      "    ssl_protocols TLSv1.2 TLSv1.3; client_max_body_size 0;\n"
      "    location / {{ return 200 \"ok\"; }} }} }}\n",
      ng.string(), port);
  zv::SpawnOptions quiet;
  quiet.null_output = true;
  // With "daemon off" the spawned process stays the nginx master, so its pid is the right parent
  // for finding the worker.
  auto nginx = zv::spawn({"nginx", "-c", (ng / "nginx.conf").string(), "-p", ng.string()}, quiet);
  if (!nginx) {
    std::fprintf(stderr, "nginx: %s\n", nginx.error().c_str());
    return 1;
  }
  // Gives the master time to fork its worker. The list is taken once, so a worker that appears
  // later would be missing from the CPU figure.
  std::this_thread::sleep_for(1s);
  auto workers = children_of(nginx->pid());
  double nginx0 = 0;
  for (pid_t w : workers) nginx0 += cpu_of(w);
  const double curl_cpu0 = cpu_children();
  const auto c0 = std::chrono::steady_clock::now();
  // -T streams the file (chunked with this header) instead of loading it.
  auto curl = zv::run_command({"curl", "-sS", "-k", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                               "Transfer-Encoding: chunked", "-T", file.string(),
                               fmt::format("https://127.0.0.1:{}/upload", port)},
                              600s);
  const double peer_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
  // Must be read before nginx is terminated, as the worker's /proc entry goes away with it.
  double nginx1 = 0;
  for (pid_t w : workers) nginx1 += cpu_of(w);
  // The sum of two differences: with curl at 1.5 seconds and the worker going from 0.1 to 2.1, the
  // peer used 3.5 CPU seconds.
  const double peer_cpu = (cpu_children() - curl_cpu0) + (nginx1 - nginx0);
  nginx->terminate();
  // The response body goes to /dev/null and -w prints the status code, so the captured output is
  // exactly "200" on success.
  if (!curl || curl->out != "200") {
    std::fprintf(stderr, "curl failed: %s\n", curl ? curl->err.c_str() : curl.error().c_str());
    return 1;
  }

  std::printf("peer (curl -> nginx, body discarded):          %7.1f MiB/s  %6.2f CPU s/GiB\n", mib / peer_s,
              peer_cpu / gib);
  // A throughput ratio above 1 means our transfer was faster; a CPU ratio below 1 means it took
  // less processor time per GiB.
  std::printf("ratio ours/peer: throughput %.2f, CPU per GiB %.2f\n", (mib / ours_s) / (mib / peer_s),
              (ours_cpu / gib) / (peer_cpu / gib));
  bench::report("LAN file transfer over HTTPS MiB/s", "ours", mib / ours_s);
  bench::report("LAN file transfer over HTTPS MiB/s", "peer curl -> nginx", mib / peer_s);
  bench::report("LAN file transfer over HTTPS CPU s/GiB", "ours", ours_cpu / gib);
  bench::report("LAN file transfer over HTTPS CPU s/GiB", "peer curl -> nginx", peer_cpu / gib);
  bench::report_goal("LAN file transfer over HTTPS MiB/s", "reported");
  bench::report_goal("LAN file transfer over HTTPS CPU s/GiB", "reported");
  return 0;
}
