#include "app/handlers/network.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/file_names.hpp"
#include "app/handlers/api.hpp"
#include "app/handlers/files.hpp"
#include "app/network.hpp"
#include "operations/access.hpp"
#include "operations/media_file.hpp"
#include "operations/upload.hpp"
#include "records/json/codec.hpp"
#include "records/json/text.hpp"
#include "render_network/guard.hpp"
#include "render_network/media_download.hpp"
#include "render_network/reference.hpp"
#include "service_client/operations.hpp"

namespace zelv_app::handlers::network {

namespace asio = boost::asio;
namespace sc = zelv_service_client;
namespace m = zelv_service_client::models;
namespace ops = zelv_operations;
namespace rn = zelv_render_network;
namespace json = zelv_records::json;
using dispatcher::Arguments;
using dispatcher::AsyncHandlers;
using dispatcher::Managed;
using dispatcher::Outcome;
using ArgsPtr = std::shared_ptr<const Arguments>;

namespace {

inline constexpr std::uint64_t kMaxMediaBytes = std::uint64_t{256} << 20;

template <class E>
Outcome display(const sc::Error<E>& e) {
  return zelv::err(ops::ApiError::from(e).display);
}
template <class E>
Outcome wire(const sc::Error<E>& e) {
  return zelv::err(ops::to_wire(ops::ApiError::from(e)));
}
Outcome wire(const ops::ApiError& e) { return zelv::err(ops::to_wire(e)); }

rn::Timings timings() { return rn::Timings{}; }

asio::awaitable<Outcome> get_all(ArgsPtr args, Managed state) {
  ZELV_ARG(limit, std::optional<std::int32_t>, "limit");
  ZELV_ARG(offset, std::optional<std::int32_t>, "offset");
  ZELV_ARG(sort_field, std::optional<std::string>, "sortField");
  ZELV_ARG(dir, std::optional<sc::SortDirection>, "sortDirection");
  ZELV_ARG(search, std::optional<std::string>, "search");
  ZELV_ARG(search_field, std::optional<std::string>, "searchField");
  ZELV_CONFIG(config, state.system);
  sc::ListQuery q{limit, offset, sort_field, dir, search, search_field};
  auto r = co_await sc::network_renders_get(config, q);
  if (!r) co_return display(r.error());
  co_return json::write_text(*r);
}

asio::awaitable<Outcome> get_all_ids(ArgsPtr args, Managed state) {
  ZELV_ARG(limit, std::optional<std::int32_t>, "limit");
  ZELV_ARG(offset, std::optional<std::int32_t>, "offset");
  ZELV_ARG(sort_field, std::optional<std::string>, "sortField");
  ZELV_ARG(dir, std::optional<sc::SortDirection>, "sortDirection");
  ZELV_ARG(searches, std::optional<std::vector<std::string>>, "searches");
  ZELV_ARG(search_fields, std::optional<std::vector<std::string>>, "searchFields");
  ZELV_CONFIG(config, state.system);
  sc::IdsQuery q{limit, offset, sort_field, dir, searches.value_or(std::vector<std::string>{}),
                 search_fields.value_or(std::vector<std::string>{})};
  auto r = co_await sc::network_render_ids_get(config, q);
  if (!r) co_return display(r.error());
  co_return dispatcher::json_strings(*r);
}

asio::awaitable<Outcome> get_by_id(ArgsPtr args, Managed state) {
  ZELV_ARG(id, std::string, "id");
  ZELV_CONFIG(config, state.system);
  auto keyed = ops::authenticated(config);
  if (!keyed) co_return wire(keyed.error());
  auto r = co_await sc::network_renders_id_get(*keyed, id);
  if (!r) co_return wire(r.error());
  co_return json::write_text(*r);
}

asio::awaitable<Outcome> update(ArgsPtr args, Managed state) {
  ZELV_ARG(id, std::string, "id");
  ZELV_ARG(input, m::update_network_render::UpdateNetworkRender, "input");
  ZELV_CONFIG(config, state.system);
  auto r = co_await sc::network_renders_id_put(config, id, input);
  if (!r) co_return display(r.error());
  co_return dispatcher::json_null();
}

asio::awaitable<Outcome> remove(ArgsPtr args, Managed state) {
  ZELV_ARG(id, std::string, "id");
  ZELV_CONFIG(config, state.system);
  auto r = co_await sc::network_renders_id_delete(config, id);
  if (!r) co_return display(r.error());
  co_return dispatcher::json_null();
}

// Visible ASCII and tabs, else nothing.
std::optional<std::string> plain_header(const sc::HttpResponse& r, std::string_view name) {
  auto v = r.header(name);
  if (!v || !rn::visible_ascii(*v)) return std::nullopt;
  return v;
}

asio::awaitable<Outcome> file(ArgsPtr args, Managed state) {
  using namespace asio::experimental::awaitable_operators;
  ZELV_ARG(id, std::string, "id");
  ZELV_ARG(max_bytes, std::uint64_t, "maxBytes");
  ZELV_CONFIG(config, state.system);
  if (max_bytes == 0 || max_bytes > kMaxMediaBytes) co_return wire(ops::ApiError::boundary("Invalid media size limit"));
  auto request = ops::file_request(config, id);
  if (!request) co_return wire(request.error());
  sc::ClientOptions options;
  options.follow_redirects = false;
  options.limits.max_body = static_cast<std::size_t>(max_bytes);
  options.limits.stall = std::chrono::seconds(120);
  if (config.client) options.extra_ca_file = config.client->options().extra_ca_file;
  auto client = sc::HttpClient::create(options);
  if (!client) co_return wire(ops::ApiError::from_request(client.error()));
  sc::HttpRequest get;
  get.url = request->url;
  for (const auto& [k, v] : request->headers) get.headers.emplace_back(k, v);
  // The whole exchange has 120 s.
  auto limit = [](std::chrono::seconds d) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  };
  auto raced = co_await ((*client)->send(std::move(get)) || limit(std::chrono::seconds(120)));
  if (raced.index() == 1) co_return wire(ops::ApiError::from_request("operation timed out after 120 s"));
  auto response = std::get<0>(std::move(raced));
  if (!response) {
    if (response.error().rfind("response body exceeds", 0) == 0)
      co_return wire(ops::ApiError::boundary("Media exceeds the download size limit"));
    co_return wire(ops::ApiError::from_request(response.error()));
  }
  if (response->status < 200 || response->status > 299)
    co_return wire(ops::ApiError::http(static_cast<std::uint16_t>(response->status), "Media request failed"));
  if (response->body.size() > max_bytes) co_return wire(ops::ApiError::boundary("Media exceeds the download size limit"));
  std::string out = "{\"data\":[";
  for (std::size_t i = 0; i < response->body.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(static_cast<unsigned char>(response->body[i]));
  }
  out += "],\"contentType\":";
  auto text = [&out](const std::optional<std::string>& v) {
    if (v) json::append_json_string(out, *v);
    else out += "null";
  };
  text(plain_header(*response, "Content-Type"));
  out += ",\"contentDisposition\":";
  text(plain_header(*response, "Content-Disposition"));
  co_return out + "}";
}

rn::media_download::Context media_context() {
  rn::media_download::Context ctx;
  ctx.app_dir = files::app_dir();
  const char* tmp = std::getenv("TMPDIR");
  ctx.temp_dir = tmp && *tmp ? tmp : std::filesystem::temp_directory_path().string();
  ctx.names = zelv_app::network::name_tools();
  return ctx;
}

asio::awaitable<Outcome> stream(ArgsPtr args, Managed state) {
  ZELV_ARG(id, std::string, "id");
  ZELV_ARG(request_id, std::string, "requestId");
  ZELV_ARG(purpose, std::string, "purpose");
  auto saved = co_await rn::media_download::open(state.system, id, request_id, purpose, media_context());
  if (!saved) co_return zelv::err(saved.error());
  co_return rn::media_download::to_json(*saved);
}

asio::awaitable<Outcome> stream_release(ArgsPtr args, Managed) {
  ZELV_ARG(request_id, std::string, "requestId");
  rn::media_download::release(request_id);
  co_return dispatcher::json_null();
}

asio::awaitable<Outcome> create(ArgsPtr args, Managed state) {
  ZELV_ARG(input, m::create_network_render::CreateNetworkRender, "input");
  ZELV_CONFIG(config, state.system);
  using R = zelv::Result<m::network_render::NetworkRender, std::string>;
  auto post = [](sc::Configuration c, m::create_network_render::CreateNetworkRender body) -> asio::awaitable<R> {
    auto r = co_await sc::network_render_post(std::move(c), std::move(body));
    if (!r) co_return R(zelv::err(ops::to_wire(ops::ApiError::from(r.error()))));
    co_return R(std::move(*r));
  };
  auto made = co_await rn::guard::account_request<m::network_render::NetworkRender>(
      state.system, config, post(config, std::move(input)), timings().guard_poll);
  if (!made) co_return zelv::err(made.error());
  co_return json::write_text(*made);
}

// Reads the file, checks the account again and posts it to the slot's path.
asio::awaitable<zelv::Result<void, std::string>> upload_reference_path(store::SystemDb sys, sc::Configuration start,
                                                                       std::string id, ops::ReferenceSlot slot,
                                                                       std::string path) {
  using R = zelv::Result<void, std::string>;
  std::string name = std::filesystem::path(path).filename().string();
  if (name.empty() || name == ".." || name == "." || !zelv_app::valid_utf8(name))
    co_return R(zelv::err(ops::to_wire(ops::ApiError::boundary("Reference must have a valid filename"))));
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (!in.good() && !in.eof())
    co_return R(zelv::err(ops::to_wire(ops::ApiError::from_io(std::strerror(errno)))));
  if (!rn::guard::same_account(sys, start))
    co_return R(zelv::err(rn::guard::boundary_wire(rn::guard::kChangedDuringReferenceUpload)));
  auto part = ops::named_part(ops::NamedBytes{name, std::move(bytes), std::nullopt});
  if (!part) co_return R(zelv::err(ops::to_wire(part.error())));
  auto sent = co_await ops::render_part(start, std::string(ops::form_path(slot)), id, part->first, std::move(part->second));
  if (!sent) co_return R(zelv::err(ops::to_wire(sent.error())));
  co_return R{};
}

asio::awaitable<Outcome> upload_reference(ArgsPtr args, Managed state) {
  ZELV_ARG(id, std::string, "id");
  ZELV_ARG(slot_number, std::uint8_t, "slot");
  ZELV_ARG(path, std::string, "path");
  ZELV_CONFIG(config, state.system);
  auto slot = ops::reference_slot(slot_number);
  if (!slot) co_return wire(slot.error());
  auto done = co_await rn::guard::account_request<void>(
      state.system, config, upload_reference_path(state.system, config, id, *slot, path), timings().guard_poll);
  if (!done) co_return zelv::err(done.error());
  co_return dispatcher::json_null();
}

asio::awaitable<Outcome> retry_reference(ArgsPtr args, Managed state) {
  ZELV_ARG(id, std::string, "id");
  ZELV_ARG(slot_number, std::uint8_t, "slot");
  auto slot = ops::reference_slot(slot_number);
  if (!slot) co_return wire(slot.error());
  rn::reference::Context ctx{files::app_dir(), zelv_app::network::name_tools(), timings()};
  auto got = co_await rn::reference::image_source(state.system, id, std::string(rn::reference::kOwnFolder),
                                                  std::string(ops::form_path(*slot)), ctx);
  if (!got) co_return zelv::err(got.error());
  co_return dispatcher::json_string(*got);
}

}  // namespace

AsyncHandlers handlers() {
  AsyncHandlers h;
  h["network_render_get_all"] = get_all;
  h["network_render_get_all_ids"] = get_all_ids;
  h["network_render_get_by_id"] = get_by_id;
  h["network_render_update"] = update;
  h["network_render_delete"] = remove;
  h["network_render_file"] = file;
  h["network_render_stream"] = stream;
  h["network_render_stream_release"] = stream_release;
  h["network_render_create"] = create;
  h["network_render_upload_reference"] = upload_reference;
  h["network_render_retry_reference"] = retry_reference;
  return h;
}

}  // namespace zelv_app::handlers::network
