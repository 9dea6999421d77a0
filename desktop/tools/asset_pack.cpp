// Build step: packs the front end's build output (the folder `vite build`
// wrote) into the program's asset table. The folder holds index.html and,
// under assets/, files named <stem>-<8-character content hash>.<ext> (the
// build names them so that a changed file is a new key); anything else is
// refused. Each file is one Brotli stream (window 2^22); scripts get their
// SHA-256 hash for the content security policy (the script files, and the
// text of each inline script of index.html); keys are sorted so the program
// finds them by binary search.
//
//   corvanta_asset_pack <build output folder> <out.cpp>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

static std::string sha256(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

static std::string base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// <stem>-<8 of [A-Za-z0-9_-]>.<ext>
static bool hashed_name(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot < 10 || dot + 1 == name.size() || name[dot - 9] != '-') return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot - 8),
                     name.begin() + static_cast<std::ptrdiff_t>(dot),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

static std::string brotli(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

// The text of each script element of the page that has no src attribute,
// exactly as it stands between its tags (what a policy's hash is of).
static std::vector<std::string> inline_scripts(const std::string& page) {
  std::vector<std::string> out;
  const auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string text = lower(page);
  for (auto at = text.find("<script"); at != std::string::npos; at = text.find("<script", at + 1)) {
    const auto after = at + std::string_view("<script").size();
    if (after >= text.size() || (text[after] != '>' && !std::isspace(static_cast<unsigned char>(text[after]))))
      continue;
    const auto open_end = text.find('>', after);
    if (open_end == std::string::npos) throw std::runtime_error("index.html has a script tag not closed");
    // the attributes' names: a word before '=', white space or the tag's end
    bool src = false;
    const std::string attributes = text.substr(after, open_end - after);
    for (std::size_t i = 0; i < attributes.size();) {
      if (std::isspace(static_cast<unsigned char>(attributes[i]))) {
        ++i;
        continue;
      }
      const auto name_end = attributes.find_first_of("= \t\n\r\f", i);
      const std::string name = attributes.substr(i, name_end == std::string::npos ? std::string::npos : name_end - i);
      if (name == "src") src = true;
      i = name_end == std::string::npos ? attributes.size() : name_end;
      if (i < attributes.size() && attributes[i] == '=') {
        ++i;
        const char quote = i < attributes.size() ? attributes[i] : '\0';
        if (quote == '"' || quote == '\'') {
          const auto close = attributes.find(quote, i + 1);
          i = close == std::string::npos ? attributes.size() : close + 1;
        } else {
          i = attributes.find_first_of(" \t\n\r\f", i);
          if (i == std::string::npos) i = attributes.size();
        }
      }
    }
    const auto close = text.find("</script", open_end + 1);
    if (close == std::string::npos) throw std::runtime_error("index.html has a script element not closed");
    if (!src) out.push_back(page.substr(open_end + 1, close - open_end - 1));
    at = close;
  }
  return out;
}

struct Entry {
  std::string key;
  std::string raw;
};

int main(int argc, char** argv) try {
  if (argc != 3) {
    std::cerr << "usage: corvanta_asset_pack <build output folder> <out.cpp>\n";
    return 2;
  }
  const fs::path dist(argv[1]);
  std::string page = read(dist / "index.html");
  if (page.find("<div id=\"root\"></div>") == std::string::npos)
    throw std::runtime_error("index.html has no empty element of id root");
  std::vector<Entry> entries;
  std::vector<std::string> script_hashes;
  for (const auto& f : fs::recursive_directory_iterator(dist)) {
    if (!f.is_regular_file()) continue;
    const std::string rel = fs::relative(f.path(), dist).generic_string();
    if (rel == "index.html") continue;
    const std::string name = f.path().filename().string();
    if (rel != "assets/" + name || !hashed_name(name))
      throw std::runtime_error(rel + " is not assets/<stem>-<8-character hash>.<ext>");
    std::string raw = read(f.path());
    if (f.path().extension() == ".js") script_hashes.push_back("'sha256-" + base64(sha256(raw)) + "'");
    entries.push_back({"/" + rel, std::move(raw)});
  }
  // every file the page names is in the table
  for (auto pos = page.find("\"/assets/"); pos != std::string::npos; pos = page.find("\"/assets/", pos + 1)) {
    const std::string key = page.substr(pos + 1, page.find('"', pos + 1) - pos - 1);
    if (std::none_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; }))
      throw std::runtime_error("index.html names " + key + ", which the build did not write");
  }
  // the page's own inline scripts run only under their hashes too
  for (const auto& script : inline_scripts(page)) script_hashes.push_back("'sha256-" + base64(sha256(script)) + "'");
  entries.push_back({"/index.html", page});
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::sort(script_hashes.begin(), script_hashes.end());

  std::ostringstream o;
  o << "// Generated by corvanta_asset_pack from desktop/frontend: do not edit.\n"
    << "#include \"assets/table.h\"\n\nnamespace corvanta::desktop::assets {\nnamespace {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string z = brotli(entries[i].raw);
    o << "const unsigned char blob" << i << "[] = {";
    for (std::size_t j = 0; j < z.size(); ++j)
      o << (j % 24 == 0 ? "\n" : "") << static_cast<unsigned>(static_cast<unsigned char>(z[j])) << ",";
    o << "};\n";
    entries[i].raw = std::to_string(z.size()) + ":" + std::to_string(entries[i].raw.size());
  }
  o << "}  // namespace\n\nconst std::array<Asset, " << entries.size() << "> kAssetsData{{\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto colon = entries[i].raw.find(':');
    o << "    {\"" << entries[i].key << "\", {reinterpret_cast<const char*>(blob" << i << "), "
      << entries[i].raw.substr(0, colon) << "}, " << entries[i].raw.substr(colon + 1) << "},\n";
  }
  o << "}};\nstd::span<const Asset> table() { return kAssetsData; }\n\n"
    << "const std::array<std::string_view, " << script_hashes.size() << "> kScriptHashesData{{\n";
  for (const auto& h : script_hashes) o << "    \"" << h << "\",\n";
  o << "}};\nstd::span<const std::string_view> script_hashes() { return kScriptHashesData; }\n\n"
    << "}  // namespace corvanta::desktop::assets\n";
  std::ofstream(argv[2], std::ios::binary) << o.str();
  return 0;
} catch (const std::exception& e) {
  std::cerr << "corvanta_asset_pack: " << e.what() << "\n";
  return 1;
}
