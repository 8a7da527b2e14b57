// The system database: one table "zelv_settings" with the settings record
// under the key "zelv".
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "store/db.hpp"
#include "records/entities/settings.hpp"
#include "core/result.hpp"

namespace zelv_store::db_system {

using zelv_records::entities::settings::ZelvSettings;

inline constexpr const char* kSystemDbFile = "system-v0.9.25.db";
inline constexpr const char* kSettingsTable = "zelv_settings";
inline constexpr const char* kSettingsKey = "zelv";

// The value type name recorded with the table "zelv_settings". It is part of
// the file format, shared with every database written before and every
// program that reads the same layout: it is written exactly so, whatever our
// own C++ names are, and never derived from them.
inline constexpr std::string_view kSettingsValueTypeName = "StoredValue<zelv_core::entities::zelv_api::ZelvSettings>";
// The name that builds between the namespace rename and its correction
// recorded by mistake. Still read; the table then gets kSettingsValueTypeName.
inline constexpr std::string_view kInterimSettingsValueTypeName =
    "StoredValue<zelv_records::entities::settings::ZelvSettings>";

// The value type of the settings table.
struct SettingsValue {
  using type = ZelvSettings;
  static std::string value_type_name() { return std::string(kSettingsValueTypeName); }
  static std::span<const std::string_view> earlier_value_type_names() {
    static constexpr std::string_view kEarlier[] = {kInterimSettingsValueTypeName};
    return kEarlier;
  }
  static std::vector<std::uint8_t> encode_value(const ZelvSettings& s) {
    return zelv_records::entities::settings::encode_stored(s);
  }
  static zelv::Result<ZelvSettings> decode_value(std::span<const std::uint8_t> bytes) {
    return zelv_records::entities::settings::decode_stored(bytes);
  }
};

// The shared handle of the system database ("systemDb"); copies share it.
struct SystemDb {
  db::Handle db;
};

// Opens (or creates) config/system-v0.9.25.db under the application
// directory and makes sure a readable settings entry exists: the default
// record is stored only when the entry is missing or cannot be decoded; any
// other store failure fails.
zelv::Result<SystemDb> load_system();
// The same on a given database file (start-up uses load_system).
zelv::Result<SystemDb> load_system_at(const std::string& path);

// The stored record. On a database without the table, the default record is
// stored first.
zelv::Result<ZelvSettings> get_zelv_settings(const SystemDb& sys);
// Replaces the stored record (the password is never stored). A record with a
// text over its bound (check_text_bounds) is refused with
// "the settings were not stored: ..." and the stored record stays as it is;
// modify_settings refuses such a result the same way.
zelv::Status update_zelv_settings(const SystemDb& sys, ZelvSettings settings);
// Replaces the stored record with the default record and makes sure the old
// API key does not linger in the file or its log.
zelv::Status logout_zelv_art_settings(const SystemDb& sys);

// Reads, changes and writes the record in one write transaction and returns
// the record as stored. The change function must not use the store; when it
// fails, nothing is written. A missing or undecodable entry is an error and
// stays as it is.
using SettingsChange = std::function<zelv::Status(ZelvSettings&)>;
zelv::Result<ZelvSettings> modify_settings_with(const SystemDb& sys, const SettingsChange& change);

template <class F>
zelv::Result<ZelvSettings> modify_settings(const SystemDb& sys, F&& change) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, ZelvSettings&>>) {
    return modify_settings_with(sys, [&](ZelvSettings& s) -> zelv::Status {
      change(s);
      return {};
    });
  } else {
    return modify_settings_with(sys, SettingsChange(std::forward<F>(change)));
  }
}

}  // namespace zelv_store::db_system
