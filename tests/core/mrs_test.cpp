// MRS decoding against fixtures built here: a small writer lays out the domain trie and address ranges,
// and malformed files are made by changing one field of a good one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <deque>
#include <map>
#include <memory>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "mrs.hpp"

namespace {

using vesmark::decode_mrs;

// Fills the string from its last byte backwards, so the most significant byte comes first: 258
// gives six zero bytes, then 1 and 2. Counts, lengths and trie words all pass through here.
std::string be64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i) {
    s[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return s;
}

// The count goes ahead of the words, so an empty vector still yields eight zero bytes.
std::string words(const std::vector<uint64_t>& w) {
  std::string s = be64(w.size());
  for (auto x : w) s += be64(x);
  return s;
}

// The buffer starts at zstd's worst-case size and is cut to the bytes written; otherwise zeros
// would trail the frame.
std::string compress(const std::string& raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  out.resize(n);
  return out;
}

// Layout: four magic bytes, the behavior byte (0 domain, 1 ipcidr), the rule count, the extra
// data's length and bytes, the version, the body. With no extra data the version is at offset 21.
// `rules` is written as given and not derived from the body, so a test can make the two disagree.
std::string file(uint8_t behavior, int64_t rules, const std::string& body, const std::string& extra = "",
                 char version = 1) {
  return std::string("MRS\x01", 4) + static_cast<char>(behavior) + be64(static_cast<uint64_t>(rules)) +
         be64(extra.size()) + extra + version + body;
}

// The trie body for `entries`: each entry is stored with its characters reversed, children in byte
// order, nodes numbered level by level.
std::string domain_body(const std::vector<std::string>& entries) {
  // The map keeps children sorted by unsigned byte, so UTF-8 bytes come after ASCII ones. `leaf`
  // marks the end of an entry; a node can be a leaf and still have children.
  struct Node {
    std::map<unsigned char, std::unique_ptr<Node>> kids;
    bool leaf = false;
  };
  Node root;
  for (const auto& e : entries) {
    // Reverse by code point: split on UTF-8 lead bytes.
    std::vector<std::string> cps;
    for (unsigned char c : e) {
      // A byte of the form 10xxxxxx continues the character before it. Keeping the two bytes of
      // "ü" together stops the reversal from producing invalid UTF-8.
      if ((c & 0xC0) == 0x80 && !cps.empty()) {
        cps.back().push_back(static_cast<char>(c));
      } else {
        cps.emplace_back(1, static_cast<char>(c));
      }
    }
    std::string key;
    // "a.com" becomes "moc.a", so names with a common ending share a path from the root.
    for (auto it = cps.rbegin(); it != cps.rend(); ++it) key += *it;
    Node* n = &root;
    for (unsigned char c : key) {
      auto& k = n->kids[c];
      if (!k) k = std::make_unique<Node>();
      n = k.get();
    }
    n->leaf = true;
  }
  // `leaves` starts with the root's own bit, node 0. After that each label adds one bit, so label
  // i leads to node i + 1.
  std::vector<bool> labels_bits, leaves{false};
  std::string labels;
  std::deque<Node*> queue{&root};
  // Breadth first: the order in which children are queued is their node number. Each node writes a
  // 0 bit per child and then a 1. The single entry "a.com" gives five labels, six leaf bits and
  // eleven label bits (01 five times, then 1).
  while (!queue.empty()) {
    Node* n = queue.front();
    queue.pop_front();
    for (auto& [c, k] : n->kids) {
      labels_bits.push_back(false);
      labels.push_back(static_cast<char>(c));
      leaves.push_back(k->leaf);
      queue.push_back(k.get());
    }
    // Childless nodes write their 1 as well, so there are as many ones as nodes.
    labels_bits.push_back(true);
  }
  auto pack = [](const std::vector<bool>& bits) {
    // Rounds up to whole words, 65 bits taking two. Bit 0 is the lowest bit of the first word,
    // although be64 then writes that word's high byte first.
    std::vector<uint64_t> w((bits.size() + 63) / 64, 0);
    for (size_t i = 0; i < bits.size(); ++i) {
      if (bits[i]) w[i / 64] |= uint64_t{1} << (i % 64);
    }
    return w;
  };
  return words(pack(leaves)) + words(pack(labels_bits)) + be64(labels.size()) + labels;
}

std::string addr16(const std::string& text) {
  auto a = boost::asio::ip::make_address(text);
  auto v6 = a.is_v4() ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
  auto b = v6.to_bytes();
  return std::string(b.begin(), b.end());
}

// Each range takes 32 bytes, first and last address, both inclusive.
std::string ip_body(const std::vector<std::pair<std::string, std::string>>& ranges) {
  std::string s = be64(ranges.size());
  for (const auto& [a, b] : ranges) s += addr16(a) + addr16(b);
  return s;
}

// Success becomes the text "decoded", so a malformed file that gets through fails the comparison
// readably.
std::string decode_error(const std::string& compressed) {
  auto r = decode_mrs(compressed);
  return r ? std::string("decoded") : r.error();
}

TEST(Mrs, DomainsComeOutInTrieOrderWithPlusDotTurnedIntoDot) {
  auto r = decode_mrs(compress(file(0, 5, domain_body({"b.com", "a.org", "x.io", "+.google.com", "*.wild.net"}))));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->behavior, "domain");
  // Shorter reversed keys come first, being nearer the root: x.io has four bytes, a.org and b.com
  // five. Equal lengths follow the reversed bytes, "gro.a" before "moc.b".
  EXPECT_EQ(r->payload, (std::vector<std::string>{"x.io", "a.org", "b.com", "*.wild.net", ".google.com"}));
  // Characters are reversed as code points, not bytes; extra data is skipped unread.
  r = decode_mrs(compress(file(0, 1, domain_body({"bücher.de", "例え.jp"}), "ignored extra")));
  ASSERT_TRUE(r) << r.error();
  // Depth counts bytes, not characters: 例え.jp has nine, bücher.de ten.
  EXPECT_EQ(r->payload, (std::vector<std::string>{"例え.jp", "bücher.de"}));
}

