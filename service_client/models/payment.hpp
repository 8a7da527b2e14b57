// Payment and credit records of the service: the bodies of checkout, credit
// transfer and payment intents, their answers, and the saved cards. Every
// field is required. Client secrets are masked in the debug text.
#pragma once

#include <cstdint>
#include <string>

#include "records/json/codec.hpp"

namespace zelv_service_client::models {

using zelv_records::json::field;
using zelv_records::json::record;

// Describes the payment request bodies and their answers for the JSON codec, each as a flat record
// without nesting. Amounts come in two kinds: `double` for checkout and credit transfer, and
// 64-bit integers for payment intents and their updates, so a value must not be moved between the
// two groups without a deliberate conversion. The "payment_intent_id" key returned by
// `PaymentIntentResponse` appears again in `UpdatePaymentIntentInput`.
struct UserCheckoutInput {
  double amount = 0;
  friend bool operator==(const UserCheckoutInput&, const UserCheckoutInput&) = default;
};
constexpr auto json_description(const UserCheckoutInput*) {
  using T = UserCheckoutInput;
  return record<T>("UserCheckoutInput", field("amount", &T::amount));
}

// The receiver is named by email, not by a user id.
struct UserTransferCreditInput {
  std::string email;
  double amount = 0;
  friend bool operator==(const UserTransferCreditInput&, const UserTransferCreditInput&) = default;
};
constexpr auto json_description(const UserTransferCreditInput*) {
  using T = UserTransferCreditInput;
  return record<T>("UserTransferCreditInput", field("email", &T::email), field("amount", &T::amount));
}

struct CreatePaymentIntentInput {
  std::int64_t amount = 0;
  friend bool operator==(const CreatePaymentIntentInput&, const CreatePaymentIntentInput&) = default;
};
constexpr auto json_description(const CreatePaymentIntentInput*) {
  using T = CreatePaymentIntentInput;
  return record<T>("CreatePaymentIntentInput", field("amount", &T::amount));
}

struct UpdatePaymentIntentInput {
  std::string payment_intent_id;
  std::int64_t amount = 0;
  // Not optional, so false is sent explicitly.
  bool is_credit = false;
  friend bool operator==(const UpdatePaymentIntentInput&, const UpdatePaymentIntentInput&) = default;
};
constexpr auto json_description(const UpdatePaymentIntentInput*) {
  using T = UpdatePaymentIntentInput;
  return record<T>("UpdatePaymentIntentInput", field("payment_intent_id", &T::payment_intent_id),
                   field("amount", &T::amount), field("is_credit", &T::is_credit));
}

// Holds the secret next to the id; only the id may show up in debug text.
struct PaymentIntentResponse {
  std::string client_secret;
  std::string payment_intent_id;
  friend bool operator==(const PaymentIntentResponse&, const PaymentIntentResponse&) = default;
};
constexpr auto json_description(const PaymentIntentResponse*) {
  using T = PaymentIntentResponse;
  // The `secret()` mark belongs to the single field, so a new sensitive member needs its own mark.
  // Equality still compares the real secret.
  return record<T>("PaymentIntentResponse", field("client_secret", &T::client_secret).secret(),
                   field("payment_intent_id", &T::payment_intent_id));
}

// Both numbers are integers like the intent amounts, and are kept as received; nothing here adds
// one to the other.
struct UpdatedAmountResponse {
  std::int64_t final_amount = 0;
  std::int64_t surcharge = 0;
  friend bool operator==(const UpdatedAmountResponse&, const UpdatedAmountResponse&) = default;
};
constexpr auto json_description(const UpdatedAmountResponse*) {
  using T = UpdatedAmountResponse;
  return record<T>("UpdatedAmountResponse", field("final_amount", &T::final_amount),
                   field("surcharge", &T::surcharge));
}

struct CheckoutSessionResponse {
  std::string client_secret;
  friend bool operator==(const CheckoutSessionResponse&, const CheckoutSessionResponse&) = default;
};
constexpr auto json_description(const CheckoutSessionResponse*) {
  using T = CheckoutSessionResponse;
  // Marked in the same way as in `PaymentIntentResponse`, since marking a field in one record does
  // not carry over to another.
  return record<T>("CheckoutSessionResponse", field("client_secret", &T::client_secret).secret());
}

struct UserPaymentMethod {
  std::string stripe_id;
  std::string brand;
  // Text and not a number, so that leading zeros survive: "0042" would become 42 as an integer.
  std::string last_4;
  friend bool operator==(const UserPaymentMethod&, const UserPaymentMethod&) = default;
};
constexpr auto json_description(const UserPaymentMethod*) {
  using T = UserPaymentMethod;
  return record<T>("UserPaymentMethod", field("stripe_id", &T::stripe_id), field("brand", &T::brand),
                   field("last_4", &T::last_4));
}

}  // namespace zelv_service_client::models
