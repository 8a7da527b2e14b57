#include "library/search.hpp"

#include "hub/http.hpp"
#include "service_client/http_client.hpp"
#include "service_client/operations.hpp"

namespace zelv_library {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string not_a_list(const std::string& why) { return "HTTP error: error decoding response body: " + why; }

bool is_u64(const json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

}  // namespace

std::string list_query(const ModelsListParams& p) {
  std::string q;
  auto add = [&](const char* key, const std::string& value) {
    if (!q.empty()) q += '&';
    q += key;
    q += '=';
    q += zelv_service_client::form_encode(value);
  };
  if (p.search) add("search", *p.search);
  if (p.author) add("author", *p.author);
  if (p.filter) add("filter", *p.filter);
  if (p.sort) add("sort", *p.sort);
  if (p.direction) add("direction", *p.direction);
  if (p.limit) add("limit", std::to_string(*p.limit));
  if (p.full) add("full", *p.full ? "true" : "false");
  if (p.config) add("config", *p.config ? "true" : "false");
  return q;
}

zelv::Result<ojson> read_model_list_info(const json& e) {
  if (!e.is_object()) return zelv::err(std::string("an entry is not an object"));
  ojson out;
  auto opt = [&](const char* key, auto ok, const char* kind) -> zelv::Status {
    auto it = e.find(key);
    if (it == e.end() || it->is_null()) {
      out[key] = nullptr;
      return {};
    }
    if (!ok(*it)) return zelv::err(std::string("`") + key + "` is not " + kind);
    out[key] = ojson::parse(it->dump());
    return {};
  };
  auto text = [](const json& v) { return v.is_string(); };
  auto flag = [](const json& v) { return v.is_boolean(); };
  auto count = [](const json& v) { return is_u64(v); };
  auto texts = [](const json& v) {
    if (!v.is_array()) return false;
    for (const auto& t : v)
      if (!t.is_string()) return false;
    return true;
  };
  auto any = [](const json&) { return true; };
  auto siblings = [](const json& v) {
    if (!v.is_array()) return false;
    for (const auto& f : v) {
      if (!f.is_object() || !f.contains("rfilename") || !f["rfilename"].is_string()) return false;
      if (f.contains("size") && !f["size"].is_null() && !is_u64(f["size"])) return false;
      if (f.contains("blob_id") && !f["blob_id"].is_null() && !f["blob_id"].is_string()) return false;
      if (f.contains("lfs") && !f["lfs"].is_null()) {
        const json& l = f["lfs"];
        if (!l.is_object() || !l.contains("size") || !is_u64(l["size"]) || !l.contains("sha256") ||
            !l["sha256"].is_string() || !l.contains("pointer_size") || !is_u64(l["pointer_size"]))
          return false;
      }
    }
    return true;
  };
  if (!e.contains("id") || !e["id"].is_string()) return zelv::err(std::string("missing field `id`"));
  ZELV_CHECK(opt("id", text, "a string"));
  ZELV_CHECK(opt("author", text, "a string"));
  ZELV_CHECK(opt("sha", text, "a string"));
  ZELV_CHECK(opt("createdAt", text, "a string"));
  ZELV_CHECK(opt("lastModified", text, "a string"));
  ZELV_CHECK(opt("private", flag, "a boolean"));
  ZELV_CHECK(opt("downloads", count, "u64"));
  ZELV_CHECK(opt("likes", count, "u64"));
  ZELV_CHECK(opt("tags", texts, "a list of strings"));
  ZELV_CHECK(opt("pipeline_tag", text, "a string"));
  ZELV_CHECK(opt("library_name", text, "a string"));
  ZELV_CHECK(opt("config", any, "a value"));
  ZELV_CHECK(opt("siblings", siblings, "a list of files"));
  // Each file in the page's key order, absent values as null.
  if (out["siblings"].is_array()) {
    ojson files = ojson::array();
    for (const auto& f : out["siblings"]) {
      ojson one;
      one["rfilename"] = f["rfilename"];
      one["size"] = f.contains("size") ? f["size"] : ojson(nullptr);
      one["blob_id"] = f.contains("blob_id") ? f["blob_id"] : ojson(nullptr);
      if (f.contains("lfs") && !f["lfs"].is_null()) {
        ojson l;
        l["size"] = f["lfs"]["size"];
        l["sha256"] = f["lfs"]["sha256"];
        l["pointer_size"] = f["lfs"]["pointer_size"];
        one["lfs"] = std::move(l);
      } else {
        one["lfs"] = nullptr;
      }
      files.push_back(std::move(one));
    }
    out["siblings"] = std::move(files);
  }
  return out;
}

zelv::Result<ojson> list_models(const ModelsListParams& params, std::string_view base) {
  std::string url = std::string(base) + "/api/models";
  std::string query = list_query(params);
  if (!query.empty()) url += "?" + query;
  zelv_hub::http::Request req;
  req.url = url;
  req.limits.connect = std::chrono::milliseconds(0);
  req.limits.stall = std::chrono::milliseconds(0);
  std::string body;
  zelv_hub::http::Sink sink = [&](const char* data, std::size_t n, std::string& why) {
    if (body.size() + n > (std::size_t{256} << 20)) {
      why = "the reply is larger than 256 MiB";
      return false;
    }
    body.append(data, n);
    return true;
  };
  auto r = zelv_hub::http::perform(req, sink);
  if (!r) return zelv::err("HTTP error: " + r.error());
  if (r->status < 200 || r->status >= 300) {
    std::string reason(zelv_service_client::reason_phrase(r->status));
    return zelv::err("API error: API request failed with status: " + std::to_string(r->status) +
                     (reason.empty() ? "" : " " + reason));
  }
  auto parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return zelv::err(not_a_list("the reply is not JSON"));
  if (!parsed.is_array()) return zelv::err(not_a_list("expected a list of models"));
  ojson out = ojson::array();
  for (const auto& e : parsed) {
    auto one = read_model_list_info(e);
    if (!one) return zelv::err(not_a_list(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace zelv_library
