// Running service calls to completion in a test, and summaries of their
// outcomes that one table can compare across operations.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "records/json/codec.hpp"
#include "service_client/operations.hpp"

namespace zelv_test {

template <class T>
T run_call(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  auto store = [](boost::asio::awaitable<T> inner, std::optional<T>& slot) -> boost::asio::awaitable<void> {
    slot.emplace(co_await std::move(inner));
  };
  boost::asio::co_spawn(io, store(std::move(a), out), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

struct Summary {
  bool ok = false;
  std::string text;    // the result as JSON, or the error's one-line text
  std::string debug;   // the error's debug text
  std::string entity;  // the error entity's debug text, or "None"
};

template <class R>
Summary summarize(const R& r) {
  Summary s;
  if (r.ok()) {
    s.ok = true;
    if constexpr (requires { r.value(); }) s.text = zelv_records::json::write_text(r.value());
    return s;
  }
  s.text = r.error().to_string();
  s.debug = r.error().debug();
  s.entity = "None";
  if (const auto* rc = r.error().response(); rc && rc->entity)
    s.entity = zelv_service_client::debug_text(*rc->entity);
  return s;
}

}  // namespace zelv_test
