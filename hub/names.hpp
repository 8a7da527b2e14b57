// Checks on the names that come from outside (records, the page, network jobs,
// Hub answers) before they become part of a cache path or a Hub URL, and the
// encodings that build those paths and URLs.
//
// Pure functions; any thread. A check answers an error text that names the
// refused value's kind (never the value when it may be a secret).
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zelv_hub {

// A repository id: "owner/name" or a bare "name". Each part 1..96 of letters,
// digits, ".", "_", "-"; no "--" or ".."; not starting or ending with "." or "-".
zelv::Status check_repo_id(std::string_view repo);

// A file name inside a repository: relative, parts separated by "/", no empty,
// "." or ".." part, no backslash, no control character; at most 1024 bytes.
zelv::Status check_file_name(std::string_view file);

// A revision: a branch, tag, commit or "refs/pr/N" — parts as in a file name,
// of letters, digits, ".", "_", "-" only; at most 256 bytes.
zelv::Status check_revision(std::string_view revision);

// A commit: exactly 40 lowercase hexadecimal digits.
bool is_commit(std::string_view s);

// An ETag as the Hub sends it, with "W/" and double quotes removed.
std::string strip_etag(std::string_view raw);

// A blob name: the ETag of a file, 40 (git) or 64 (SHA-256, LFS) lowercase
// hexadecimal digits.
bool is_blob_name(std::string_view etag);
inline bool is_sha256(std::string_view etag) { return etag.size() == 64 && is_blob_name(etag); }

// The repository's folder in the cache: "models--owner--name".
std::string repo_folder(std::string_view repo);

// Percent-encodes every byte except unreserved ones (letters, digits, "-",
// ".", "_", "~"); with keep_slash, "/" stays as it is.
std::string percent_encode(std::string_view s, bool keep_slash);

}  // namespace zelv_hub
