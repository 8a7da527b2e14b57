// The Hugging Face Hub client: files of model repositories fetched into the
// local cache that huggingface_hub shares, and read back from it without a
// request once they are there.
//
// Cache layout under the cache folder (the same as huggingface_hub's):
//   models--{owner}--{name}/blobs/{etag}                 file contents
//   models--{owner}--{name}/snapshots/{commit}/{file}    relative link to the blob
//   models--{owner}--{name}/refs/{revision}              the revision's commit
//   .locks/models--{owner}--{name}/{etag}.lock           flock held while writing
//   tmp/                                                 transfers in progress
//
// Who may call: pipelines and commands, on blocking threads (a `get` that
// downloads blocks for the whole transfer). A Client holds only its options;
// any number of threads and processes may use the same cache at once: the
// blob lock makes concurrent downloads of one file fetch it once.
//
// Errors are texts for the user: a refused name, the Hub's refusal (401, 403,
// 404), a failed or cut transfer, a file that does not match its size or
// SHA-256, a cache that cannot be written. The token never appears in one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "hub/http.hpp"

namespace zelv_hub {

// The Hub's public address.
inline constexpr std::string_view k_endpoint = "https://huggingface.co";

struct ClientOptions {
  std::string endpoint{k_endpoint};
  std::string cache_dir;              // absolute
  std::optional<std::string> token;   // sent as "Authorization: Bearer" to the endpoint only
  http::Limits limits;                // connect 30 s, stall 120 s
  std::string user_agent = "zelv/0.12.1";
  // Where the sizes the Hub gave for files are kept (one small file per
  // repository), so that a later failure to fetch a file can say how big
  // its download is; empty: not kept.
  std::string sizes_dir;

  // The built-in endpoint, the cache folder and token of this user
  // (hub/paths.hpp). Fails when no home or Hub folder can be found.
  static zelv::Result<ClientOptions> from_environment();
};

// What the Hub says about one file: its commit and ETag (from the Hub's own
// answer, quotes and "W/" removed) and its size (the total of the last
// answer's Content-Range); `location` is where its bytes are fetched (the
// last hop of the redirects).
struct FileMetadata {
  std::string commit;
  std::string etag;
  std::uint64_t size = 0;
  std::string location;
};

// The repository information the file commands use: its commit and file list.
struct RepoInfo {
  std::string sha;
  std::vector<std::string> files;
};

struct DownloadOptions {
  bool progress = false;                // the bar on standard error (terminals only)
  std::uint64_t chunk_bytes = 10000000;
  unsigned parallel = 0;                // chunks at once; 0: one per processor
  int attempts = 4;                     // tries per chunk
};

// Why a file that `Client::get` was asked for is not on this machine.
struct MissingFile {
  enum class Why {
    Unreachable,  // not in the cache, and no answer from the Hub (no network, DNS, refused connection, cut transfer)
    NotFound,     // not in the cache, and the Hub has no such repository, revision or file
    Refused,      // not in the cache, and the Hub refused access (401, 403, gated)
    Other,        // not in the cache, and another failure (an odd answer, a cache that cannot be written)
  };
  std::string repo;
  std::string file;
  Why why = Why::Other;
  std::optional<std::uint64_t> size;  // bytes, where the Hub told us before (or in this answer)
};

// The last file a `get` on this thread could not provide, taken (the record
// is cleared). A generator's failure text is the chain of its steps; this
// lets the caller that runs the generator on a thread say in plain words
// which file was missing and why. `clear_missing_file` forgets it before a run.
std::optional<MissingFile> take_missing_file();
void clear_missing_file();

// The size the Hub gave earlier for `file` of `repo`, from `sizes_dir`.
std::optional<std::uint64_t> remembered_size(const ClientOptions& options, std::string_view repo, std::string_view file);

class Client {
 public:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}

  // The local path of `file` in `repo` at `revision` (a branch, tag, commit or
  // "refs/pr/N"): the snapshot entry when the cache has it (no request), else
  // the file is downloaded into the cache first. The path is the snapshot
  // entry, a link to the blob.
  zelv::Result<std::string> get(std::string_view repo, std::string_view file,
                                std::string_view revision = "main") const;

  // The snapshot entry of `file` when the cache already holds it; none when
  // it does not (no request is made). Errors only for refused names.
  zelv::Result<std::optional<std::string>> cached(std::string_view repo, std::string_view file,
                                                  std::string_view revision = "main") const;

  // The model record of `repo` at "main" (hub/model_info.hpp).
  zelv::Result<nlohmann::ordered_json> model_info(std::string_view repo) const;

  // The commit and the file names of `repo` at "main", from the same answer.
  zelv::Result<RepoInfo> repo_info(std::string_view repo) const;

  // A file's metadata: a GET of its resolve URL asking for "bytes=0-0",
  // following redirects (the token only to the endpoint's own origin).
  zelv::Result<FileMetadata> file_metadata(std::string_view repo, std::string_view file,
                                           std::string_view revision = "main") const;

  // Downloads `file` into the cache in chunks and answers its snapshot
  // entry. The chunks go to "tmp/{etag}.part" beside a record of the finished
  // ones ("tmp/{etag}.chunks"), so a later call after a failure fetches only
  // what is missing; the finished file is checked (size; SHA-256 when the
  // ETag is one) and renamed into "blobs". The blob lock is held meanwhile,
  // so concurrent downloads of one file fetch it once.
  zelv::Result<std::string> download(std::string_view repo, std::string_view file,
                                     const DownloadOptions& how = {}) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace zelv_hub
