/*
 * Turns typed calls into HTTP requests and their responses back into typed results or errors. A
 * public wrapper builds the query pairs and the JSON body at once, then hands them to the call
 * template, which awaits perform for the transfer and interprets the RawOutcome it gets back.
 * Method, path, key use and error kinds come from the operation's table entry, so a wrapper's Op,
 * result type and query style must agree with that entry. Failures travel as values: transport
 * trouble, a 4xx or 5xx response and an unreadable result each become a different Error
 * alternative.
 */
#include "service_client/operations.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace zelv_service_client {
namespace asio = boost::asio;
namespace json = zelv_records::json;

// Used for query keys and values and for path ids alike. A slash is escaped too, so an id cannot
// add a path segment: "a/b c" becomes "a%2Fb+c".
std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // A lower bound only, as an escaped byte takes three characters.
  out.reserve(s.size());
  for (char ch : s) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could be negative and index
    // outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High nibble first, then the low one: 0xC3 gives index 12 and 3, hence "%C3". UTF-8 text is
      // escaped byte by byte.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

// Appends the four paging and sorting keys in a fixed order, each only if set. The test is for
// presence, not value, so a limit of 0 is sent. With prefix "_" and a limit of 10 the pair is
// "_limit", "10".
void add_common(QueryPairs& out, const std::optional<std::int32_t>& limit, const std::optional<std::int32_t>& offset,
                const std::optional<std::string>& sort_field, const std::optional<SortDirection>& sort_direction,
                std::string_view prefix) {
  const std::string p(prefix);
  if (limit) out.emplace_back(p + "limit", std::to_string(*limit));
  if (offset) out.emplace_back(p + "offset", std::to_string(*offset));
  if (sort_field) out.emplace_back(p + "sort_field", *sort_field);
  if (sort_direction) out.emplace_back(p + "sort_direction", std::string(to_string(*sort_direction)));
}

}  // namespace

// Values are stored unescaped here; perform encodes them when it builds the URL, so encoding them
// earlier would escape them twice.
QueryPairs query_pairs(QueryStyle style, const ListQuery& q, const std::string* worker_id) {
  QueryPairs out;
  switch (style) {
    case QueryStyle::None:
    // Ids yields nothing here because its repeated keys need the IdsQuery overload.
    case QueryStyle::Ids:
      break;
    case QueryStyle::Plain:
    case QueryStyle::Users:
    case QueryStyle::Underscore: {
      const std::string_view prefix = style == QueryStyle::Underscore ? "_" : "";
      add_common(out, q.limit, q.offset, q.sort_field, q.sort_direction, prefix);
      if (q.search) out.emplace_back(std::string(prefix) + "search", *q.search);
      // The Users style drops a given search_field without an error.
      if (q.search_field && style != QueryStyle::Users)
        out.emplace_back(std::string(prefix) + "search_field", *q.search_field);
      break;
    }
    case QueryStyle::Ready:
      // Sent even when the pointer is null, then with an empty value, giving "worker_id=".
      out.emplace_back("worker_id", worker_id ? *worker_id : std::string());
      // The paging keys stay bare while the two search keys below take an underscore, which is why
      // this style cannot share the prefixed branch above.
      add_common(out, q.limit, q.offset, q.sort_field, q.sort_direction, "");
      if (q.search) out.emplace_back("_search", *q.search);
      if (q.search_field) out.emplace_back("_search_field", *q.search_field);
      break;
  }
  return out;
}

// List values become repeated keys in their given order: searches "a" and "b" end up as
// "searches=a&searches=b". Empty lists add no pair.
QueryPairs query_pairs(const IdsQuery& q) {
  QueryPairs out;
  add_common(out, q.limit, q.offset, q.sort_field, q.sort_direction, "");
  for (const auto& s : q.searches) out.emplace_back("searches", s);
  for (const auto& s : q.search_fields) out.emplace_back("search_fields", s);
  return out;
}

