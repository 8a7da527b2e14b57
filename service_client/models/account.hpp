// Account records of the service: the account (`User`) with its status,
// credit balance and plexa setting, and the bodies and answers of sign-in,
// registration, profile update and password reset. Keys are the field names;
// empty optionals are left out. Passwords and the sign-in token are masked in
// the debug text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/json/codec.hpp"

namespace zelv_service_client::models {

using zelv_records::json::field;
using zelv_records::json::record;

// A value-initialised status is `Active`, the enumerator with value 0, so putting another one
// first would change what a zeroed status means.
enum class UserStatus { Active, Inactive };
// Only the type of the unnamed pointer matters: it selects the overload, and its value is never
// read. No enumerator is passed along, so the words can pair up only by position: `Active` goes
// with "ACTIVE" and "Active". A new status needs its word at the same place in both lists.
constexpr auto json_description(const UserStatus*) {
  return zelv_records::json::enum_words<UserStatus>({"ACTIVE", "INACTIVE"}, {"Active", "Inactive"});
}

struct UserCredit {
  // Both amounts are doubles, so `UserCredit{5, 2}` means 5 available and 2 reserved; swapping the
  // two declarations would still compile and silently swap the amounts.
  double available = 0;
  double reserved = 0;
  // Doubles are compared exactly: a balance computed as 0.1 + 0.2 differs from 0.3, and a NaN
  // amount makes the record, and the `User` holding it, unequal even to itself.
  friend bool operator==(const UserCredit&, const UserCredit&) = default;
};
constexpr auto json_description(const UserCredit*) {
  using T = UserCredit;
  return record<T>("UserCredit", field("available", &T::available), field("reserved", &T::reserved))
      .omit_empty_optionals();
}

struct UserPlexaSettings {
  bool enabled = false;
  friend bool operator==(const UserPlexaSettings&, const UserPlexaSettings&) = default;
};
constexpr auto json_description(const UserPlexaSettings*) {
  using T = UserPlexaSettings;
  return record<T>("UserPlexaSettings", field("enabled", &T::enabled)).omit_empty_optionals();
}

struct User {
  std::string id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  UserStatus status = UserStatus::Active;
  bool admin = false;
  std::optional<std::string> name;
  std::string display_name;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> vibe;
  bool verified = false;
  // Empty is not the same as a held setting with `enabled` false: the first leaves the key out,
  // the second is written as "plexa":{"enabled":false}.
  std::optional<UserPlexaSettings> plexa;
  UserCredit credits;
  friend bool operator==(const User&, const User&) = default;
};
constexpr auto json_description(const User*) {
  using T = User;
  // A member reaches the JSON only through its entry in this list, whereas the defaulted `==`
  // picks up new members by itself. A member added to the struct alone would be compared but not
  // written or read.
  return record<T>("User", field("id", &T::id), field("created_at", &T::created_at),
                   field("updated_at", &T::updated_at), field("status", &T::status), field("admin", &T::admin),
                   field("name", &T::name), field("display_name", &T::display_name), field("phone", &T::phone),
                   field("email", &T::email), field("vibe", &T::vibe), field("verified", &T::verified),
                   field("plexa", &T::plexa), field("credits", &T::credits))
      .omit_empty_optionals();
}

// Holds just the fields to send: a default-constructed value becomes {}, and setting only `name`
// to "Ann" gives {"name":"Ann"}. An optional holding "" is not empty, so it is still written as
// "name":"".
struct UpdateUser {
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> vibe;
  std::optional<UserPlexaSettings> plexa;
  friend bool operator==(const UpdateUser&, const UpdateUser&) = default;
};
constexpr auto json_description(const UpdateUser*) {
  using T = UpdateUser;
  return record<T>("UpdateUser", field("name", &T::name), field("email", &T::email), field("vibe", &T::vibe),
                   field("plexa", &T::plexa))
      .omit_empty_optionals();
}

struct RegisterUser {
  std::optional<std::string> name;
  std::string email;
  std::string password;
  std::optional<std::string> machine_id;
  friend bool operator==(const RegisterUser&, const RegisterUser&) = default;
};
constexpr auto json_description(const RegisterUser*) {
  using T = RegisterUser;
  // The mask belongs to the single field it is called on, so a further credential added here needs
  // its own `.secret()`.
  return record<T>("RegisterUser", field("name", &T::name), field("email", &T::email),
                   field("password", &T::password).secret(), field("machine_id", &T::machine_id))
      .omit_empty_optionals();
}

struct ApiLoginRequest {
  // With positional braces the first string is the email and the second the password; swapped,
  // they still compile and put the password in the field that is not masked.
  std::string email;
  std::string password;
  std::optional<std::string> code;
  friend bool operator==(const ApiLoginRequest&, const ApiLoginRequest&) = default;
};
constexpr auto json_description(const ApiLoginRequest*) {
  using T = ApiLoginRequest;
  return record<T>("ApiLoginRequest", field("email", &T::email), field("password", &T::password).secret(),
                   field("code", &T::code))
      .omit_empty_optionals();
}

struct ApiLoginResponse {
  std::string token;
  friend bool operator==(const ApiLoginResponse&, const ApiLoginResponse&) = default;
};
constexpr auto json_description(const ApiLoginResponse*) {
  using T = ApiLoginResponse;
  // `token` is not an optional, so an empty one is still written, as "token":"".
  return record<T>("ApiLoginResponse", field("token", &T::token).secret()).omit_empty_optionals();
}

struct UserRequestPasswordReset {
  std::string email;
  friend bool operator==(const UserRequestPasswordReset&, const UserRequestPasswordReset&) = default;
};
constexpr auto json_description(const UserRequestPasswordReset*) {
  using T = UserRequestPasswordReset;
  return record<T>("UserRequestPasswordReset", field("email", &T::email)).omit_empty_optionals();
}

struct UserActivatePasswordReset {
  std::string code;
  std::string new_password;
  friend bool operator==(const UserActivatePasswordReset&, const UserActivatePasswordReset&) = default;
};
constexpr auto json_description(const UserActivatePasswordReset*) {
  using T = UserActivatePasswordReset;
  return record<T>("UserActivatePasswordReset", field("code", &T::code),
                   field("new_password", &T::new_password).secret())
      .omit_empty_optionals();
}

}  // namespace zelv_service_client::models
