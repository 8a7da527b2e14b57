// Housekeeping requests to a ComfyUI server as a whole: where it is, and
// asking it to drop its queued prompts and give up its GPU memory before one
// of ZELV's own generators needs the GPU.
//
// Each request is one plain HTTP call with its own client: a connect timeout
// and a stall timeout, TLS verification on, no retry. The address is used as
// given; paths are appended to its text ("{address}/queue"), so an address
// ending in "/" gives "//queue".
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "engines/comfyui/http.hpp"
#include "store/db_system.hpp"
#include "core/result.hpp"

namespace zelv_engines::comfyui {

// The address used when the settings name none: https, the loopback host
// name, port 8188.
inline constexpr const char* kFallbackUrl = "https://localhost:8188";

// The address from a settings value: the value unchanged when present (even
// empty), else the fallback. Prints "Comfy URL {}".
std::string comfy_url_from(const std::optional<std::string>& setting);

// The address in the settings of the system database, or the fallback when
// they name none or no database is given. Prints "Comfy URL {}". A settings
// read failure is returned as it is, without falling back.
zelv::Result<std::string> get_comfy_url(const zelv_store::db_system::SystemDb* system_db);

// POST {address}/queue {"clear":true}. 2xx: prints "Queue cleared
// successfully" and gives the reply text. Other status: "Failed to clear
// queue: HTTP {code reason} - {body}". A transport failure gives the HTTP
// client's error text.
zelv::Result<std::string> clear_queue(const std::string& address, const HttpLimits& limits = {});

// POST {address}/free {"free_memory":true,"unload_models":false}. 2xx: the
// reply text, nothing printed. Other status: "HTTP Error: {code reason} -
// {body}". A transport failure gives the HTTP client's error text.
zelv::Result<std::string> free_gpu_memory(const std::string& address, const HttpLimits& limits = {});

// "500 Internal Server Error": the status code with its standard reason
// phrase, from the service client's table (the code alone when it has none).
std::string status_text(long code);

}  // namespace zelv_engines::comfyui