// Tries the kinds in table order and returns the first whose payload shape fits; the HTTP status
// plays no part. For api_create_checkout_session_post, "[]" gives Status403 and an error object
// gives Status400. No value is returned only when the body fails to parse, and the caller then
// still has the raw text.
std::optional<ErrorEntity> read_error_entity(const OperationSpec& spec, std::string_view body) {
  auto parsed = json::parse_text(body, json::kMaxKeptDepth);
  if (!parsed) return std::nullopt;
  const nlohmann::json& v = *parsed;
  for (const StatusKind& k : spec.kinds) {
    // An unused slot is value-initialized, so its payload is Text; without this skip a JSON string
    // would match it under an empty name.
    if (k.name.empty()) continue;
    switch (k.payload) {
      case Payload::Text:
        if (const auto* s = v.get_ptr<const std::string*>()) return ErrorEntity{k.name, *s};
        break;
      case Payload::Message:
        if (v.is_object()) {
          // An object that does not read as ErrorResponse is no failure; the search goes on with
          // the next kind.
          if (auto r = json::read_value<ErrorResponse>(v)) return ErrorEntity{k.name, std::move(r).value()};
        }
        break;
      case Payload::Nothing:
        // Only an empty array counts as no payload; null or an empty object does not match.
        if (v.is_array() && v.empty()) return ErrorEntity{k.name, std::monostate{}};
        break;
    }
  }
  // Parsed JSON that fits no kind is kept whole, so its content is not lost to the caller.
  return ErrorEntity{"UnknownValue", v};
}

// The configuration and the id are borrowed across suspension points, so the awaiting coroutine
// must keep both alive until this completes; call does so by holding them as its own parameters.
asio::awaitable<RawOutcome> perform(const Configuration& c, Op op, std::string_view id, QueryPairs query,
                                    std::optional<std::string> body) {
  const OperationSpec& spec = spec_of(op);
  // Starts as Kind::Transport, so the early returns below need to set only the text.
  RawOutcome out;
  if (!c.client) {
    out.text = c.client_error.empty() ? "no HTTP client" : c.client_error;
    co_return out;
  }
  HttpRequest req;
  req.method = std::string(spec.method);
  req.url = c.base_path;
  const std::string_view path = spec.path;
  // For "/users/{id}" the marker is found at 7: "/users/" is copied, the encoded id follows, and
  // the rest from 11 on is empty. A path without the marker ignores the id.
  if (const auto at = path.find("{id}"); at != std::string_view::npos) {
    req.url.append(path.substr(0, at));
    req.url += form_encode(id);
    req.url.append(path.substr(at + 4));
  } else {
    req.url.append(path);
  }
  for (std::size_t i = 0; i < query.size(); ++i) {
    // The separator precedes each pair, so an empty query leaves no trailing "?".
    req.url += i == 0 ? '?' : '&';
    req.url += form_encode(query[i].first);
    req.url += '=';
    req.url += form_encode(query[i].second);
  }
  if (c.user_agent) req.headers.emplace_back("User-Agent", *c.user_agent);
  // Both must hold: an operation without the key step sends no key even if one is configured, and
  // a missing key is no local error.
  if (spec.key_step && c.api_key) {
    const ApiKey& k = *c.api_key;
    req.headers.emplace_back("X-API-Key", k.prefix ? *k.prefix + " " + k.key : k.key);
  }
  // Presence decides, not length; bodyless requests carry no Content-Type.
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
  }
  auto sent = co_await c.client->send(std::move(req));
  if (!sent) {
    out.text = sent.error();
    co_return out;
  }
  // Refers into sent, which stays alive in the coroutine frame until the return.
  HttpResponse& resp = *sent;
  out.status = resp.status;
  // Stays in force when the header is absent or holds a byte other than tab and 0x20 to 0x7E.
  std::string content_type = "application/octet-stream";
  if (auto h = resp.header("Content-Type")) {
    const bool visible = std::all_of(h->begin(), h->end(), [](char ch) {
      const auto b = static_cast<unsigned char>(ch);
      return b == '\t' || (b >= 0x20 && b < 0x7F);
    });
    if (visible) content_type = *h;
  }
  // Everything outside 400 to 599 goes on as success, including a 3xx that the client hands back.
  if (resp.status >= 400 && resp.status <= 599) {
    out.kind = RawOutcome::Kind::Failure;
    out.text = decode_body_text(resp.body, content_type);
    co_return out;
  }
  out.kind = RawOutcome::Kind::Success;
  // An empty result name must go with a void result type in the wrapper; content type and text
  // stay unset from here on.
  if (spec.result.empty()) co_return out;  // not interpreted (curl drained it)
  out.content_type = ContentType::from(content_type);
  // Keeps the received type for the error message that call builds.
  if (out.content_type.kind == ContentType::Kind::Unsupported) out.content_type.text = content_type;
  out.text = decode_body_text(resp.body, content_type);
  co_return out;
}

