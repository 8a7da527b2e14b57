// Build-time packer of the front end: reads every file of a folder, stores
// each as one Brotli stream and writes a C++ source with the table sorted by
// key (the file's path from the folder, with a leading "/"), the decoded
// sizes and, for each page, the sha256 hashes of its inline scripts in the
// form a Content-Security-Policy source takes ('sha256-<base64>').
//
//   pack_assets <out.cpp> <folder> <icon.png> [--replaceable]
//
// With --replaceable the two functions are weak definitions, so a program
// that links another packed table (the window tests' page) uses that one.
// The icon (a 32 × 32 PNG) is decoded here into the window icon's raw RGBA
// bytes.
// Runs on the build machine only; any failure ends it with status 1 and a
// line naming the file.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
  std::string key;
  std::string bytes;
  std::string packed;
  std::vector<std::string> hashes;
};

[[noreturn]] void die(const std::string& what) {
  std::cerr << "pack_assets: " << what << "\n";
  std::exit(1);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string brotli(const std::string& in, const std::string& key) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    die("brotli failed on " + key);
  out.resize(size);
  return out;
}

std::string csp_sha256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr)) die("sha256 failed");
  std::string b64(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(n));
  b64.resize(static_cast<std::size_t>(len));
  return "'sha256-" + b64 + "'";
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The bodies of <script> elements without a src attribute.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(pos, tag_end - pos);
    std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos && tag.find(" src =") == std::string::npos)
      out.push_back(csp_sha256(html.substr(tag_end + 1, close - tag_end - 1)));
    pos = close;
  }
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

// The 32 × 32 icon as 4,096 bytes of RGBA.
std::string decode_icon(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) die("cannot read the icon " + path + ": " + image.message);
  if (image.width != 32 || image.height != 32) die("the icon " + path + " is not 32 x 32");
  image.format = PNG_FORMAT_RGBA;
  std::string rgba(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) die("cannot decode the icon " + path);
  return rgba;
}

int main(int argc, char** argv) {
  const bool replaceable = argc == 5 && std::string(argv[4]) == "--replaceable";
  if (argc != 4 && !replaceable) die("usage: pack_assets <out.cpp> <folder> <icon.png> [--replaceable]");
  const char* linkage = replaceable ? "[[gnu::weak]] " : "";
  std::string icon = decode_icon(argv[3]);
  fs::path out_path = argv[1];
  fs::path root = argv[2];
  if (!fs::is_directory(root)) die("not a folder: " + root.string());

  std::vector<File> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    File f;
    f.key = "/" + fs::relative(e.path(), root).generic_string();
    f.bytes = read_all(e.path());
    f.packed = brotli(f.bytes, f.key);
    std::string ext = lower(e.path().extension().string());
    if (ext == ".html" || ext == ".htm") f.hashes = inline_script_hashes(f.bytes);
    files.push_back(std::move(f));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });

  std::ostringstream o;
  o << "// Generated by shell/tools/pack_assets.cpp; do not edit.\n"
    << "#include \"shell/assets.hpp\"\n\nnamespace zelv_shell {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    o << "const unsigned char k" << i << "[] = {";
    for (std::size_t j = 0; j < files[i].packed.size(); ++j) {
      if (j % 24 == 0) o << "\n";
      o << static_cast<unsigned>(static_cast<unsigned char>(files[i].packed[j])) << ",";
    }
    o << "};\n";
  }
  o << "\nconst PackedAsset kTable[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string hashes;
    for (const auto& h : files[i].hashes) hashes += (hashes.empty() ? "" : " ") + h;
    o << "    {" << cpp_string(files[i].key) << ", {k" << i << ", sizeof k" << i << "}, " << files[i].bytes.size()
      << "u, " << cpp_string(hashes) << "},\n";
  }
  if (files.empty()) o << "    {\"\", {}, 0u, \"\"},\n";
  o << "};\n\n}  // namespace\n\n"
    << "namespace {\nconst unsigned char kIcon[] = {";
  for (std::size_t j = 0; j < icon.size(); ++j) {
    if (j % 24 == 0) o << "\n";
    o << static_cast<unsigned>(static_cast<unsigned char>(icon[j])) << ",";
  }
  o << "};\n}  // namespace\n\n"
    << linkage << "std::span<const unsigned char> window_icon_rgba() { return kIcon; }\n\n"
    << linkage << "std::span<const PackedAsset> front_end_assets() {\n"
    << "  return std::span<const PackedAsset>(kTable, " << files.size() << ");\n}\n\n"
    << "}  // namespace zelv_shell\n";

  fs::path tmp = out_path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << o.str();
    if (!out) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, out_path);
  return 0;
}
