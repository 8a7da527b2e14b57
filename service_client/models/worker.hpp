// Worker records of the service: a worker with its cloud and peer settings,
// and the bodies that create and change workers. `idle_shutdown_secs` is
// nullable (absent, null or a value); other empty optionals are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/json/codec.hpp"
#include "service_client/models/farm.hpp"

namespace zelv_service_client::models {

using zelv_records::json::field;
using zelv_records::json::Nullable;
using zelv_records::json::record;

// The enumerators and both word lists below share one order, so a new status has to go into all
// three at the same position. Assigned, for example, is fifth here, and so are "ASSIGNED" and
// "Assigned".
enum class WorkerStatus { Active, Inactive, Working, Error, Assigned };
// The parameter has no name and is never read; it only lets overload resolution pick the
// description by type, as in each description below.
constexpr auto json_description(const WorkerStatus*) {
  return zelv_records::json::enum_words<WorkerStatus>({"ACTIVE", "INACTIVE", "WORKING", "ERROR", "ASSIGNED"},
                                                      {"Active", "Inactive", "Working", "Error", "Assigned"});
}
enum class WorkerKind { Peer, Cloud };
constexpr auto json_description(const WorkerKind*) {
  return zelv_records::json::enum_words<WorkerKind>({"PEER", "CLOUD"}, {"Peer", "Cloud"});
}
// Kept apart from WorkerStatus because a worker carries both, and this one has no Working or
// Assigned.
enum class ComfyStatus { Active, Inactive, Error };
constexpr auto json_description(const ComfyStatus*) {
  return zelv_records::json::enum_words<ComfyStatus>({"ACTIVE", "INACTIVE", "ERROR"}, {"Active", "Inactive", "Error"});
}
enum class CloudStatus { Requested, Loading, Active, Destroy };
constexpr auto json_description(const CloudStatus*) {
  return zelv_records::json::enum_words<CloudStatus>({"REQUESTED", "LOADING", "ACTIVE", "DESTROY"},
                                                     {"Requested", "Loading", "Active", "Destroy"});
}

// Nested in a worker record and in both the create and the update body. Status and gpu are not
// optional, so a config built only to change ram still holds Requested and an empty gpu unless the
// caller fills them in.
struct CloudConfig {
  CloudStatus status = CloudStatus::Requested;
  std::optional<std::string> id;
  std::string gpu;
  std::optional<float> ram;
  // Members compare by value, so two configs whose ram is NaN are unequal even when they are
  // copies of each other.
  friend bool operator==(const CloudConfig&, const CloudConfig&) = default;
};
constexpr auto json_description(const CloudConfig*) {
  using T = CloudConfig;
  // Omission concerns id and ram here, the two optional members.
  return record<T>("CloudConfig", field("status", &T::status), field("id", &T::id), field("gpu", &T::gpu),
                   field("ram", &T::ram))
      .omit_empty_optionals();
}

struct PeerConfig {
  // A plain bool has no unset state: false is a value, not an omitted key. To say nothing about
  // it, leave the whole peer_config unset.
  bool serve_cloud = false;
  friend bool operator==(const PeerConfig&, const PeerConfig&) = default;
};
constexpr auto json_description(const PeerConfig*) {
  using T = PeerConfig;
  return record<T>("PeerConfig", field("serve_cloud", &T::serve_cloud)).omit_empty_optionals();
}

// The members without optional (id, both times, status and kind) exist in every record; a locally
// built one starts as an Active Peer with an empty id and zero times.
struct Worker {
  std::string id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  WorkerStatus status = WorkerStatus::Active;
  WorkerKind kind = WorkerKind::Peer;
  std::optional<ComfyStatus> status_comfy;
  std::optional<std::string> user_id;
  std::optional<std::string> machine_id;
  std::optional<std::string> name;
  std::optional<std::string> farm_id;
  // Independent of farm_id: nothing here keeps the two in step, so either can be set without the
  // other.
  std::optional<Farm> farm;
  std::optional<float> memory;
  std::optional<std::string> gpu;
  std::optional<CloudConfig> cloud_config;
  std::optional<PeerConfig> peer_config;
  std::optional<double> price_per_hour;
  Nullable<float> idle_shutdown_secs;
  // Compares nested farm and config records too, so their types must stay comparable or this
  // operator is deleted.
  friend bool operator==(const Worker&, const Worker&) = default;
};
constexpr auto json_description(const Worker*) {
  using T = Worker;
  // A member added to the struct also needs a field entry here; without one, equality would see it
  // but the description would not.
  return record<T>("Worker", field("id", &T::id), field("created_at", &T::created_at),
                   field("updated_at", &T::updated_at), field("status", &T::status), field("kind", &T::kind),
                   field("status_comfy", &T::status_comfy), field("user_id", &T::user_id),
                   field("machine_id", &T::machine_id), field("name", &T::name), field("farm_id", &T::farm_id),
                   field("farm", &T::farm), field("memory", &T::memory), field("gpu", &T::gpu),
                   field("cloud_config", &T::cloud_config), field("peer_config", &T::peer_config),
                   field("price_per_hour", &T::price_per_hour), field("idle_shutdown_secs", &T::idle_shutdown_secs))
      .omit_empty_optionals();
}

struct CreateWorker {
  std::optional<std::string> machine_id;
  std::optional<std::string> name;
  std::optional<std::string> farm_id;
  std::optional<float> memory;
  std::optional<std::string> gpu;
  // Optional here, unlike in Worker, so an unset kind is left out of the body instead of being
  // sent as the default Peer.
  std::optional<WorkerKind> kind;
  std::optional<CloudConfig> cloud_config;
  std::optional<PeerConfig> peer_config;
  Nullable<float> idle_shutdown_secs;
  friend bool operator==(const CreateWorker&, const CreateWorker&) = default;
};
constexpr auto json_description(const CreateWorker*) {
  using T = CreateWorker;
  return record<T>("CreateWorker", field("machine_id", &T::machine_id), field("name", &T::name),
                   field("farm_id", &T::farm_id), field("memory", &T::memory), field("gpu", &T::gpu),
                   field("kind", &T::kind), field("cloud_config", &T::cloud_config),
                   field("peer_config", &T::peer_config), field("idle_shutdown_secs", &T::idle_shutdown_secs))
      .omit_empty_optionals();
}

// Has no machine_id, kind or top-level gpu, so this body cannot change them; a gpu can appear only
// inside cloud_config.
struct UpdateWorker {
  std::optional<WorkerStatus> status;
  std::optional<ComfyStatus> status_comfy;
  std::optional<std::string> name;
  std::optional<std::string> farm_id;
  std::optional<float> memory;
  std::optional<CloudConfig> cloud_config;
  std::optional<PeerConfig> peer_config;
  // The one member of this body that can carry an explicit null. The plain optionals know just a
  // value or no key, so an unset name cannot be used to send null.
  Nullable<float> idle_shutdown_secs;
  friend bool operator==(const UpdateWorker&, const UpdateWorker&) = default;
};
constexpr auto json_description(const UpdateWorker*) {
  using T = UpdateWorker;
  return record<T>("UpdateWorker", field("status", &T::status), field("status_comfy", &T::status_comfy),
                   field("name", &T::name), field("farm_id", &T::farm_id), field("memory", &T::memory),
                   field("cloud_config", &T::cloud_config), field("peer_config", &T::peer_config),
                   field("idle_shutdown_secs", &T::idle_shutdown_secs))
      .omit_empty_optionals();
}

}  // namespace zelv_service_client::models
