// The service-backed commands: sign-in and account, credits, user look-up
// and profile image, the administrators' user list, farms, workers and the
// worker registration, and the settings command that pushes the serving
// flags. Each reads its arguments with the record codec, builds the
// configuration from the stored settings, awaits one operation (no runtime
// thread is held while it waits) and answers JSON or its error in the form
// its command fixes: the wire text, the display text or a plain text.
//
// `do_api_login`, `do_worker_create` and `push_settings` are shared with the
// command line.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/dispatcher.hpp"
#include "app/store.hpp"
#include "operations/worker.hpp"
#include "service_client/models/account.hpp"

namespace zelv_app::handlers::service {

inline constexpr std::string_view kCouldNotRead = "Could not read account settings";
inline constexpr std::string_view kCouldNotStore = "Could not store account settings";

// Signs in and stores the token as the only change of the settings record
// (one write transaction). Nothing, or the failure text.
boost::asio::awaitable<zelv::Result<void, std::string>> do_api_login(const store::SystemDb& sys,
                                                                      zelv_service_client::models::ApiLoginRequest input);

boost::asio::awaitable<zelv::Result<zelv_service_client::models::Worker, std::string>> do_worker_create(
    const store::SystemDb& sys, zelv_operations::worker::WorkerRequest request,
    const zelv_operations::worker::Machine& machine);

// Writes the two stored serving flags into this machine's worker; skipped
// when the settings cannot be read. The outcome ("no worker found") is for
// callers that want it.
boost::asio::awaitable<zelv::Result<void, std::string>> push_settings(const store::SystemDb& sys,
                                                                       const zelv_operations::worker::Machine& machine);

// Every service-backed command, with the machine that registration and the
// push use.
dispatcher::AsyncHandlers handlers(std::shared_ptr<const zelv_operations::worker::Machine> machine);

}  // namespace zelv_app::handlers::service
