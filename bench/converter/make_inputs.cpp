// Writes the benchmark inputs: a Clash YAML document and a share-link list of N nodes each, mixing the
// common protocols the way a provider's subscription does.
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "common/encoding.hpp"

// Builds each node from its index alone and writes it in both forms within one switch case, so the
// YAML and the link list describe the same nodes in the same order. Nothing is random: the same
// count gives the same bytes on every run. A count of zero or less leaves just the YAML header and
// an empty link list.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: converter_bench_inputs <count> <clash.yaml> <links.txt>\n");
    return 2;
  }
  int count = std::stoi(argv[1]);
  std::ofstream yaml(argv[2]), links(argv[3]);
  yaml << "mixed-port: 7890\nmode: rule\nproxies:\n";
  static const char* regions[] = {"HK", "JP", "SG", "US", "TW", "DE"};
  for (int i = 0; i < count; ++i) {
    // Padding keeps names equally long up to index 99999. Region cycles by 6 and protocol by 5, so
    // each pairing turns up once in 30 nodes; i = 7 gives "JP 00007", a trojan node.
    std::string name = fmt::format("{} {:05d}", regions[i % 6], i);
    std::string host = fmt::format("node{}.example.com", i);
    // Stays within 10000 to 59999 however large the count; i = 50000 is back at 10000, still
    // distinct by host.
    int port = 10000 + i % 50000;
    switch (i % 5) {
      case 0:
        yaml << fmt::format("  - name: \"{}\"\n    type: ss\n    server: {}\n    port: {}\n    cipher: aes-256-gcm\n"
                            "    password: \"pw-{}\"\n    udp: true\n",
                            name, host, port, i);
        links << fmt::format("ss://{}@{}:{}#{}\n", zv::base64_encode(fmt::format("aes-256-gcm:pw-{}", i)), host, port,
                             name);
        break;
      case 1:
        // Twelve digits fill the UUID's last group, so i = 6 ends in 000000000006 and the id stays
        // well formed.
        yaml << fmt::format("  - name: \"{}\"\n    type: vmess\n    server: {}\n    port: {}\n    uuid: "
                            "11111111-2222-3333-4444-{:012d}\n    alterId: 0\n    cipher: auto\n    tls: true\n"
                            "    servername: {}\n    network: ws\n    ws-opts:\n      path: /ray\n      headers:\n"
                            "        Host: {}\n",
                            name, host, port, i, host, host);
        // The whole node travels as base64 JSON, name included; doubled braces are fmt's escape
        // for literal ones.
        links << "vmess://"
              << zv::base64_encode(fmt::format(R"({{"v":"2","ps":"{}","add":"{}","port":"{}","id":"11111111-2222-3333-4444-{:012d}","aid":"0","net":"ws","host":"{}","path":"/ray","tls":"tls","sni":"{}"}})",
                                               name, host, port, i, host, host))
              << "\n";
        break;
      case 2:
        yaml << fmt::format("  - name: \"{}\"\n    type: trojan\n    server: {}\n    port: {}\n    password: \"tp-{}\"\n"
                            "    sni: {}\n    skip-cert-verify: false\n",
                            name, host, port, i, host);
        links << fmt::format("trojan://tp-{}@{}:{}?sni={}#{}\n", i, host, port, host, name);
        break;
      case 3:
        // Unlike the other TLS nodes, the server name is a fixed site, not the node's own host.
        yaml << fmt::format("  - name: \"{}\"\n    type: vless\n    server: {}\n    port: {}\n    uuid: "
                            "aaaaaaaa-bbbb-cccc-dddd-{:012d}\n    flow: xtls-rprx-vision\n    tls: true\n"
                            "    servername: www.example.com\n    client-fingerprint: chrome\n    reality-opts:\n"
                            "      public-key: PUBKEY{}\n      short-id: ab12\n",
                            name, host, port, i, i);
        links << fmt::format("vless://aaaaaaaa-bbbb-cccc-dddd-{:012d}@{}:{}?security=reality&pbk=PUBKEY{}&sid=ab12"
                             "&fp=chrome&sni=www.example.com&flow=xtls-rprx-vision#{}\n",
                             i, host, port, i, name);
        break;
      default:
        yaml << fmt::format("  - name: \"{}\"\n    type: hysteria2\n    server: {}\n    port: {}\n    password: \"hp-{}\"\n"
                            "    sni: {}\n    ports: 20000-30000\n",
                            name, host, port, i, host);
        // The port range follows the main port after a comma here, where the YAML has a separate
        // key.
        links << fmt::format("hy2://hp-{}@{}:{},20000-30000?sni={}#{}\n", i, host, port, host, name);
    }
  }
  return 0;
}