TEST(Mrs, RangesBecomeTheFewestCoveringPrefixes) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> ranges;
    std::vector<std::string> want;
  };
  // In the third case .1 is odd and stands alone, .2 starts an aligned pair, and .4 could start a
  // block of four but that would run to .7, past the end, so it takes a pair and leaves .6. Mapped
  // addresses come out as IPv4.
  const Case cases[] = {
      {{{"10.0.0.0", "10.0.1.255"}}, {"10.0.0.0/23"}},
      {{{"10.0.0.1", "10.0.0.2"}}, {"10.0.0.1/32", "10.0.0.2/32"}},
      {{{"10.0.0.1", "10.0.0.6"}}, {"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}},
      {{{"0.0.0.0", "255.255.255.255"}}, {"0.0.0.0/0"}},
      {{{"::ffff:192.168.0.0", "::ffff:192.168.0.255"}, {"2001:db8::", "2001:db8::ffff"}},
       {"192.168.0.0/24", "2001:db8::/112"}},
      {{{"::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}}, {"::/0"}},
  };
  for (const auto& c : cases) {
    auto r = decode_mrs(compress(file(1, 1, ip_body(c.ranges))));
    ASSERT_TRUE(r) << r.error() << " " << c.ranges[0].first;
    EXPECT_EQ(r->behavior, "ipcidr");
    EXPECT_EQ(r->payload, c.want) << c.ranges[0].first;
  }
}

TEST(Mrs, MalformedFilesFailWithTheirOwnText) {
  const std::string good_domains = domain_body({"a.com"});
  // leaves: root + 5 nodes, node 5 is the entry; labels: one chain.
  auto chain = [](uint64_t leaves, uint64_t label_bits, const std::string& labels) {
    // One word each, so at most 64 bits, read from the lowest: 0b110 is 0, 1, 1, a root with one
    // child and then that child with none.
    return words({leaves}) + words({label_bits}) + be64(labels.size()) + labels;
  };
  std::string bad_magic = file(0, 1, good_domains);
  bad_magic[3] = 2;
  // Texts are compared whole, so a row must be good up to the check it aims at. Label bits 0b11
  // close the root before any child, leaving node 1 unreached; 0b100 gives the root two edges for
  // one label. Cutting at 21 bytes stops just before the version.
  const std::pair<std::string, std::string> cases[] = {
      {compress(file(2, 1, good_domains)), "invalid MRS header"},
      {compress(bad_magic), "invalid MRS header"},
      {compress(file(0, 0, good_domains)), "invalid MRS body"},
      {compress(file(0, 1, good_domains + "x")), "invalid MRS body"},
      {compress(file(1, 1, ip_body({}))), "invalid MRS body"},
      {compress(file(0, 100001, good_domains)), "invalid MRS length"},
      {compress(file(0, -1, good_domains)), "invalid MRS length"},
      {compress(file(0, 1, good_domains, "", 2)), "invalid MRS data version"},
      {compress(file(0, 1, "").substr(0, 21)), "invalid MRS data version"},
      {compress(std::string("MRS", 3)), "unexpected EOF"},
      {compress(std::string()), "EOF"},
      // Node 1 under the root, marked as an entry together with the root.
      {compress(file(0, 1, chain(0b11, 0b110, "a"))), "invalid MRS trie"},
      {compress(file(0, 1, words({0b10}) + words({}) + be64(1) + "a")), "truncated MRS trie"},
      {compress(file(0, 1, chain(0b10, 0b11, "a"))), "unreachable MRS trie node"},
      {compress(file(0, 1, chain(0b10, 0b100, "a"))), "invalid MRS trie edges"},
      {compress(file(0, 1, words({0b10}) + words({0b10}) + be64(0))), "invalid MRS domain labels"},
      {compress(file(0, 1, chain(0b10, 0b110, "\xff"))), "invalid MRS domain UTF-8"},
      {compress(file(0, 1, chain(0b10, 0b110, ","))), "invalid MRS domain"},
      {compress(file(0, 1, domain_body({std::string(4097, 'a')}))), "MRS domain too long"},
      {compress(file(1, 1, ip_body({{"10.0.0.2", "10.0.0.1"}}))), "invalid MRS IP range"},
      {compress(file(1, 1, ip_body({{"10.0.0.0", "::1"}}))), "invalid MRS IP range"},
      {compress(file(1, 1, be64(2) + addr16("10.0.0.0") + addr16("10.0.0.1"))), "invalid MRS length"},
      {compress(file(1, 1, be64(1) + addr16("10.0.0.0") + std::string(8, '\0'))), "unexpected EOF"},
      {compress(file(0, 1, words({0b10}) + be64(1000))), "invalid MRS length"},
      {compress(std::string(1, 'M')), "unexpected EOF"},
      {compress(file(1, 1, ip_body({{"10.0.0.0", "10.0.0.1"}}))).substr(0, 20), "unexpected EOF"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(decode_error(bytes), want) << want;
  // Not zstd at all: the decompressor's own error.
  EXPECT_NE(decode_error("plain text").find("zstd"), std::string::npos);
}

// The rule count in both headers is 1, so it is the decoded output that meets the limits, not the
// declared count.
TEST(Mrs, OutputLimitsHold) {
  // 100,000 address ranges of one host each pass; one more prefix is too many.
  std::string many = be64(100001);
  for (uint32_t i = 0; i < 100001; ++i) {
    auto a = boost::asio::ip::address_v4(0x0A000000U + 2 * i).to_string();
    many += addr16(a) + addr16(a);
  }
  EXPECT_EQ(decode_error(compress(file(1, 1, many))), "too many MRS networks");
  // Expansion over 16 MiB of zeros compresses to little but is refused.
  EXPECT_EQ(decode_error(compress(file(0, 1, std::string(16 * 1024 * 1024, '\0')))), "MRS expansion too large");
}

// Pads a good file with a skippable zstd frame to exactly `size` bytes.
std::string padded(const std::string& compressed, size_t size) {
  // The 8 bytes are the frame's magic number and length field. `size` must be at least that much
  // more than the compressed file, or the unsigned subtraction wraps.
  size_t pad = size - compressed.size() - 8;
  std::string frame = "\x50\x2A\x4D\x18";
  // The skippable frame's length is little-endian, unlike the numbers inside the MRS file.
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((pad >> (8 * i)) & 0xFF));
  return compressed + frame + std::string(pad, 'p');
}

TEST(Mrs, TheInputLimitIsTwoMebibytesExactly) {
  std::string good = compress(file(0, 1, domain_body({"a.com"})));
  std::string at_limit = padded(good, vesmark::kMrsMaxInput);
  // Pins the constant to a literal, so changing the limit fails here.
  ASSERT_EQ(at_limit.size(), 2097152U);
  auto r = decode_mrs(at_limit);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->payload, std::vector<std::string>{"a.com"});
  EXPECT_EQ(decode_error(padded(good, vesmark::kMrsMaxInput + 1)), "MRS input too large");
}

TEST(Mrs, DecodeMrsCommandWritesOneLineOrOnlyAnError) {
  zv::TempDir dir;
  auto write = [&](const std::string& name, const std::string& bytes) {
    auto p = dir.path() / name;
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return p.string();
  };
  std::string good = write("good.mrs", compress(file(0, 2, domain_body({"a.com", "+.b.org"}))));
  auto run = [](std::vector<std::string> args) {
    args.insert(args.begin(), VESMARK_CORE);
    auto r = zv::run_command(args, std::chrono::seconds(30), 1 << 20);
    EXPECT_TRUE(r) << r.error();
    return *r;
  };
  auto ok = run({"decode-mrs", "-c", good});
  EXPECT_EQ(ok.status.code, 0);
  // "+.b.org" loses its plus here too, and the shorter a.com comes first.
  EXPECT_EQ(ok.out, "{\"behavior\":\"domain\",\"payload\":[\"a.com\",\".b.org\"]}\n");
  std::string big = write("big.mrs", padded(compress(file(0, 1, domain_body({"a.com"}))), vesmark::kMrsMaxInput + 1));
  auto refused = run({"decode-mrs", "-c", big});
  // A refusal leaves standard output empty, so a reader of it never sees a partial result.
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "MRS input too large\n");
  auto missing = run({"decode-mrs", "-c", (dir.path() / "none.mrs").string()});
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_TRUE(missing.err.starts_with("open ")) << missing.err;
  // Nobody ever writes to this FIFO: opening it to read would wait forever.
  std::string fifo = (dir.path() / "rules.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = run({"decode-mrs", "-c", fifo});
  EXPECT_EQ(from_fifo.status.code, 1);
  EXPECT_EQ(from_fifo.out, "");
  // The path appears twice, once after "open" and once in the reason.
  EXPECT_EQ(from_fifo.err, fmt::format("open {0}: {0} is not a regular file\n", fifo));
}

}  // namespace
