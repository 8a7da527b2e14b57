/*
 * Streams an opened response into a file and reads the text of error answers. Both save functions
 * hand the body to the media operations together with an account watch and a stall limit, then
 * compare the account once more after the write. They differ in the target: `save_response` writes
 * a file it may delete again, `replace_reference_response` writes over a name that may already
 * exist.
 */
#include "render_network/saving.hpp"

#include <cstdio>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "operations/media_file.hpp"
#include "render_network/guard.hpp"

namespace zelv_render_network::saving {

namespace ops = zelv_operations;
namespace asio = boost::asio;

namespace {

// The opened body as the chunks the streamed write reads.
class Chunks : public ops::BodySource {
 public:
  // Takes over the body. A null body yields an empty optional at once, which reads as the end of
  // the stream.
  explicit Chunks(std::unique_ptr<zelv_service_client::ResponseStream> body) : body_(std::move(body)) {}
  asio::awaitable<zelv::Result<std::optional<std::string>>> next() override {
    if (!body_) co_return std::optional<std::string>();
    co_return co_await body_->next();
  }

 private:
  std::unique_ptr<zelv_service_client::ResponseStream> body_;
};

// Moves the body out of `r`, so a response can be saved once. Braced initializers run left to
// right, so status and length are read before the move.
ops::MediaResponse media_of(zelv_service_client::StreamedResponse& r) {
  return ops::MediaResponse{r.status, r.content_length(), std::make_unique<Chunks>(std::move(r.body))};
}

std::chrono::milliseconds stall_of(const Timings& t) { return t.stall; }

}  // namespace

asio::awaitable<zelv::Result<void, std::string>> save_response(zelv_service_client::StreamedResponse response,
                                                               std::string target, zelv_store::db_system::SystemDb sys,
                                                               zelv_service_client::Configuration start,
                                                               Timings timings) {
  using Out = zelv::Result<void, std::string>;
  auto saved = co_await ops::save(media_of(response), target, guard::account_changed(sys, start, timings.guard_poll),
                                  stall_of(timings));
  if (!saved) co_return Out(zelv::err(ops::to_wire(saved.error())));
  // Catches a change the watch did not report before the write ended. Callers here pass a free
  // name as target, so removing it loses no older file.
  if (!guard::same_account(sys, start)) {
    std::remove(target.c_str());
    co_return Out(zelv::err(std::string(guard::kChangedDuringDownload)));
  }
  co_return Out{};
}

asio::awaitable<zelv::Result<void, std::string>> replace_reference_response(zelv_service_client::StreamedResponse response,
                                                                            std::string target,
                                                                            zelv_store::db_system::SystemDb sys,
                                                                            zelv_service_client::Configuration start,
                                                                            Timings timings) {
  using Out = zelv::Result<void, std::string>;
  // Captures copies, so the check does not depend on this function's parameters.
  ops::CommitCheck commit = [sys, start]() -> zelv::Result<void, ops::ApiError> {
    if (!guard::same_account(sys, start)) return zelv::err(ops::ApiError::boundary(guard::kChangedDuringDownload));
    return {};
  };
  auto saved = co_await ops::save_replacing(media_of(response), target,
                                            guard::account_changed(sys, start, timings.guard_poll), commit,
                                            stall_of(timings));
  if (!saved) co_return Out(zelv::err(ops::to_wire(saved.error())));
  if (!guard::same_account(sys, start)) co_return Out(zelv::err(std::string(guard::kChangedDuringDownload)));
  co_return Out{};
}

// Best effort: a stall, a read error or a missing body gives the text so far, possibly empty, and
// never an error.
asio::awaitable<std::string> error_body(zelv_service_client::StreamedResponse& response, Timings timings) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr std::size_t kMax = std::size_t{1} << 20;
  std::string out;
  if (!response.body) co_return out;
  auto executor = co_await asio::this_coro::executor;
  while (out.size() < kMax) {
    // A new timer for each chunk limits the wait between chunks, not the whole read.
    asio::steady_timer timer(executor, timings.stall);
    auto got = co_await (response.body->next() || timer.async_wait(asio::use_awaitable));
    // Index 1 means the timer finished first; the pending read has then been cancelled.
    if (got.index() == 1) break;
    auto& chunk = std::get<0>(got);
    if (!chunk || !*chunk) break;
    // Cuts the last chunk to fit: with 1048000 bytes held, a chunk of 1000 adds 576, which reaches
    // the limit of 1048576 and ends the loop.
    out += (*chunk)->substr(0, kMax - out.size());
  }
  co_return out;
}

}  // namespace zelv_render_network::saving
