// Build-time packer of the web user interface: turns every file under a directory into an entry of a
// C++ source (key "/" + relative path, bytes compressed with zstd), adds nonce placeholders to the HTML
// pages' style elements and remote scripts, and records the SHA-256 of every script file and of every
// inline script, so the client can serve the pages under its content security policy without reading
// anything from disk.
//
// usage: pack_assets <source dir> <output .cpp> <qualified function name>
#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/encoding.hpp"

namespace fs = std::filesystem;

namespace {

// Must match src/ipc/app_context.hpp.
constexpr const char* kScriptNonce = "__ZV_SCRIPT_NONCE__";
constexpr const char* kStyleNonce = "__ZV_STYLE_NONCE__";

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return "'sha256-" + zv::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size)) + "'";
}

bool starts_with_ci(std::string_view text, size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[pos + i])) != word[i]) return false;
  return true;
}

size_t find_ci(std::string_view text, size_t from, std::string_view word) {
  for (size_t i = from; i + word.size() <= text.size(); ++i)
    if (starts_with_ci(text, i, word)) return i;
  return std::string_view::npos;
}

// End of a start tag: the '>' outside quoted attribute values.
size_t tag_end(std::string_view html, size_t pos) {
  char quote = 0;
  for (size_t i = pos; i < html.size(); ++i) {
    char c = html[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

std::map<std::string, std::string> attributes(std::string_view tag) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i]))) ++i;  // the element name
  while (i < tag.size()) {
    while (i < tag.size() && (std::isspace(static_cast<unsigned char>(tag[i])) || tag[i] == '/')) ++i;
    size_t start = i;
    while (i < tag.size() && tag[i] != '=' && !std::isspace(static_cast<unsigned char>(tag[i])) && tag[i] != '/') ++i;
    std::string name(tag.substr(start, i - start));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        char q = tag[i++];
        size_t end = tag.find(q, i);
        if (end == std::string_view::npos) end = tag.size();
        value = tag.substr(i, end - i);
        i = end + 1;
      } else {
        size_t vs = i;
        while (i < tag.size() && !std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
        value = tag.substr(vs, i - vs);
      }
    }
    if (!name.empty()) out.emplace(name, value);
  }
  return out;
}

struct Page {
  std::string html;
  std::vector<std::string> inline_hashes;
};