namespace {

// A coroutine that owns its arguments by value, which keeps the references and views given to
// perform valid. O fixes the table entry and the error type, R the type read from a JSON body.
template <Op O, class R>
Call<O, R> call(Configuration c, std::string id, QueryPairs query, std::optional<std::string> body) {
  using E = Error<OperationError<O>>;
  const OperationSpec& spec = spec_of(O);
  RawOutcome raw = co_await perform(c, O, id, std::move(query), std::move(body));
  switch (raw.kind) {
    case RawOutcome::Kind::Transport:
      co_return zelv::err(E{TransportError{std::move(raw.text)}});
    case RawOutcome::Kind::Failure: {
      ResponseContent<OperationError<O>> rc;
      rc.status = static_cast<std::uint16_t>(raw.status);
      // Must run before the text is moved into rc.content below, since it reads through a view of
      // that text. The entity stays unset when the body is not readable JSON.
      if (auto entity = read_error_entity(spec, raw.text)) rc.entity = OperationError<O>{std::move(*entity)};
      rc.content = std::move(raw.text);
      co_return zelv::err(E{std::move(rc)});
    }
    case RawOutcome::Kind::Success:
      break;
  }
  // Without a result type there is nothing to convert, so success ends here whatever the content
  // type was.
  if constexpr (std::is_void_v<R>) {
    co_return Outcome<O, void>{};
  } else {
    switch (raw.content_type.kind) {
      case ContentType::Kind::Json: {
        auto r = json::read_text<R>(raw.text);
        // A successful response whose body does not read as R is reported as an error, not as an
        // empty result.
        if (!r) co_return zelv::err(E{JsonError{std::move(r).error()}});
        co_return std::move(r).value();
      }
      case ContentType::Kind::Text:
        // Plain text is refused even when R is a string-based type; only JSON is converted.
        co_return zelv::err(E{JsonError{fmt::format(
            "Received `text/plain` content type response that cannot be converted to `{}`", spec.result)}});
      case ContentType::Kind::Unsupported:
        break;
    }
    co_return zelv::err(E{JsonError{fmt::format("Received `{}` content type response that cannot be converted to `{}`",
                                                raw.content_type.text, spec.result)}});
  }
}

// Runs inside the wrapper, before the coroutine starts, so the typed body may die when the wrapper
// returns. The optional form matches perform, where nullopt means a request without a body.
template <class B>
std::optional<std::string> body_of(const B& b) {
  return json::write_text(b);
}

// An explicit empty list for operations without a query.
QueryPairs none() { return {}; }

}  // namespace

