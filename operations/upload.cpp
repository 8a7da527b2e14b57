/*
 * Checks upload names and media types and sends a file for a render to the service as a multipart
 * form. render_part is the path through it: the file name and render ID are checked first, then
 * the configuration is signed in, and only then is a body built, streamed for a file on disk and
 * joined in memory otherwise. Both kinds of body take their framing from multipart_frame, so the
 * same bytes surround the contents. The helpers that trim white space and slashes also serve the
 * media file code.
 */
#include "operations/upload.hpp"

#include <random>

#include "operations/access.hpp"

namespace zelv_operations {
namespace sc = zelv_service_client;

namespace {

// Length of the Unicode white space character at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // Bytes past the end read as 0, which matches no pattern below, so a sequence cut short is not
  // white space.
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  // The third byte picks U+2000 to U+200A, U+2028, U+2029 and U+202F. U+200B, which is E2 80 8B,
  // is not white space and stays.
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

// Length of the white space character that ends at s[end-1], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
  // Seen from the end, the length of the last character is unknown, so each is tried. For E3 80 80
  // the lengths 1 and 2 start on a continuation byte and give 0; length 3 matches.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len)
    if (space_at(s, end - len) == len) return len;
  return 0;
}

bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool valid_token(std::string_view t) {
  if (t.empty()) return false;
  for (unsigned char c : t)
    if (!is_token_char(c)) return false;
  return true;
}

// type "/" subtype, then parameters "; name=value" (token or quoted value).
bool valid_mime(std::string_view m) {
  const auto semi = m.find(';');
  std::string_view essence = m.substr(0, semi);
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  if (!valid_token(essence.substr(0, slash)) || !valid_token(essence.substr(slash + 1))) return false;
  if (semi == std::string_view::npos) return true;
  std::string_view rest = m.substr(semi + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    // For "text/plain; charset=utf-8" the essence is "text/plain", and the one parameter, once its
    // leading space is dropped, splits into "charset" and "utf-8".
    std::string_view param = rest.substr(0, next);
    while (!param.empty() && param.front() == ' ') param.remove_prefix(1);
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || !valid_token(param.substr(0, eq))) return false;
    std::string_view value = param.substr(eq + 1);
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (!quoted && !valid_token(value)) return false;
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return true;
}

// Field names and file names inside the quoted header parameters.
std::string quote_param(std::string_view v) {
  std::string out;
  for (char c : v) {
    // A raw quote would end the parameter, and a raw line break would end the header line.
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

// The bytes before and after the file's contents.
std::pair<std::string, std::string> multipart_frame(std::string_view file_name, std::string_view render_id,
                                                    const FilePart& part, std::string_view boundary) {
  std::string head;
  const std::string dash = "--" + std::string(boundary);
  auto text_field = [&](std::string_view name, std::string_view value) {
    head += dash + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
    head += value;
    head += "\r\n";
  };
  text_field("name", file_name);
  text_field("network_render_id", render_id);
  head += dash + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + quote_param(file_name) + "\"\r\n";
  if (part.content_type) head += "Content-Type: " + *part.content_type + "\r\n";
  head += "\r\n";
  // The line break before the closing boundary belongs to the boundary, so it adds nothing to the
  // file's contents.
  return {std::move(head), "\r\n" + dash + "--\r\n"};
}

}  // namespace

// Gives 37 characters, "zelv-" and 32 random ones, within the 70 that multipart allows.
std::string random_boundary() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string b = "zelv-";
  for (int i = 0; i < 32; ++i) b += kChars[rd() % 62];
  return b;
}

// The result is a view into s and lives only as long as its buffer. Text of white space alone
// gives an empty view, which callers use to detect blank input.
std::string_view trim_unicode(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    const auto n = space_at(s, b);
    if (!n) break;
    b += n;
  }
  while (e > b) {
    const auto n = space_before(s, e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// Callers add their own "/", so "/api//" must become "/api" to avoid a doubled slash.
std::string trimmed_base(std::string_view base_path) {
  while (!base_path.empty() && base_path.back() == '/') base_path.remove_suffix(1);
  return std::string(base_path);
}

zelv::Result<void, ApiError> validate_name(std::string_view name) {
  const auto bad = [] { return zelv::Result<void, ApiError>(zelv::err(ApiError::boundary(kBadUploadName))); };
  // Trimming serves this test only; the name itself goes on with its outer spaces.
  if (trim_unicode(name).empty()) return bad();
  if (name == "." || name == "..") return bad();
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return bad();
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return bad();
    // U+0080 to U+009F are control characters too, and in UTF-8 they are C2 80 to C2 9F. C2 A0,
    // the no-break space, is outside the range and passes.
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto d = static_cast<unsigned char>(name[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return bad();
    }
  }
  return {};
}

zelv::Result<std::pair<std::string, FilePart>, ApiError> named_part(NamedBytes input) {
  if (auto ok = validate_name(input.name); !ok) return zelv::err(ok.error());
  FilePart part{std::move(input.bytes), std::nullopt, std::nullopt};
  // An empty type counts as none, and the part is then sent without a Content-Type line.
  if (input.content_type && !input.content_type->empty()) {
    if (!valid_mime(*input.content_type)) return zelv::err(ApiError::boundary(kBadContentType));
    part.content_type = std::move(input.content_type);
  }
  return std::pair<std::string, FilePart>(std::move(input.name), std::move(part));
}

zelv::Result<ReferenceSlot, ApiError> reference_slot(std::uint8_t number) {
  if (number == 1) return ReferenceSlot::First;
  if (number == 2) return ReferenceSlot::Second;
  return zelv::err(ApiError::boundary(kBadSlot));
}

std::string_view form_path(ReferenceSlot slot) {
  return slot == ReferenceSlot::First ? "network_renders_img2img" : "network_renders_img2img2";
}

std::pair<std::string, std::string> multipart_body(std::string_view file_name, std::string_view render_id,
                                                   const FilePart& part, std::string_view boundary) {
  auto [head, tail] = multipart_frame(file_name, render_id, part, boundary);
  return {head + std::string(part.data()) + tail, "multipart/form-data; boundary=" + std::string(boundary)};
}

std::pair<std::shared_ptr<sc::PiecesBody>, std::string> multipart_stream(std::string_view file_name,
                                                                        std::string_view render_id,
                                                                        const FilePart& part,
                                                                        std::string_view boundary) {
  auto [head, tail] = multipart_frame(file_name, render_id, part, boundary);
  auto body = std::make_shared<sc::PiecesBody>();
  body->add_bytes(std::move(head));
  // The body is given the file and its recorded length here, not its bytes; only a part without a
  // file is copied in.
  if (part.file) body->add_file(part.file->file, part.file->length);
  else body->add_bytes(std::string(part.data()));
  body->add_bytes(std::move(tail));
  return {std::move(body), "multipart/form-data; boundary=" + std::string(boundary)};
}

// An asio awaitable does not run until it is awaited, and c is a reference, so the caller must
// keep c alive until then. The other arguments are held in the coroutine's frame.
boost::asio::awaitable<zelv::Result<void, ApiError>> render_part(const sc::Configuration& c, std::string path,
                                                                  std::string render_id, std::string file_name,
                                                                  FilePart part) {
  if (auto ok = validate_name(file_name); !ok) co_return zelv::err(ok.error());
  if (trim_unicode(render_id).empty()) co_return zelv::err(ApiError::boundary(kNoRenderId));
  auto keyed = authenticated(c);
  if (!keyed) co_return zelv::err(keyed.error());
  sc::HttpRequest request;
  request.method = "POST";
  request.url = trimmed_base(keyed->base_path) + "/" + path;
  if (part.file) {
    // A file goes from the disk as it is sent, never whole into memory.
    auto [body, content_type] = multipart_stream(file_name, render_id, part, random_boundary());
    request.headers = {{"Content-Type", content_type}};
    request.stream_body = std::move(body);
  } else {
    auto [body, content_type] = multipart_body(file_name, render_id, part, random_boundary());
    request.headers = {{"Content-Type", content_type}};
    request.body = std::move(body);
  }
  auto response = co_await keyed->client->send(std::move(request));
  if (!response) co_return zelv::err(ApiError::from_request(response.error()));
  // Any 2xx status is success and its body is dropped. Otherwise the body becomes the message, so
  // a 404 gives kind Http, status 404 and the service's own text.
  if (response->status >= 200 && response->status <= 299) co_return zelv::Result<void, ApiError>{};
  co_return zelv::err(ApiError::http(static_cast<std::uint16_t>(response->status), response->body));
}

}  // namespace zelv_operations
