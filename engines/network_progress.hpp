// How an engine run reports the progress of a network render (a job that ZELV
// renders for the maker's service) back to that service. The engines only
// call it; the service side supplies the implementation. A call blocks until
// the report is done; its outcome is the implementation's business (a failed
// report never stops a render). An empty function skips the reports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/db_system.hpp"

namespace zelv_engines {

// (system database, network-render id, status word such as "RENDERING", step)
using NetworkProgress = std::function<void(const zelv_store::db_system::SystemDb& system,
                                           const std::string& network_render_id, std::string_view status,
                                           std::optional<std::uint64_t> step)>;

}  // namespace zelv_engines
