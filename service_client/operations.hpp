// The operations of the maker's REST service: one awaitable call each, all
// driven by one table (`kOperations`: method, path, query style, key step,
// result and error kinds) through one request routine.
//
// Every call takes the configuration (copied, so it may be a temporary), its
// path id, its query values and its body, sends one request and completes
// with the result or an `Error` over the operation's own error enumeration.
// Calls never retry and share nothing but the configuration's client; any
// thread of the runtime may await them, concurrently; an abandoned call stops
// its transfer. Operations without the key step never add "X-API-Key".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "service_client/configuration.hpp"
#include "service_client/error.hpp"
#include "service_client/models/account.hpp"
#include "service_client/models/available_models.hpp"
#include "service_client/models/cloud_gpu.hpp"
#include "service_client/models/create_network_render.hpp"
#include "service_client/models/farm.hpp"
#include "service_client/models/network_render.hpp"
#include "service_client/models/payment.hpp"
#include "service_client/models/update_network_render.hpp"
#include "service_client/models/worker.hpp"

namespace zelv_service_client {

enum class Op : std::uint8_t {
  ApiLoginPost, LogoutPost, RegisterPost, PasswordResetPost, PasswordSetPost, ApiMeGet, ApiMeUpdatePost,
  UsersGet, UsersIdGet, ApiTransferCreditsPost, ApiCreateCheckoutSessionPost, ApiCreatePaymentIntentPost,
  ApiUpdatePaymentIntentPost, ApiPaymentMethodsGet,
  FarmPost, FarmsGet, FarmsIdGet, FarmsIdPut, FarmsIdDelete, FarmUserPost, FarmUserUpdatePost,
  WorkerPost, WorkersGet, WorkersIdGet, WorkersIdPut, WorkersIdDelete, WorkersAvailableCloudGpusGet,
  NetworkRenderPost, NetworkRendersGet, NetworkRenderIdsGet, NetworkRendersReadyGet, NetworkRendersIdGet,
  NetworkRendersIdPut, NetworkRendersIdDelete,
  ModelsGet,
};
inline constexpr std::size_t kOperationCount = 35;

// Which query keys a list operation sends, in order.
enum class QueryStyle : std::uint8_t {
  None,
  Plain,       // limit, offset, sort_field, sort_direction, search, search_field
  Underscore,  // the same keys with a leading underscore
  Users,       // limit, offset, sort_field, sort_direction, search
  Ids,         // limit, offset, sort_field, sort_direction, then searches..., search_fields...
  Ready,       // worker_id (always), limit, offset, sort_field, sort_direction, _search, _search_field
};

// The payload a status kind of an error enumeration matches.
enum class Payload : std::uint8_t { Text, Message, Nothing };
struct StatusKind {
  std::string_view name;
  Payload payload;
};

struct OperationSpec {
  std::string_view name;
  std::string_view group;
  std::string_view method;
  std::string_view path;  // "{id}" marks the encoded path id
  QueryStyle query;
  bool has_body;
  std::string_view result;  // the result type's name in messages; empty: no result
  bool key_step;
  std::string_view error_name;
  std::array<StatusKind, 2> kinds;  // before UnknownValue; empty names unused
};

inline constexpr StatusKind kNone{};
inline constexpr StatusKind kText400{"Status400", Payload::Text};
inline constexpr StatusKind kText404{"Status404", Payload::Text};
inline constexpr StatusKind kMessage400{"Status400", Payload::Message};

// clang-format off
inline constexpr std::array<OperationSpec, kOperationCount> kOperations = {{
  {"api_login_post", "user_api", "POST", "/api-login", QueryStyle::None, true, "models::ApiLoginResponse", false, "ApiLoginPostError", {kNone, kNone}},
  {"logout_post", "user_api", "POST", "/logout", QueryStyle::None, false, "", false, "LogoutPostError", {kNone, kNone}},
  {"register_post", "user_api", "POST", "/register", QueryStyle::None, true, "models::User", false, "RegisterPostError", {StatusKind{"Status404", Payload::Nothing}, kNone}},
  {"password_reset_post", "user_api", "POST", "/password-reset", QueryStyle::None, true, "", false, "PasswordResetPostError", {kNone, kNone}},
  {"password_set_post", "user_api", "POST", "/password-set", QueryStyle::None, true, "", false, "PasswordSetPostError", {kText400, kNone}},
  {"api_me_get", "user_api", "GET", "/api-me", QueryStyle::None, false, "models::User", true, "ApiMeGetError", {StatusKind{"Status401", Payload::Text}, kNone}},
  {"api_me_update_post", "user_api", "POST", "/api-me/update", QueryStyle::None, true, "models::User", true, "ApiMeUpdatePostError", {kText400, kNone}},
  {"users_get", "user_api", "GET", "/users", QueryStyle::Users, false, "Vec&lt;models::User&gt;", true, "UsersGetError", {kNone, kNone}},
  {"users_id_get", "user_api", "GET", "/users/{id}", QueryStyle::None, false, "models::User", false, "UsersIdGetError", {kText404, kNone}},
  {"api_transfer_credits_post", "user_api", "POST", "/api-transfer-credits", QueryStyle::None, true, "", true, "ApiTransferCreditsPostError", {kNone, kNone}},
  {"api_create_checkout_session_post", "user_api", "POST", "/api-create-checkout-session", QueryStyle::None, true, "models::CheckoutSessionResponse", true, "ApiCreateCheckoutSessionPostError", {StatusKind{"Status403", Payload::Nothing}, kMessage400}},
  {"api_create_payment_intent_post", "user_api", "POST", "/api-create-payment-intent", QueryStyle::None, true, "models::PaymentIntentResponse", true, "ApiCreatePaymentIntentPostError", {kMessage400, kNone}},
  {"api_update_payment_intent_post", "user_api", "POST", "/api-update-payment-intent", QueryStyle::None, true, "models::UpdatedAmountResponse", true, "ApiUpdatePaymentIntentPostError", {kMessage400, kNone}},
  {"api_payment_methods_get", "user_api", "GET", "/api-payment-methods", QueryStyle::None, false, "Vec&lt;models::UserPaymentMethod&gt;", true, "ApiPaymentMethodsGetError", {kText400, kNone}},
  {"farm_post", "farm_api", "POST", "/farm", QueryStyle::None, true, "models::Farm", true, "FarmPostError", {kNone, kNone}},
  {"farms_get", "farm_api", "GET", "/farms", QueryStyle::Underscore, false, "Vec&lt;models::Farm&gt;", true, "FarmsGetError", {kNone, kNone}},
  {"farms_id_get", "farm_api", "GET", "/farms/{id}", QueryStyle::None, false, "models::Farm", false, "FarmsIdGetError", {kText404, kNone}},
  {"farms_id_put", "farm_api", "PUT", "/farms/{id}", QueryStyle::None, true, "", true, "FarmsIdPutError", {kText404, kNone}},
  {"farms_id_delete", "farm_api", "DELETE", "/farms/{id}", QueryStyle::None, false, "", true, "FarmsIdDeleteError", {kNone, kNone}},
  {"farm_user_post", "farm_api", "POST", "/farm-user", QueryStyle::None, true, "", true, "FarmUserPostError", {kNone, kNone}},
  {"farm_user_update_post", "farm_api", "POST", "/farm-user-update", QueryStyle::None, true, "", true, "FarmUserUpdatePostError", {kNone, kNone}},
  {"worker_post", "worker_api", "POST", "/worker", QueryStyle::None, true, "models::Worker", true, "WorkerPostError", {kText400, kNone}},
  {"workers_get", "worker_api", "GET", "/workers", QueryStyle::Plain, false, "Vec&lt;models::Worker&gt;", true, "WorkersGetError", {kNone, kNone}},
  {"workers_id_get", "worker_api", "GET", "/workers/{id}", QueryStyle::None, false, "models::Worker", false, "WorkersIdGetError", {kText404, kNone}},
  {"workers_id_put", "worker_api", "PUT", "/workers/{id}", QueryStyle::None, true, "", true, "WorkersIdPutError", {kText404, kNone}},
  {"workers_id_delete", "worker_api", "DELETE", "/workers/{id}", QueryStyle::None, false, "", true, "WorkersIdDeleteError", {kNone, kNone}},
  {"workers_available_cloud_gpus_get", "worker_api", "GET", "/workers/available_cloud_gpus", QueryStyle::None, false, "models::AvailableCloudGpus", true, "WorkersAvailableCloudGpusGetError", {kNone, kNone}},
  {"network_render_post", "network_render_api", "POST", "/network-render", QueryStyle::None, true, "models::NetworkRender", true, "NetworkRenderPostError", {kNone, kNone}},
  {"network_renders_get", "network_render_api", "GET", "/network_renders", QueryStyle::Plain, false, "Vec&lt;models::NetworkRender&gt;", true, "NetworkRendersGetError", {kNone, kNone}},
  {"network_render_ids_get", "network_render_api", "GET", "/network_render_ids", QueryStyle::Ids, false, "Vec&lt;String&gt;", true, "NetworkRenderIdsGetError", {kNone, kNone}},
  {"network_renders_ready_get", "network_render_api", "GET", "/network_renders_ready", QueryStyle::Ready, false, "Vec&lt;models::NetworkRender&gt;", true, "NetworkRendersReadyGetError", {kNone, kNone}},
  {"network_renders_id_get", "network_render_api", "GET", "/network_renders/{id}", QueryStyle::None, false, "models::NetworkRender", true, "NetworkRendersIdGetError", {kText404, kNone}},
  {"network_renders_id_put", "network_render_api", "PUT", "/network_renders/{id}", QueryStyle::None, true, "", true, "NetworkRendersIdPutError", {kText404, kNone}},
  {"network_renders_id_delete", "network_render_api", "DELETE", "/network_renders/{id}", QueryStyle::None, false, "", true, "NetworkRendersIdDeleteError", {kNone, kNone}},
  {"models_get", "model_api", "GET", "/models", QueryStyle::None, false, "models::AvailableModels", false, "ModelsGetError", {kText400, kNone}},
}};
// clang-format on

constexpr const OperationSpec& spec_of(Op op) { return kOperations[static_cast<std::size_t>(op)]; }

// The error enumeration of one operation (`WorkersGetError` is
// `OperationError<Op::WorkersGet>`): the kind its body shape matched.
template <Op O>
struct OperationError : ErrorEntity {
  static constexpr const OperationSpec& spec = spec_of(O);
};

// The query values of the list operations; each is sent only when given.
struct ListQuery {
  std::optional<std::int32_t> limit;
  std::optional<std::int32_t> offset;
  std::optional<std::string> sort_field;
  std::optional<SortDirection> sort_direction;
  std::optional<std::string> search;
  std::optional<std::string> search_field;
};
struct IdsQuery {
  std::optional<std::int32_t> limit;
  std::optional<std::int32_t> offset;
  std::optional<std::string> sort_field;
  std::optional<SortDirection> sort_direction;
  std::vector<std::string> searches;
  std::vector<std::string> search_fields;
};

template <Op O, class T>
using Outcome = zelv::Result<T, Error<OperationError<O>>>;
template <Op O, class T>
using Call = boost::asio::awaitable<Outcome<O, T>>;

namespace m = models;
using m::network_render::NetworkRender;
using m::create_network_render::CreateNetworkRender;
using m::update_network_render::UpdateNetworkRender;
using m::available_models::AvailableModels;

// user_api
Call<Op::ApiLoginPost, m::ApiLoginResponse> api_login_post(Configuration c, m::ApiLoginRequest body);
Call<Op::LogoutPost, void> logout_post(Configuration c);
Call<Op::RegisterPost, m::User> register_post(Configuration c, m::RegisterUser body);
Call<Op::PasswordResetPost, void> password_reset_post(Configuration c, m::UserRequestPasswordReset body);
Call<Op::PasswordSetPost, void> password_set_post(Configuration c, m::UserActivatePasswordReset body);
Call<Op::ApiMeGet, m::User> api_me_get(Configuration c);
Call<Op::ApiMeUpdatePost, m::User> api_me_update_post(Configuration c, m::UpdateUser body);
// `search_field` is not sent by this operation.
Call<Op::UsersGet, std::vector<m::User>> users_get(Configuration c, ListQuery q);
Call<Op::UsersIdGet, m::User> users_id_get(Configuration c, std::string id);
Call<Op::ApiTransferCreditsPost, void> api_transfer_credits_post(Configuration c, m::UserTransferCreditInput body);
Call<Op::ApiCreateCheckoutSessionPost, m::CheckoutSessionResponse> api_create_checkout_session_post(
    Configuration c, m::UserCheckoutInput body);
Call<Op::ApiCreatePaymentIntentPost, m::PaymentIntentResponse> api_create_payment_intent_post(
    Configuration c, m::CreatePaymentIntentInput body);
Call<Op::ApiUpdatePaymentIntentPost, m::UpdatedAmountResponse> api_update_payment_intent_post(
    Configuration c, m::UpdatePaymentIntentInput body);
Call<Op::ApiPaymentMethodsGet, std::vector<m::UserPaymentMethod>> api_payment_methods_get(Configuration c);
// farm_api
Call<Op::FarmPost, m::Farm> farm_post(Configuration c, m::CreateFarm body);
Call<Op::FarmsGet, std::vector<m::Farm>> farms_get(Configuration c, ListQuery q);
Call<Op::FarmsIdGet, m::Farm> farms_id_get(Configuration c, std::string id);
Call<Op::FarmsIdPut, void> farms_id_put(Configuration c, std::string id, m::UpdateFarm body);
Call<Op::FarmsIdDelete, void> farms_id_delete(Configuration c, std::string id);
Call<Op::FarmUserPost, void> farm_user_post(Configuration c, m::CreateFarmUser body);
Call<Op::FarmUserUpdatePost, void> farm_user_update_post(Configuration c, m::UpdateFarmAccess body);
// worker_api
Call<Op::WorkerPost, m::Worker> worker_post(Configuration c, m::CreateWorker body);
Call<Op::WorkersGet, std::vector<m::Worker>> workers_get(Configuration c, ListQuery q);
Call<Op::WorkersIdGet, m::Worker> workers_id_get(Configuration c, std::string id);
Call<Op::WorkersIdPut, void> workers_id_put(Configuration c, std::string id, m::UpdateWorker body);
Call<Op::WorkersIdDelete, void> workers_id_delete(Configuration c, std::string id);
Call<Op::WorkersAvailableCloudGpusGet, m::AvailableCloudGpus> workers_available_cloud_gpus_get(Configuration c);
// network_render_api
Call<Op::NetworkRenderPost, NetworkRender> network_render_post(Configuration c, CreateNetworkRender body);
Call<Op::NetworkRendersGet, std::vector<NetworkRender>> network_renders_get(Configuration c, ListQuery q);
Call<Op::NetworkRenderIdsGet, std::vector<std::string>> network_render_ids_get(Configuration c, IdsQuery q);
// "worker_id" is always sent, first; `search` and `search_field` go as "_search" and "_search_field".
Call<Op::NetworkRendersReadyGet, std::vector<NetworkRender>> network_renders_ready_get(Configuration c,
                                                                                      std::string worker_id,
                                                                                      ListQuery q);
Call<Op::NetworkRendersIdGet, NetworkRender> network_renders_id_get(Configuration c, std::string id);
Call<Op::NetworkRendersIdPut, void> network_renders_id_put(Configuration c, std::string id, UpdateNetworkRender body);
Call<Op::NetworkRendersIdDelete, void> network_renders_id_delete(Configuration c, std::string id);
// model_api
Call<Op::ModelsGet, AvailableModels> models_get(Configuration c);

// application/x-www-form-urlencoded bytes: letters, digits and "*-._" kept,
// blank "+", everything else "%XX".
std::string form_encode(std::string_view s);

// The query pairs of an operation, in order.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs query_pairs(QueryStyle style, const ListQuery& q, const std::string* worker_id = nullptr);
QueryPairs query_pairs(const IdsQuery& q);

// What the request routine hands to the typed layer.
struct RawOutcome {
  enum class Kind { Transport, Success, Failure };
  Kind kind = Kind::Transport;
  std::string text;  // the transport error, or the body as text
  long status = 0;
  ContentType content_type;
};
// The request pattern, once for every operation.
boost::asio::awaitable<RawOutcome> perform(const Configuration& c, Op op, std::string_view id, QueryPairs query,
                                           std::optional<std::string> body);
// The failure body read as the operation's error enumeration (kinds by body shape).
std::optional<ErrorEntity> read_error_entity(const OperationSpec& spec, std::string_view body);

}  // namespace zelv_service_client
