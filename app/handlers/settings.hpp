// The settings commands of the front end.
#pragma once

#include "app/store.hpp"
#include "records/entities/settings.hpp"
#include "core/result.hpp"

namespace zelv_app::handlers::settings {

using zelv_records::entities::settings::ZelvSettings;

// The stored settings (the default record is stored first on a fresh
// database); the password is always empty.
zelv::Result<ZelvSettings> get_zelv_settings(const store::SystemDb& sys);

// Stores the page's record in one write transaction. The stored `status`
// (the queue runner's word) and the stored credentials (owned by sign-in and
// sign-out) are kept, so a stale copy of the page cannot undo them; the
// password is never stored.
zelv::Status update_zelv_settings(const store::SystemDb& sys, const ZelvSettings& new_settings);

}  // namespace zelv_app::handlers::settings
