// The account guard: nothing is sent or saved for an account that is no
// longer the signed-in one.
//
// `same_account` compares the key text of a starting configuration with the
// stored one (an unreadable settings record counts as a change; the prefix is
// not compared). `account_changed` completes once they differ, checking at
// once and then every `poll`. `account_request` runs one request under the
// guard: checked before, raced against `account_changed` (the request is
// dropped, its transfer stopped, when the guard wins) and checked again after;
// a change gives the wire text of "Account changed during request".
// `network_config` is the configuration of the render network's requests:
// the stored one, keyed and without redirects when a key is stored, on a
// client with the connect, head and stall limits of the timings.
//
// Runs inside the caller's coroutine; keeps no state.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/result.hpp"
#include "operations/api_error.hpp"
#include "render_network/timings.hpp"
#include "service_client/configuration.hpp"
#include "store/db_system.hpp"

namespace zelv_render_network::guard {

using zelv_service_client::Configuration;
using zelv_store::db_system::SystemDb;

inline constexpr std::string_view kChangedDuringRequest = "Account changed during request";
inline constexpr std::string_view kChangedDuringDownload = "Account changed during download";
inline constexpr std::string_view kChangedDuringReferenceUpload = "Account changed during reference upload";

// The wire text of the boundary error with `message`.
std::string boundary_wire(std::string_view message);

bool same_account(const SystemDb& sys, const Configuration& start);

boost::asio::awaitable<void> account_changed(SystemDb sys, Configuration start, Millis poll);

// The stored configuration (`api_config`), passed through `authenticated`
// when its key is not empty. Fails with the settings error, or the wire text
// of the `authenticated` error.
zelv::Result<Configuration, std::string> network_config(const SystemDb& sys, const Timings& timings);

template <class T>
boost::asio::awaitable<zelv::Result<T, std::string>> account_request(
    SystemDb sys, Configuration start, boost::asio::awaitable<zelv::Result<T, std::string>> request, Millis poll) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Out = zelv::Result<T, std::string>;
  if (!same_account(sys, start)) co_return Out(zelv::err(boundary_wire(kChangedDuringRequest)));
  auto raced = co_await (account_changed(sys, start, poll) || std::move(request));
  if (raced.index() == 0) co_return Out(zelv::err(boundary_wire(kChangedDuringRequest)));
  if (!same_account(sys, start)) co_return Out(zelv::err(boundary_wire(kChangedDuringRequest)));
  co_return std::move(std::get<1>(raced));
}

}  // namespace zelv_render_network::guard
