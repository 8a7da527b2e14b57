// The account, credit, user-lookup and farm calls of the operations layer:
// one service request each, its failure converted into an `ApiError`.
// Any runtime thread may await them; nothing is kept between calls.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "operations/api_error.hpp"
#include "service_client/operations.hpp"

namespace zelv_operations {

// One service call with its client error converted.
template <zelv_service_client::Op O, class T>
boost::asio::awaitable<zelv::Result<T, ApiError>> lift(zelv_service_client::Call<O, T> call) {
  // `call` is a named parameter and so an lvalue; the move hands it to the await, which uses it
  // up. It was taken by value, so it lives in this coroutine's frame until the reply is in.
  auto r = co_await std::move(call);
  // The service client's error type ends here: callers above this layer see only `ApiError`.
  if (!r) co_return zelv::err(ApiError::from(r.error()));
  // A void call has no value to take out of `r`, so success is a fresh empty result, and `if
  // constexpr` drops the other branch for that type.
  if constexpr (std::is_void_v<T>) co_return zelv::Result<void, ApiError>{};
  else co_return std::move(*r);
}

// Not the `zelv_service_client::Op` that `lift` takes as a value parameter: this one names the
// awaitable type, so `Op<void>` is an awaitable of `Result<void, ApiError>`.
template <class T>
using Op = boost::asio::awaitable<zelv::Result<T, ApiError>>;

namespace user {
namespace m = zelv_service_client::models;
using zelv_service_client::Configuration;
namespace sc = zelv_service_client;

// Like the functions below, this is no coroutine: it builds the service call and returns the
// awaitable of `lift`, whose body starts only when awaited. Arguments come by value and are moved
// on, so the wrapper keeps no reference to the caller's objects.
inline Op<m::ApiLoginResponse> login(Configuration c, m::ApiLoginRequest r) { return lift(sc::api_login_post(std::move(c), std::move(r))); }
inline Op<void> logout(Configuration c) { return lift(sc::logout_post(std::move(c))); }
inline Op<m::User> register_user(Configuration c, m::RegisterUser r) { return lift(sc::register_post(std::move(c), std::move(r))); }
inline Op<m::User> me(Configuration c) { return lift(sc::api_me_get(std::move(c))); }
inline Op<m::User> update_me(Configuration c, m::UpdateUser r) { return lift(sc::api_me_update_post(std::move(c), std::move(r))); }
inline Op<void> request_reset_password(Configuration c, m::UserRequestPasswordReset r) { return lift(sc::password_reset_post(std::move(c), std::move(r))); }
inline Op<void> set_password(Configuration c, m::UserActivatePasswordReset r) { return lift(sc::password_set_post(std::move(c), std::move(r))); }
// The id is passed on as given, with no check for an empty one here.
inline Op<m::User> get_user_by_id(Configuration c, std::string id) { return lift(sc::users_id_get(std::move(c), std::move(id))); }
// Success carries no data, so a caller that shows the credit has to ask for it separately, and
// nothing here repeats a failed transfer.
inline Op<void> transfer_credit(Configuration c, m::UserTransferCreditInput r) { return lift(sc::api_transfer_credits_post(std::move(c), std::move(r))); }
inline Op<m::CheckoutSessionResponse> create_checkout_session(Configuration c, m::UserCheckoutInput r) { return lift(sc::api_create_checkout_session_post(std::move(c), std::move(r))); }
inline Op<m::PaymentIntentResponse> create_payment_intent(Configuration c, m::CreatePaymentIntentInput r) { return lift(sc::api_create_payment_intent_post(std::move(c), std::move(r))); }
inline Op<m::UpdatedAmountResponse> update_payment_intent(Configuration c, m::UpdatePaymentIntentInput r) { return lift(sc::api_update_payment_intent_post(std::move(c), std::move(r))); }
inline Op<std::vector<m::UserPaymentMethod>> payment_methods(Configuration c) { return lift(sc::api_payment_methods_get(std::move(c))); }

}  // namespace user
}  // namespace zelv_operations
