// Upload form parts: the multipart POST of one file of a network render to
// "network_renders_file", "network_renders_img2img" or
// "network_renders_img2img2" under the service base address.
//
// The checks run before any request, in this order: the file name
// (`validate_name`), the render id, the sign-in (`authenticated`). The form is
// the text field "name", the text field "network_render_id" (untrimmed) and
// the file field "file". 200 to 299 is success (the body is not read); any
// other status is the http error with that status and the body text.
// Redirects are never followed. Every call is independent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "operations/api_error.hpp"
#include "service_client/configuration.hpp"
#include "service_client/http_client.hpp"

namespace zelv_operations {

inline constexpr std::string_view kBadUploadName = "Upload requires a filename without a path";
inline constexpr std::string_view kBadContentType = "Invalid upload content type";
inline constexpr std::string_view kNoRenderId = "Upload requires a render ID";
inline constexpr std::string_view kBadSlot = "Reference slot must be 1 or 2";

// Fails when the trimmed name is empty, the name is "." or "..", it holds
// "/" or "\", or a control character (U+0000–U+001F, U+007F–U+009F).
zelv::Result<void, ApiError> validate_name(std::string_view name);

// The file contents of a part: owned bytes, or bytes that live for the whole run.
using PartBytes = std::variant<std::string, std::string_view>;

struct NamedBytes {
  std::string name;
  PartBytes bytes;
  std::optional<std::string> content_type;
};

// A file sent from disk as the request goes: `length` bytes from its start.
struct StreamedFile {
  zelv_service_client::SharedFile file;
  std::uint64_t length = 0;
};

struct FilePart {
  PartBytes bytes;
  std::optional<std::string> content_type;  // none: the part carries no Content-Type
  std::optional<StreamedFile> file;         // when set, sent in place of `bytes`
  std::string_view data() const {
    return std::visit([](const auto& b) { return std::string_view(b); }, bytes);
  }
};

zelv::Result<std::pair<std::string, FilePart>, ApiError> named_part(NamedBytes input);

enum class ReferenceSlot { First = 1, Second = 2 };
zelv::Result<ReferenceSlot, ApiError> reference_slot(std::uint8_t number);
std::string_view form_path(ReferenceSlot slot);

boost::asio::awaitable<zelv::Result<void, ApiError>> render_part(const zelv_service_client::Configuration& c,
                                                                  std::string form_path, std::string render_id,
                                                                  std::string file_name, FilePart part);

// The multipart body and its Content-Type header value (used by render_part).
std::pair<std::string, std::string> multipart_body(std::string_view file_name, std::string_view render_id,
                                                   const FilePart& part, std::string_view boundary);
// The same body as a request body that streams the part's file (or its bytes).
std::pair<std::shared_ptr<zelv_service_client::PiecesBody>, std::string> multipart_stream(
    std::string_view file_name, std::string_view render_id, const FilePart& part, std::string_view boundary);
// A fresh boundary of the form "zelv-" and 32 letters and digits.
std::string random_boundary();

// The base path without its trailing slashes.
std::string trimmed_base(std::string_view base_path);

// Unicode white space removed from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);

}  // namespace zelv_operations
