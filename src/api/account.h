#pragma once
// Account, login, billing and failure records of the registry.
#include <cstdint>
#include <string>

#include "util/json.h"

namespace quorlen::api {

// The logged-in account.
struct AccountInfo {
  std::string ID;
  std::string Username;
  std::string Email;  // left out when empty
  bool Verified = false;
  int64_t BalanceIRR = 0;
  double QuorlDays = 0;  // balance of prepaid room time; may be fractional
  bool TrialAvailable = false;
  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

// Written under the capitalised keys "Username" and "Password"; the page's
// lower-case keys still fill it, since keys match regardless of case.
struct LoginRequest {
  std::string Username;
  std::string Password;
};

struct LoginResponse {
  std::string Token;  // the account token, sent later as the bearer token
  AccountInfo Account;
};

struct CheckoutRequest {
  int64_t QuorlDays = 0;  // quorl-days to buy
};

// The body of a failed service reply; empty or missing means no message.
struct ErrorReply {
  std::string Message;
};

// Replies to quote, pricing and checkout are free-form objects (or null):
// keys written back sorted, numbers as doubles.
using FreeForm = json::Value;

}  // namespace quorlen::api

namespace quorlen::json {

template <>
struct Fields<api::AccountInfo> {
  using T = api::AccountInfo;
  static constexpr auto list =
      std::make_tuple(field("id", &T::ID), field("username", &T::Username), field("email", &T::Email, omitEmpty),
                      field("verified", &T::Verified), field("balance_irr", &T::BalanceIRR),
                      field("quorl_days", &T::QuorlDays), field("trial_available", &T::TrialAvailable));
};

template <>
struct Fields<api::LoginRequest> {
  using T = api::LoginRequest;
  static constexpr auto list = std::make_tuple(field("Username", &T::Username), field("Password", &T::Password));
};

template <>
struct Fields<api::LoginResponse> {
  using T = api::LoginResponse;
  static constexpr auto list = std::make_tuple(field("token", &T::Token), field("account", &T::Account));
};

template <>
struct Fields<api::CheckoutRequest> {
  using T = api::CheckoutRequest;
  static constexpr auto list = std::make_tuple(field("quorl_days", &T::QuorlDays));
};

template <>
struct Fields<api::ErrorReply> {
  using T = api::ErrorReply;
  static constexpr auto list = std::make_tuple(field("error", &T::Message));
};

}  // namespace quorlen::json