// Adds the nonce placeholders and collects the hashes of inline scripts. Comments are copied untouched.
Page process_html(std::string_view in) {
  Page page;
  std::string& out = page.html;
  size_t i = 0;
  while (i < in.size()) {
    if (in.compare(i, 4, "<!--") == 0) {
      size_t end = in.find("-->", i + 4);
      end = end == std::string_view::npos ? in.size() : end + 3;
      out.append(in.substr(i, end - i));
      i = end;
      continue;
    }
    bool script = starts_with_ci(in, i, "<script");
    bool style = !script && starts_with_ci(in, i, "<style");
    size_t name_end = i + (script ? 7 : 6);
    if ((!script && !style) || name_end >= in.size() ||
        !(std::isspace(static_cast<unsigned char>(in[name_end])) || in[name_end] == '>' || in[name_end] == '/')) {
      out.push_back(in[i++]);
      continue;
    }
    size_t gt = tag_end(in, i);
    if (gt == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    std::string_view tag = in.substr(i + 1, gt - i - 1);
    auto attrs = attributes(tag);
    const char* placeholder = nullptr;
    if (style) placeholder = kStyleNonce;
    auto src = attrs.find("src");
    if (script && src != attrs.end() && src->second.rfind("http", 0) == 0) placeholder = kScriptNonce;
    if (attrs.contains("nonce")) placeholder = nullptr;
    size_t insert_at = gt;
    if (insert_at > i && in[insert_at - 1] == '/') --insert_at;
    out.append(in.substr(i, insert_at - i));
    if (placeholder) out.append(std::string(" nonce=\"") + placeholder + "\"");
    out.append(in.substr(insert_at, gt + 1 - insert_at));
    i = gt + 1;
    // The element's text runs to its end tag and is never parsed as markup.
    std::string_view closing = script ? "</script" : "</style";
    size_t close = find_ci(in, i, closing);
    if (close == std::string_view::npos) close = in.size();
    std::string_view body = in.substr(i, close - i);
    if (script && src == attrs.end() && !body.empty()) page.inline_hashes.push_back(sha256_source(body));
    out.append(body);
    i = close;
    if (close < in.size()) {
      out.append(in.substr(close, closing.size()));
      i += closing.size();
    }
  }
  return page;
}

std::string compress(const std::string& bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 19);
  if (ZSTD_isError(n)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::string c_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

struct Entry {
  std::string key;
  std::string compressed;
  size_t size = 0;
  std::vector<std::string> page_hashes;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: pack_assets <source dir> <output .cpp> <qualified function name>\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  const std::string function = argv[3];
  auto split = function.rfind("::");
  if (split == std::string::npos) {
    std::cerr << "pack_assets: the function name must be qualified with its namespace\n";
    return 2;
  }
  try {
    std::vector<Entry> entries;
    std::vector<std::string> script_hashes;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      if (!item.is_regular_file() || item.is_symlink()) continue;
      std::ifstream file(item.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (!file.good() && !file.eof()) throw std::runtime_error("cannot read " + item.path().string());
      Entry entry;
      entry.key = "/" + item.path().lexically_relative(root).generic_string();
      auto ext = item.path().extension().string();
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      if (ext == ".html" || ext == ".htm") {
        Page page = process_html(bytes);
        bytes = std::move(page.html);
        entry.page_hashes = std::move(page.inline_hashes);
      }
      if (ext == ".js") script_hashes.push_back(sha256_source(bytes));
      entry.size = bytes.size();
      entry.compressed = compress(bytes);
      entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    // Every unknown path ends at the page, so a table without it cannot serve.
    if (std::none_of(entries.begin(), entries.end(), [](const Entry& e) { return e.key == "/index.html"; }))
      throw std::runtime_error("no index.html under " + root.string());
    std::sort(script_hashes.begin(), script_hashes.end());

    std::ostringstream src;
    src << "// Generated by pack_assets from " << root.generic_string() << "; do not edit.\n"
        << "#include \"src/ipc/app_context.hpp\"\n\nnamespace {\n";
    for (size_t n = 0; n < entries.size(); ++n) {
      const auto& e = entries[n];
      src << "alignas(8) const unsigned char data" << n << "[] = {";
      for (size_t k = 0; k < e.compressed.size(); ++k) {
        if (k % 24 == 0) src << "\n ";
        src << static_cast<unsigned>(static_cast<unsigned char>(e.compressed[k])) << ',';
      }
      src << "};\n";
      src << "const char* const hashes" << n << "[] = {";
      for (const auto& h : e.page_hashes) src << c_string(h) << ", ";
      src << "nullptr};\n";
    }
    src << "const zv::app_context::EmbeddedFile files[] = {\n";
    for (size_t n = 0; n < entries.size(); ++n) {
      const auto& e = entries[n];
      src << "  {" << c_string(e.key) << ", data" << n << ", sizeof data" << n << ", " << e.size << "u, hashes" << n
          << ", " << e.page_hashes.size() << "u},\n";
    }
    src << "};\nconst char* const script_hashes[] = {";
    for (const auto& h : script_hashes) src << "\n  " << c_string(h) << ",";
    src << "\n  nullptr};\n}  // namespace\n\n"
        << "namespace " << function.substr(0, split) << " {\n"
        << "const zv::app_context::AssetTable& " << function.substr(split + 2) << "() {\n"
        << "  static const zv::app_context::AssetTable table{{files, " << entries.size() << "u}, {script_hashes, "
        << script_hashes.size() << "u}};\n  return table;\n}\n}\n";

    // Rewrite only on change, so an unchanged UI does not recompile the client.
    std::string text = src.str();
    std::ifstream old(output, std::ios::binary);
    std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (previous != text) {
      std::ofstream out(output, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) throw std::runtime_error("cannot write " + output.string());
    }
  } catch (const std::exception& e) {
    std::cerr << "pack_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
