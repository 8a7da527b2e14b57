// Media downloads the page asks for by a request id of its own: one output
// file of a network render saved into "renders" ("download") or into a
// temporary "zelv-media-preview-XXXXXX" folder that lives until the page
// releases the request ("preview").
//
// At most 8 requests are open at a time; a released id is remembered (at
// most 64, the oldest evicted first, each for 30 s) so that a stream that
// arrives after its release is refused. A running download ends when its
// request is released ("Media request canceled") or the account changes
// ("Account changed during download"); a held preview is released by its
// watcher when the account changes.
//
// `open` and `release` may be called from any thread; the tables have one
// mutex each and are never locked together except when a request is
// registered (requests first).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "render_network/names.hpp"
#include "render_network/timings.hpp"
#include "store/db_system.hpp"

namespace zelv_render_network::media_download {

inline constexpr std::size_t kMaxRequests = 8;
inline constexpr std::size_t kMaxReleased = 64;
inline constexpr std::string_view kPreviewPrefix = "zelv-media-preview-";

struct SavedMedia {
  std::string path;
  std::string filename;
  std::string mime;
  bool saved = false;
};
std::string to_json(const SavedMedia& m);

struct Context {
  std::string app_dir;
  std::string temp_dir;  // where preview folders are made
  NameTools names;
  Timings timings;
};

boost::asio::awaitable<zelv::Result<SavedMedia, std::string>> open(zelv_store::db_system::SystemDb sys, std::string file_id,
                                                                   std::string request_id, std::string purpose,
                                                                   Context ctx);
void release(const std::string& request_id, const Timings& timings = Timings{});

// How many requests are open and ids released (tests).
std::size_t open_count();
std::size_t released_count();

// Removes this user's preview folders a previous run left in `temp_dir`.
void remove_stale_previews(const std::string& temp_dir);

}  // namespace zelv_render_network::media_download
