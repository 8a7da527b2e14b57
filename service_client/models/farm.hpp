// Farm records of the service: a farm with its access entries, and the bodies
// that create and change farms and their users. Empty optionals are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json/codec.hpp"

namespace zelv_service_client::models {

using zelv_records::json::field;
using zelv_records::json::record;

// Describes farms, their access entries and the request bodies around them for the JSON codec.
// `Farm` is the full record and nests `FarmAccess` entries, while the create and update structs
// carry just the members a caller may send. In the bodies that use `omit_empty_optionals`, an
// empty optional means the key is absent, so a caller sets only what it wants to send. Enum words
// are matched by position, so enumerators and word lists must change together.
enum class FarmStatus { Active, Inactive };
constexpr auto json_description(const FarmStatus*) {
  return zelv_records::json::enum_words<FarmStatus>({"ACTIVE", "INACTIVE"}, {"Active", "Inactive"});
}
// Has the same words as `FarmStatus` but is a separate type, so the state of a farm cannot be
// assigned to an access entry by mistake.
enum class FarmAccessStatus { Active, Inactive };
constexpr auto json_description(const FarmAccessStatus*) {
  return zelv_records::json::enum_words<FarmAccessStatus>({"ACTIVE", "INACTIVE"}, {"Active", "Inactive"});
}

// Links one user to one farm through `farm_id` and `user_id`, with the admin flag and the status
// belonging to that link and not to the user.
struct FarmAccess {
  std::string id;
  FarmAccessStatus status = FarmAccessStatus::Active;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string farm_id;
  std::string user_id;
  bool admin = false;
  friend bool operator==(const FarmAccess&, const FarmAccess&) = default;
};
constexpr auto json_description(const FarmAccess*) {
  using T = FarmAccess;
  return record<T>("FarmAccess", field("id", &T::id), field("status", &T::status),
                   field("created_at", &T::created_at), field("updated_at", &T::updated_at),
                   field("farm_id", &T::farm_id), field("user_id", &T::user_id), field("admin", &T::admin))
      .omit_empty_optionals();
}

struct Farm {
  std::string id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  FarmStatus status = FarmStatus::Active;
  // Optional here, while `FarmAccess::user_id` is required, so code reading a farm must handle the
  // empty case.
  std::optional<std::string> user_id;
  std::string name;
  // A `float` holds whole seconds exactly up to 16,777,216; larger values may be rounded.
  std::optional<float> idle_shutdown_secs;
  // The three lists are plain vectors and have no absent state; an empty vector means no entries.
  std::vector<std::string> user_ids;
  std::vector<FarmAccess> farm_access;
  std::vector<std::string> worker_ids;
  friend bool operator==(const Farm&, const Farm&) = default;
};
constexpr auto json_description(const Farm*) {
  using T = Farm;
  return record<T>("Farm", field("id", &T::id), field("created_at", &T::created_at),
                   field("updated_at", &T::updated_at), field("status", &T::status), field("user_id", &T::user_id),
                   field("name", &T::name), field("idle_shutdown_secs", &T::idle_shutdown_secs),
                   field("user_ids", &T::user_ids), field("farm_access", &T::farm_access),
                   field("worker_ids", &T::worker_ids))
      .omit_empty_optionals();
}

// Both members may be empty, in which case the body is an object without keys.
struct CreateFarm {
  std::optional<std::string> name;
  std::optional<float> idle_shutdown_secs;
  friend bool operator==(const CreateFarm&, const CreateFarm&) = default;
};
constexpr auto json_description(const CreateFarm*) {
  using T = CreateFarm;
  return record<T>("CreateFarm", field("name", &T::name), field("idle_shutdown_secs", &T::idle_shutdown_secs))
      .omit_empty_optionals();
}

// Setting only `name` gives a body with the single key "name"; `status` and `idle_shutdown_secs`
// stay out of it. A held 0 for `idle_shutdown_secs` is not empty and is sent.
struct UpdateFarm {
  std::optional<FarmStatus> status;
  std::optional<std::string> name;
  std::optional<float> idle_shutdown_secs;
  friend bool operator==(const UpdateFarm&, const UpdateFarm&) = default;
};
constexpr auto json_description(const UpdateFarm*) {
  using T = UpdateFarm;
  return record<T>("UpdateFarm", field("status", &T::status), field("name", &T::name),
                   field("idle_shutdown_secs", &T::idle_shutdown_secs))
      .omit_empty_optionals();
}

// Names the user by email, where the update body below uses `user_id`. There are no optionals, so
// `admin` is sent even when it is false.
struct CreateFarmUser {
  std::string user_email;
  std::string farm_id;
  bool admin = false;
  friend bool operator==(const CreateFarmUser&, const CreateFarmUser&) = default;
};
constexpr auto json_description(const CreateFarmUser*) {
  using T = CreateFarmUser;
  return record<T>("CreateFarmUser", field("user_email", &T::user_email), field("farm_id", &T::farm_id),
                   field("admin", &T::admin));
}

// The two ids pick out the entry and are required; the other two members are the changes.
struct UpdateFarmAccess {
  std::string farm_id;
  std::string user_id;
  std::optional<FarmAccessStatus> status;
  // Three states matter: empty leaves the key out, while true and false are both sent. Testing the
  // optional itself asks whether a value is held, not whether it is true.
  std::optional<bool> admin;
  friend bool operator==(const UpdateFarmAccess&, const UpdateFarmAccess&) = default;
};
constexpr auto json_description(const UpdateFarmAccess*) {
  using T = UpdateFarmAccess;
  return record<T>("UpdateFarmAccess", field("farm_id", &T::farm_id), field("user_id", &T::user_id),
                   field("status", &T::status), field("admin", &T::admin))
      .omit_empty_optionals();
}

}  // namespace zelv_service_client::models
