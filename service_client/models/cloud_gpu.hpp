// Cloud GPU records of the service: the list of rentable GPU types with their
// prices, counts, data centres and CUDA versions. Keys of `CloudGpu` are in
// camel case where the service writes them so; `pool` is nullable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json/codec.hpp"

namespace zelv_service_client::models {

using zelv_records::json::field;
using zelv_records::json::Nullable;
using zelv_records::json::record;

// Maps the GPU catalogue to and from JSON by pairing each plain struct with a `json_description`
// overload that ties its keys to members. `AvailableCloudGpus` is the outer record: it holds
// `CloudGpu` entries, which nest the price, count, data centre and CUDA records, so the codec
// works down through one description per type. The pointer parameter of each overload is unnamed
// and serves to select the type, so no object is needed. A new member must be added to both the
// struct and its description, or it is compared by `==` but never carried in the JSON.
enum class CloudGpuAvailability { None, Low, Medium, High };
constexpr auto json_description(const CloudGpuAvailability*) {
  // Words are matched to enumerators by position: `Medium` has value 2 and so takes the third
  // word, "MEDIUM". Inserting or reordering an enumerator means changing both word lists in the
  // same way.
  return zelv_records::json::enum_words<CloudGpuAvailability>({"NONE", "LOW", "MEDIUM", "HIGH"},
                                                              {"None", "Low", "Medium", "High"});
}
// `Unknown` is a value with its own wire word, "UNKNOWN", and is also what a `CloudGpu` built in
// code starts with.
enum class CloudGpuManufacturer { Nvidia, Amd, Unknown };
constexpr auto json_description(const CloudGpuManufacturer*) {
  return zelv_records::json::enum_words<CloudGpuManufacturer>({"NVIDIA", "AMD", "UNKNOWN"},
                                                              {"Nvidia", "Amd", "Unknown"});
}

// The two plain prices start at 0, while `serverless` can be empty, so a missing serverless price
// stays distinct from a price of 0.
struct CloudGpuPrice {
  double secure = 0;
  double community = 0;
  std::optional<double> serverless;
  friend bool operator==(const CloudGpuPrice&, const CloudGpuPrice&) = default;
};
constexpr auto json_description(const CloudGpuPrice*) {
  using T = CloudGpuPrice;
  // An empty `serverless` drops its key, whereas `secure` and `community` are written even when
  // they are 0.
  return record<T>("CloudGpuPrice", field("secure", &T::secure), field("community", &T::community),
                   field("serverless", &T::serverless))
      .omit_empty_optionals();
}

// Has the same members as `CloudGpuPrice` but is a separate type, because the description, and
// with it the record name "CloudGpuPlexaPrice", is chosen by type. A change of shape in one does
// not reach the other.
struct CloudGpuPlexaPrice {
  double secure = 0;
  double community = 0;
  std::optional<double> serverless;
  friend bool operator==(const CloudGpuPlexaPrice&, const CloudGpuPlexaPrice&) = default;
};
constexpr auto json_description(const CloudGpuPlexaPrice*) {
  using T = CloudGpuPlexaPrice;
  return record<T>("CloudGpuPlexaPrice", field("secure", &T::secure), field("community", &T::community),
                   field("serverless", &T::serverless))
      .omit_empty_optionals();
}

// Counts are whole numbers and neither is optional, so 0 is the only way to express none here.
struct CloudGpuMaxCount {
  std::int64_t secure = 0;
  std::int64_t community = 0;
  friend bool operator==(const CloudGpuMaxCount&, const CloudGpuMaxCount&) = default;
};
constexpr auto json_description(const CloudGpuMaxCount*) {
  using T = CloudGpuMaxCount;
  return record<T>("CloudGpuMaxCount", field("secure", &T::secure), field("community", &T::community));
}

struct CloudGpuDataCenter {
  std::string id;
  std::string name;
  // Starts as `None`, which is a real state with the word "NONE". Here the value must be present,
  // unlike the optional `availability` in `CloudGpu`.
  CloudGpuAvailability availability = CloudGpuAvailability::None;
  friend bool operator==(const CloudGpuDataCenter&, const CloudGpuDataCenter&) = default;
};
constexpr auto json_description(const CloudGpuDataCenter*) {
  using T = CloudGpuDataCenter;
  return record<T>("CloudGpuDataCenter", field("id", &T::id), field("name", &T::name),
                   field("availability", &T::availability));
}

struct CloudGpuCudaVersion {
  std::string version;
  bool available = false;
  friend bool operator==(const CloudGpuCudaVersion&, const CloudGpuCudaVersion&) = default;
};
constexpr auto json_description(const CloudGpuCudaVersion*) {
  using T = CloudGpuCudaVersion;
  return record<T>("CloudGpuCudaVersion", field("version", &T::version), field("available", &T::available));
}

struct CloudGpu {
  std::string id;
  std::string name;
  // This is `Nullable`, not `std::optional`, so it is kept apart from the members whose keys
  // vanish when empty.
  Nullable<std::string> pool;
  CloudGpuManufacturer manufacturer = CloudGpuManufacturer::Unknown;
  std::int64_t memory = 0;
  bool secure = false;
  bool community = false;
  CloudGpuPrice price;
  CloudGpuPlexaPrice plexa_price;
  CloudGpuMaxCount max_count;
  std::optional<std::int64_t> min_vcpu_count;
  std::optional<std::int64_t> min_ram;
  // Empty means that no availability was given, which differs from a held
  // `CloudGpuAvailability::None`.
  std::optional<CloudGpuAvailability> availability;
  // An empty optional and a held empty vector are different states: they compare unequal, and only
  // the first one counts as an empty optional for the JSON.
  std::optional<std::vector<CloudGpuDataCenter>> data_centers;
  std::optional<std::vector<CloudGpuCudaVersion>> cuda_versions;
  friend bool operator==(const CloudGpu&, const CloudGpu&) = default;
};
constexpr auto json_description(const CloudGpu*) {
  using T = CloudGpu;
  // The key texts are the wire contract, and some differ from the member names, as with
  // `plexa_price` and "plexaPrice". Renaming a member is harmless to the JSON as long as the
  // quoted key stays the same.
  return record<T>("CloudGpu", field("id", &T::id), field("name", &T::name), field("pool", &T::pool),
                   field("manufacturer", &T::manufacturer), field("memory", &T::memory), field("secure", &T::secure),
                   field("community", &T::community), field("price", &T::price),
                   field("plexaPrice", &T::plexa_price), field("maxCount", &T::max_count),
                   field("minVcpuCount", &T::min_vcpu_count), field("minRam", &T::min_ram),
                   field("availability", &T::availability), field("dataCenters", &T::data_centers),
                   field("cudaVersions", &T::cuda_versions))
      .omit_empty_optionals();
}

struct AvailableCloudGpus {
  // A plain vector, so a result without GPU types is an empty list, not an absent one.
  std::vector<CloudGpu> gpus;
  friend bool operator==(const AvailableCloudGpus&, const AvailableCloudGpus&) = default;
};
constexpr auto json_description(const AvailableCloudGpus*) {
  using T = AvailableCloudGpus;
  return record<T>("AvailableCloudGpus", field("gpus", &T::gpus));
}

}  // namespace zelv_service_client::models
