#include "render_network/saving.hpp"

#include <cstdio>

#include "operations/media_file.hpp"
#include "render_network/guard.hpp"

namespace zelv_render_network::saving {

namespace ops = zelv_operations;
namespace asio = boost::asio;

namespace {

ops::MediaResponse media_of(zelv_service_client::HttpResponse& r) {
  std::optional<std::uint64_t> length = r.body.size();
  return ops::MediaResponse{r.status, length, ops::body_in_memory(std::move(r.body))};
}

}  // namespace

asio::awaitable<zelv::Result<void, std::string>> save_response(zelv_service_client::HttpResponse response,
                                                               std::string target, zelv_store::db_system::SystemDb sys,
                                                               zelv_service_client::Configuration start,
                                                               Timings timings) {
  using Out = zelv::Result<void, std::string>;
  auto saved = co_await ops::save(media_of(response), target, guard::account_changed(sys, start, timings.guard_poll));
  if (!saved) co_return Out(zelv::err(ops::to_wire(saved.error())));
  if (!guard::same_account(sys, start)) {
    std::remove(target.c_str());
    co_return Out(zelv::err(std::string(guard::kChangedDuringDownload)));
  }
  co_return Out{};
}

asio::awaitable<zelv::Result<void, std::string>> replace_reference_response(zelv_service_client::HttpResponse response,
                                                                            std::string target,
                                                                            zelv_store::db_system::SystemDb sys,
                                                                            zelv_service_client::Configuration start,
                                                                            Timings timings) {
  using Out = zelv::Result<void, std::string>;
  ops::CommitCheck commit = [sys, start]() -> zelv::Result<void, ops::ApiError> {
    if (!guard::same_account(sys, start)) return zelv::err(ops::ApiError::boundary(guard::kChangedDuringDownload));
    return {};
  };
  auto saved = co_await ops::save_replacing(media_of(response), target,
                                            guard::account_changed(sys, start, timings.guard_poll), commit);
  if (!saved) co_return Out(zelv::err(ops::to_wire(saved.error())));
  if (!guard::same_account(sys, start)) co_return Out(zelv::err(std::string(guard::kChangedDuringDownload)));
  co_return Out{};
}

}  // namespace zelv_render_network::saving
