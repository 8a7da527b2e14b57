// Absolute URLs of a ComfyUI server and the resolution of a relative
// reference against them (RFC 3986 section 5), so that an address with a
// path prefix ("/comfy/") reaches the server's routes below that prefix.
//
// Pure functions on values; any thread. A text that is not a URL gives an
// error text; nothing here touches the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zelv_engines::comfyui {

// The five parts of a URL reference. `authority` and the two last parts are
// absent when the text has none (an empty query "?" is present and empty).
struct Url {
  std::string scheme;  // empty for a relative reference
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The authority's host, without user information and port ("" when none).
  std::string host() const;
  // The port written in the authority, if any.
  std::optional<std::string> port() const;
  std::string text() const;
  bool operator==(const Url&) const = default;
};

// Splits a URL reference into its parts. A scheme must start with a letter
// and hold letters, digits, "+", "-" and "."; anything else before the first
// ":" makes the text a relative reference. Spaces and control characters are
// refused.
zelv::Result<Url> parse_reference(std::string_view text);

// Resolves `reference` against the absolute `base` (RFC 3986 5.2.2, with the
// removal of dot segments). The base must have a scheme.
zelv::Result<Url> resolve(const Url& base, std::string_view reference);

// application/x-www-form-urlencoded pairs: unreserved bytes stay, a space
// becomes "+", every other byte "%XX".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace zelv_engines::comfyui