// user_api
Call<Op::ApiLoginPost, m::ApiLoginResponse> api_login_post(Configuration c, m::ApiLoginRequest body) {
  return call<Op::ApiLoginPost, m::ApiLoginResponse>(std::move(c), {}, none(), body_of(body));
}
// A POST with neither body nor key, as its table entry has no key step.
Call<Op::LogoutPost, void> logout_post(Configuration c) {
  return call<Op::LogoutPost, void>(std::move(c), {}, none(), std::nullopt);
}
// An empty JSON array as failure body is reported as this operation's Status404.
Call<Op::RegisterPost, m::User> register_post(Configuration c, m::RegisterUser body) {
  return call<Op::RegisterPost, m::User>(std::move(c), {}, none(), body_of(body));
}
Call<Op::PasswordResetPost, void> password_reset_post(Configuration c, m::UserRequestPasswordReset body) {
  return call<Op::PasswordResetPost, void>(std::move(c), {}, none(), body_of(body));
}
Call<Op::PasswordSetPost, void> password_set_post(Configuration c, m::UserActivatePasswordReset body) {
  return call<Op::PasswordSetPost, void>(std::move(c), {}, none(), body_of(body));
}
Call<Op::ApiMeGet, m::User> api_me_get(Configuration c) {
  return call<Op::ApiMeGet, m::User>(std::move(c), {}, none(), std::nullopt);
}
Call<Op::ApiMeUpdatePost, m::User> api_me_update_post(Configuration c, m::UpdateUser body) {
  return call<Op::ApiMeUpdatePost, m::User>(std::move(c), {}, none(), body_of(body));
}
Call<Op::UsersGet, std::vector<m::User>> users_get(Configuration c, ListQuery q) {
  return call<Op::UsersGet, std::vector<m::User>>(std::move(c), {}, query_pairs(QueryStyle::Users, q), std::nullopt);
}
// The id goes in raw; perform escapes it, so callers must not encode it first.
Call<Op::UsersIdGet, m::User> users_id_get(Configuration c, std::string id) {
  return call<Op::UsersIdGet, m::User>(std::move(c), std::move(id), none(), std::nullopt);
}
Call<Op::ApiTransferCreditsPost, void> api_transfer_credits_post(Configuration c, m::UserTransferCreditInput body) {
  return call<Op::ApiTransferCreditsPost, void>(std::move(c), {}, none(), body_of(body));
}
Call<Op::ApiCreateCheckoutSessionPost, m::CheckoutSessionResponse> api_create_checkout_session_post(
    Configuration c, m::UserCheckoutInput body) {
  return call<Op::ApiCreateCheckoutSessionPost, m::CheckoutSessionResponse>(std::move(c), {}, none(), body_of(body));
}
Call<Op::ApiCreatePaymentIntentPost, m::PaymentIntentResponse> api_create_payment_intent_post(
    Configuration c, m::CreatePaymentIntentInput body) {
  return call<Op::ApiCreatePaymentIntentPost, m::PaymentIntentResponse>(std::move(c), {}, none(), body_of(body));
}
Call<Op::ApiUpdatePaymentIntentPost, m::UpdatedAmountResponse> api_update_payment_intent_post(
    Configuration c, m::UpdatePaymentIntentInput body) {
  return call<Op::ApiUpdatePaymentIntentPost, m::UpdatedAmountResponse>(std::move(c), {}, none(), body_of(body));
}
Call<Op::ApiPaymentMethodsGet, std::vector<m::UserPaymentMethod>> api_payment_methods_get(Configuration c) {
  return call<Op::ApiPaymentMethodsGet, std::vector<m::UserPaymentMethod>>(std::move(c), {}, none(), std::nullopt);
}
// farm_api
Call<Op::FarmPost, m::Farm> farm_post(Configuration c, m::CreateFarm body) {
  return call<Op::FarmPost, m::Farm>(std::move(c), {}, none(), body_of(body));
}
// The one operation that uses the Underscore style, so its keys go out as "_limit", "_search" and
// so on.
Call<Op::FarmsGet, std::vector<m::Farm>> farms_get(Configuration c, ListQuery q) {
  return call<Op::FarmsGet, std::vector<m::Farm>>(std::move(c), {}, query_pairs(QueryStyle::Underscore, q),
                                                  std::nullopt);
}
Call<Op::FarmsIdGet, m::Farm> farms_id_get(Configuration c, std::string id) {
  return call<Op::FarmsIdGet, m::Farm>(std::move(c), std::move(id), none(), std::nullopt);
}
Call<Op::FarmsIdPut, void> farms_id_put(Configuration c, std::string id, m::UpdateFarm body) {
  return call<Op::FarmsIdPut, void>(std::move(c), std::move(id), none(), body_of(body));
}
Call<Op::FarmsIdDelete, void> farms_id_delete(Configuration c, std::string id) {
  return call<Op::FarmsIdDelete, void>(std::move(c), std::move(id), none(), std::nullopt);
}
Call<Op::FarmUserPost, void> farm_user_post(Configuration c, m::CreateFarmUser body) {
  return call<Op::FarmUserPost, void>(std::move(c), {}, none(), body_of(body));
}
Call<Op::FarmUserUpdatePost, void> farm_user_update_post(Configuration c, m::UpdateFarmAccess body) {
  return call<Op::FarmUserUpdatePost, void>(std::move(c), {}, none(), body_of(body));
}
// worker_api
Call<Op::WorkerPost, m::Worker> worker_post(Configuration c, m::CreateWorker body) {
  return call<Op::WorkerPost, m::Worker>(std::move(c), {}, none(), body_of(body));
}
Call<Op::WorkersGet, std::vector<m::Worker>> workers_get(Configuration c, ListQuery q) {
  return call<Op::WorkersGet, std::vector<m::Worker>>(std::move(c), {}, query_pairs(QueryStyle::Plain, q),
                                                      std::nullopt);
}
Call<Op::WorkersIdGet, m::Worker> workers_id_get(Configuration c, std::string id) {
  return call<Op::WorkersIdGet, m::Worker>(std::move(c), std::move(id), none(), std::nullopt);
}
// The id selects the worker and travels only in the path, as UpdateWorker has no id member.
Call<Op::WorkersIdPut, void> workers_id_put(Configuration c, std::string id, m::UpdateWorker body) {
  return call<Op::WorkersIdPut, void>(std::move(c), std::move(id), none(), body_of(body));
}
Call<Op::WorkersIdDelete, void> workers_id_delete(Configuration c, std::string id) {
  return call<Op::WorkersIdDelete, void>(std::move(c), std::move(id), none(), std::nullopt);
}
Call<Op::WorkersAvailableCloudGpusGet, m::AvailableCloudGpus> workers_available_cloud_gpus_get(Configuration c) {
  return call<Op::WorkersAvailableCloudGpusGet, m::AvailableCloudGpus>(std::move(c), {}, none(), std::nullopt);
}
// network_render_api
Call<Op::NetworkRenderPost, NetworkRender> network_render_post(Configuration c, CreateNetworkRender body) {
  return call<Op::NetworkRenderPost, NetworkRender>(std::move(c), {}, none(), body_of(body));
}
Call<Op::NetworkRendersGet, std::vector<NetworkRender>> network_renders_get(Configuration c, ListQuery q) {
  return call<Op::NetworkRendersGet, std::vector<NetworkRender>>(std::move(c), {}, query_pairs(QueryStyle::Plain, q),
                                                                 std::nullopt);
}
// The IdsQuery type selects the overload that repeats the search keys.
Call<Op::NetworkRenderIdsGet, std::vector<std::string>> network_render_ids_get(Configuration c, IdsQuery q) {
  return call<Op::NetworkRenderIdsGet, std::vector<std::string>>(std::move(c), {}, query_pairs(q), std::nullopt);
}
Call<Op::NetworkRendersReadyGet, std::vector<NetworkRender>> network_renders_ready_get(Configuration c,
                                                                                      std::string worker_id,
                                                                                      ListQuery q) {
  // The pointer to the local worker_id is used only while the pairs are built, which copies the
  // string, so it does not outlive this function.
  return call<Op::NetworkRendersReadyGet, std::vector<NetworkRender>>(
      std::move(c), {}, query_pairs(QueryStyle::Ready, q, &worker_id), std::nullopt);
}
Call<Op::NetworkRendersIdGet, NetworkRender> network_renders_id_get(Configuration c, std::string id) {
  return call<Op::NetworkRendersIdGet, NetworkRender>(std::move(c), std::move(id), none(), std::nullopt);
}
Call<Op::NetworkRendersIdPut, void> network_renders_id_put(Configuration c, std::string id, UpdateNetworkRender body) {
  return call<Op::NetworkRendersIdPut, void>(std::move(c), std::move(id), none(), body_of(body));
}
Call<Op::NetworkRendersIdDelete, void> network_renders_id_delete(Configuration c, std::string id) {
  return call<Op::NetworkRendersIdDelete, void>(std::move(c), std::move(id), none(), std::nullopt);
}
// model_api
Call<Op::ModelsGet, AvailableModels> models_get(Configuration c) {
  return call<Op::ModelsGet, AvailableModels>(std::move(c), {}, none(), std::nullopt);
}

}  // namespace zelv_service_client
