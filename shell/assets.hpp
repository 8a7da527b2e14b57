// The front-end asset table: the page's files, packed at build time as one
// Brotli stream each, found by exact key (the path from the site root, with
// a leading "/"). The generated table is sorted by key; `front_end_assets()`
// is defined by the generated source of the build's front-end folder.
//
// Any thread may call; an entry is decoded at most once and kept.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelv_shell {

struct PackedAsset {
  std::string_view key;
  std::span<const unsigned char> stored;  // one Brotli stream
  std::size_t size;                       // bytes after decoding
  std::string_view script_hashes;         // "'sha256-…'" sources, space-separated
};

// The packed front end of this build, sorted by key.
std::span<const PackedAsset> front_end_assets();

// The window icon, 32 × 32, as raw RGBA (4,096 bytes), decoded at build time.
std::span<const unsigned char> window_icon_rgba();

// A served asset: its key after the fallbacks, its decoded bytes, its MIME type.
struct Asset {
  std::string key;
  std::shared_ptr<const std::string> bytes;
  std::string_view mime;
};

class AssetTable {
 public:
  explicit AssetTable(std::span<const PackedAsset> entries);

  // The decoded bytes of exactly this key, or nothing when there is no such
  // entry or it does not decode to its recorded size.
  std::shared_ptr<const std::string> get(std::string_view key) const;

  // The entries, key and stored bytes, in table order.
  std::span<const PackedAsset> iter() const { return entries_; }

  // The policy sources to add for the page with this key: the global hashes,
  // then the page's own.
  std::string csp_hashes(std::string_view key) const;

  // What a request for `path` is answered with: the key itself, then
  // key + ".html", then key + "/index.html", then "/index.html". Nothing when
  // not even the page exists.
  std::optional<Asset> serve(std::string_view path) const;

 private:
  const PackedAsset* find(std::string_view key) const;
  std::span<const PackedAsset> entries_;
  struct Cache;
  std::shared_ptr<Cache> cache_;
};

// The MIME type of a file name by its extension (scripts as
// "text/javascript", so module scripts load); "application/octet-stream"
// when the extension is unknown.
std::string_view mime_type(std::string_view path);

// Decodes one Brotli stream that must yield exactly `size` bytes.
std::optional<std::string> brotli_decode(std::span<const unsigned char> stored, std::size_t size);

}  // namespace zelv_shell
