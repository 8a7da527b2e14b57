/*
 * Looks up packed front-end files by key and decodes them on first use. A lookup is a binary
 * search in the sorted entries, and the position found there also selects the cache slot that
 * keeps the decoded text. Serving a path tries several keys in turn through that same cached
 * lookup and labels the result with the MIME type of the key that matched.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace zelv_shell {

// Slot i of decoded belongs to entry i of the table, and the mutex guards the slots. Copies of a
// table share one cache through the shared pointer.
struct AssetTable::Cache {
  std::mutex mutex;
  std::vector<std::shared_ptr<const std::string>> decoded;
};

AssetTable::AssetTable(std::span<const PackedAsset> entries) : entries_(entries), cache_(std::make_shared<Cache>()) {
  cache_->decoded.resize(entries_.size());
}

const PackedAsset* AssetTable::find(std::string_view key) const {
  // The search relies on the entries being sorted by key. It yields the first key not less than
  // the wanted one, hence the equality test that follows.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const PackedAsset& a, std::string_view k) { return a.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::shared_ptr<const std::string> AssetTable::get(std::string_view key) const {
  const PackedAsset* entry = find(key);
  if (!entry) return nullptr;
  std::size_t index = static_cast<std::size_t>(entry - entries_.data());
  // The lock is held through decoding, so two threads asking for the same key cannot both decode
  // it; requests for other keys wait meanwhile.
  std::lock_guard lock(cache_->mutex);
  auto& slot = cache_->decoded[index];
  if (!slot) {
    auto bytes = brotli_decode(entry->stored, entry->size);
    // The slot stays empty after a failure, so the next call tries again.
    if (!bytes) return nullptr;
    slot = std::make_shared<const std::string>(std::move(*bytes));
  }
  return slot;
}

std::string AssetTable::csp_hashes(std::string_view key) const {
  // No script is added to every page in this build, so the global list is empty.
  const PackedAsset* entry = find(key);
  return entry ? std::string(entry->script_hashes) : std::string();
}

std::optional<Asset> AssetTable::serve(std::string_view path) const {
  std::string base(path);
  // For "/about" the order is "/about", "/about.html", "/about/index.html", "/index.html". An
  // entry that fails to decode is passed over like a missing one.
  for (std::string key : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (auto bytes = get(key)) return Asset{key, std::move(bytes), mime_type(key)};
  }
  return std::nullopt;
}

std::string_view mime_type(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},        {".htm", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},         {".json", "application/json"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},      {".ttf", "font/ttf"},         {".otf", "font/otf"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},     {".wasm", "application/wasm"},
      {".txt", "text/plain"},        {".map", "application/json"}, {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder name, as in "/v1.2/readme", and is no
  // extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  std::string ext(path.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, type] : types)
    if (ext == e) return type;
  return "application/octet-stream";
}

std::optional<std::string> brotli_decode(std::span<const unsigned char> stored, std::size_t size) {
  std::string out(size, '\0');
  std::size_t decoded = size;
  // One byte of room beyond the recorded size tells a longer stream apart.
  out.resize(size + 1);
  decoded = out.size();
  // decoded goes in as the buffer's capacity and comes back as the bytes written, so a stream
  // shorter than the recorded size is refused as well.
  if (BrotliDecoderDecompress(stored.size(), stored.data(), &decoded, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != size)
    return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace zelv_shell
