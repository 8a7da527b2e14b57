// Media files: a service response that carries a file becomes a file on
// disk without a half-written or foreign file ever left behind.
//
// `file_request` describes the keyed GET of one output file of a network
// render. `extended_filename` takes the filename* parameter out of a
// Content-Disposition value. `available_destination` picks a name in a
// folder that overwrites nothing ("a (1).png" ... "a (9999).png").
//
// `write` streams a response body into a hidden temporary file
// ".zelv-download-XXXXXX" (0600) beside the target, checks the length,
// syncs, runs the commit check and renames it into place (replace false:
// never over an existing file). Any earlier end, abandonment included,
// removes the temporary file; the target is touched only by the rename.
// `save` / `save_replacing` race the write against a cancellation awaitable,
// which wins whenever it is ready ("Media download canceled").
//
// Everything runs inside the caller's coroutine; no lock, no thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "operations/api_error.hpp"
#include "service_client/configuration.hpp"

namespace zelv_operations {

inline constexpr std::string_view kTempPrefix = ".zelv-download-";
inline constexpr std::chrono::seconds kStallLimit{120};

struct MediaFileRequest {
  std::string url;
  std::map<std::string, std::string> headers;  // "Cache-Control", "X-API-Key"
};

zelv::Result<MediaFileRequest, ApiError> file_request(const zelv_service_client::Configuration& c,
                                                      std::string_view output_file_id);

std::optional<std::string> extended_filename(std::string_view content_disposition);

zelv::Result<std::string, ApiError> available_destination(const std::string& dir, const std::string& file_name);

// The body of a response, chunk by chunk: a chunk, the end (nullopt), or the
// transport error's text.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual boost::asio::awaitable<zelv::Result<std::optional<std::string>>> next() = 0;
};

// A body already in memory, handed out as one chunk.
std::unique_ptr<BodySource> body_in_memory(std::string body);

struct MediaResponse {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::unique_ptr<BodySource> body;
};

using CommitCheck = std::function<zelv::Result<void, ApiError>()>;
using Cancellation = boost::asio::awaitable<void>;

struct WriteOptions {
  bool replace = false;
  CommitCheck commit;  // empty: always passes
  std::chrono::milliseconds stall = kStallLimit;
};

boost::asio::awaitable<zelv::Result<void, ApiError>> write(MediaResponse response, std::string target,
                                                            WriteOptions options);

boost::asio::awaitable<zelv::Result<void, ApiError>> save(MediaResponse response, std::string target,
                                                           Cancellation cancel,
                                                           std::chrono::milliseconds stall = kStallLimit);
boost::asio::awaitable<zelv::Result<void, ApiError>> save_replacing(MediaResponse response, std::string target,
                                                                     Cancellation cancel, CommitCheck commit,
                                                                     std::chrono::milliseconds stall = kStallLimit);

// An awaitable that never completes (for callers without a cancellation).
Cancellation never_cancelled();

}  // namespace zelv_operations
