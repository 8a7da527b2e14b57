// Fuzzes the readers of the service's answers (network renders, the model
// catalogue, the refused-update entity): no crash, and what reads must write
// and read back to the same text (text_round_trip.hpp).
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fuzz/text_round_trip.hpp"
#include "service_client/models/account.hpp"
#include "service_client/models/available_models.hpp"
#include "service_client/models/cloud_gpu.hpp"
#include "service_client/models/farm.hpp"
#include "service_client/models/network_render.hpp"
#include "service_client/models/network_renders_id_put_error.hpp"
#include "service_client/models/payment.hpp"
#include "service_client/models/worker.hpp"

namespace {

namespace json = zelv_records::json;

template <class T>
void check_text_round_trip(std::string_view text) {
  if (auto first = zelv_fuzz::check_text_round_trip<T>(text)) (void)json::read_value<T>(json::write_value(*first));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_text_round_trip<std::vector<zelv_service_client::models::network_render::NetworkRender>>(text);
  check_text_round_trip<zelv_service_client::models::available_models::AvailableModels>(text);
  namespace m = zelv_service_client::models;
  check_text_round_trip<std::vector<m::Worker>>(text);
  check_text_round_trip<std::vector<m::Farm>>(text);
  check_text_round_trip<m::User>(text);
  check_text_round_trip<m::UpdateWorker>(text);
  check_text_round_trip<m::AvailableCloudGpus>(text);
  check_text_round_trip<std::vector<m::UserPaymentMethod>>(text);
  if (auto r = json::read_text<zelv_service_client::models::render::Render>(text)) {
    if (auto local = zelv_service_client::models::render::from_wire_render(*r)) {
      (void)zelv_service_client::models::render::to_wire_render(*local);
    }
  }
  (void)zelv_service_client::apis::network_render_api::NetworkRendersIdPutError::from_body(text);
  return 0;
}
