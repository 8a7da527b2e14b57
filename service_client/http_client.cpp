/*
 * Runs HTTP requests for coroutines on one background thread that drives a curl multi handle.
 * `send` and `open` both go through `exchange`, which builds a curl transfer per redirect hop,
 * queues it to the `Engine` and suspends in `async_wait_for`. The curl callbacks fill the shared
 * `Transfer` on the transfer thread and wake the waiting side, whose handler is posted to its own
 * executor. `send` waits for the whole answer, while `open` waits for the response head and then
 * hands out a `Stream` that takes body bytes as they arrive. The transfer's mutex guards what both
 * sides touch during a transfer; the other fields pass over when the head or the end is announced.
 */
#include "service_client/http_client.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/decimal.hpp"

namespace zelv_service_client {
namespace asio = boost::asio;

namespace {

// Folds ASCII letters only and ignores the process locale, so header names and hosts compare the
// same everywhere.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Tab is allowed, as are bytes from 0x80 up. CR and LF are refused because they would end the
// header line early and start another.
bool has_control_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Names the credential headers that `exchange` leaves out of a hop whose origin differs from that
// of the first URL.
bool is_origin_bound(std::string_view name) {
  return header_name_equal(name, "X-API-Key") || header_name_equal(name, "Authorization");
}

// Unread bytes of an opened response beyond which the transfer pauses.
constexpr std::size_t kStreamWindow = std::size_t{1} << 20;

// Whole seconds print as seconds: 30000 ms gives "30 s", while 1500 ms stays "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// One transfer handed to the transfer thread. The callbacks and `finish` run
// on that thread; the fields under `mutex` are what the awaiting side reads.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // curl reads straight from this string without copying it, so it must stay unchanged while the
  // transfer runs.
  std::string request_body;
  std::shared_ptr<RequestBody> stream_body;
  // Why `on_read` failed; curl itself reports just an aborted callback, so `transfer_error` takes
  // the reason from here.
  std::string body_error;
  HttpResponse response;
  std::size_t max_body = 0;
  bool too_big = false;
  bool streaming = false;
  long head_status = 0;  // of the status line being read
  // curl writes its message here through CURLOPT_ERRORBUFFER, so the buffer has to live as long as
  // the easy handle.
  char error[CURL_ERROR_SIZE] = {};
  // Transfer thread only.
  bool head_seen = false;
  // Set by `build_transfer` before the transfer is queued and checked in `Engine::run`; empty when
  // no head limit applies.
  std::optional<std::chrono::steady_clock::time_point> head_deadline;
  bool head_timed_out = false;

  std::mutex mutex;
  bool head = false;
  bool finished = false;
  CURLcode code = CURLE_OK;
  std::string buffered;  // streamed bytes not yet taken
  bool paused = false;
  std::function<void()> waiter;  // woken once when something above changed

  // The easy handle goes first because it still refers to the header list. By then the handle must
  // have left the multi handle, which `Engine::remove` sees to before it drops its reference.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }
  // Expects the lock held and returns with it released. The waiter is taken out under the lock, so
  // it runs once, and is called after unlocking, so the code it runs may take this mutex again.
  void wake(std::unique_lock<std::mutex>& lock) {
    auto w = std::move(waiter);
    waiter = nullptr;
    lock.unlock();
    if (w) w();
  }
  // The first result stands; a later call changes nothing and wakes nobody.
  void finish(CURLcode c) {
    std::unique_lock lock(mutex);
    if (finished) return;
    finished = true;
    code = c;
    wake(lock);
  }
};

// curl treats a return value other than the offered length as a write failure, apart from the
// pause code. The collecting branch uses that to stop a body that grows beyond its limit.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->streaming) {
    std::unique_lock lock(t->mutex);
    // The test looks at what is already buffered, so the window can be passed by one chunk: with
    // 1048575 bytes held, a chunk of 16384 is still taken and leaves 1064959. The next chunk then
    // pauses the transfer until `Stream::next` empties the buffer.
    if (t->buffered.size() >= kStreamWindow) {
      t->paused = true;  // curl hands the same bytes again once resumed
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buffered.append(data, len);
    t->wake(lock);
    return len;
  }
  // A body of exactly `max_body` bytes is accepted. With a limit of 100 and 90 bytes held, 10 more
  // fit and 11 end the transfer with nothing of that chunk stored.
  if (t->response.body.size() + len > t->max_body) {
    t->too_big = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

// A return of 0 tells curl that the body has ended, so a failed read has to return the abort code
// instead.
std::size_t on_read(char* out, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto got = t->stream_body->read(out, size * n);
  if (!got) {
    t->body_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// curl sends a body again from its start when a reused connection turns out
// to be closed before any answer came; only a rewind to the start is needed.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  t->stream_body->rewind();
  return CURL_SEEKFUNC_OK;
}

// curl calls this once per header line, including the status line and the empty line that closes a
// head. The final head sets `head_seen`; from then on status and headers stay unchanged, which
// lets the awaiting side read them without the lock.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->head_seen) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // a new response head (after 100 Continue)
    const auto space = line.find(' ');
    t->head_status = 0;
    // Reads the digits after the first space: "HTTP/2 204" gives 204. A status line without a
    // space leaves 0, which does not count as a final head.
    for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
         i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
      t->head_status = t->head_status * 10 + (line[i] - '0');
    return len;
  }
  if (line.empty()) {
    // The end of a head; an interim (1xx) one is followed by another.
    if (t->head_status >= 200) {
      t->head_seen = true;
      // Written before `head` is set under the lock below, so whoever sees `head` also sees the
      // status and the headers.
      t->response.status = t->head_status;
      if (t->streaming) {
        std::unique_lock lock(t->mutex);
        t->head = true;
        t->wake(lock);
      }
    }
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Repeated headers stay separate entries in order of arrival; the `header` lookups return the
  // first of them.
  t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

// The transfer thread: one curl multi handle, its connection cache shared by
// every transfer.
class Engine {
 public:
  // The static initializer runs once even when several threads arrive together. A failed start is
  // remembered too: later calls return null again without another try.
  static Engine* instance() {
    static Engine* engine = [] () -> Engine* {
      if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
      CURLM* multi = curl_multi_init();
      if (!multi) return nullptr;
      return new Engine(multi);  // lives for the whole process
    }();
    return engine;
  }

  void start(std::shared_ptr<Transfer> t) { queue(adds_, std::move(t)); }
  void cancel(std::shared_ptr<Transfer> t) { queue(cancels_, std::move(t)); }
  void resume(std::shared_ptr<Transfer> t) { queue(resumes_, std::move(t)); }

 private:
  explicit Engine(CURLM* multi) : multi_(multi) {
    // A few connections per host, reused; further transfers wait their turn.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 6L);
    // Started last in the constructor, when the multi handle and the queues are ready for `run`.
    // Detaching fits because the engine is not destroyed while the process runs.
    thread_ = std::thread([this] { run(); });
    thread_.detach();
  }

  // The public calls just queue work, since the multi handle must not be used by two threads at
  // once. `curl_multi_wakeup` is the exception curl allows from other threads; without it a new
  // transfer could wait until the current poll ends.
  void queue(std::deque<std::shared_ptr<Transfer>>& q, std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      q.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  // Takes the transfer out of curl before `finish` announces the end, so the woken side may use or
  // destroy the easy handle. `keep` holds the transfer alive until `finish` has returned, even if
  // the map had the last reference.
  void remove(std::unordered_map<CURL*, std::shared_ptr<Transfer>>& active, CURL* easy, CURLcode code) {
    auto it = active.find(easy);
    if (it == active.end()) return;  // finished already
    curl_multi_remove_handle(multi_, easy);
    auto keep = std::move(it->second);
    active.erase(it);
    keep->finish(code);
  }

  void run() {
    using Clock = std::chrono::steady_clock;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
    for (;;) {
      // Taken by swap so the mutex is held briefly and callers do not wait for curl's work. The
      // queued shared pointers also keep each handle's address from being reused by another
      // transfer before its entry is handled.
      std::deque<std::shared_ptr<Transfer>> adds, cancels, resumes;
      {
        std::lock_guard lock(mutex_);
        adds.swap(adds_);
        cancels.swap(cancels_);
        resumes.swap(resumes_);
      }
      // Adds come before cancels: a transfer started and cancelled within one turn is then found
      // in `active` and finished, instead of starting after its cancel was dropped.
      for (auto& t : adds) {
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          // Without this the awaiting side would sleep on, since the transfer does not enter
          // `active` and curl reports nothing for it.
          t->finish(CURLE_FAILED_INIT);
          continue;
        }
        active.emplace(t->easy, std::move(t));
      }
      for (auto& t : cancels) remove(active, t->easy, CURLE_ABORTED_BY_CALLBACK);
      for (auto& t : resumes)
        if (active.count(t->easy)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // The result is passed by value because removing the handle makes curl's message invalid.
        remove(active, msg->easy_handle, msg->data.result);
      }
      // Transfers whose response head is late end here.
      const auto now = Clock::now();
      auto wait = std::chrono::milliseconds(1000);
      // Collected first and removed after the loop, because `remove` erases from the map being
      // walked.
      std::vector<CURL*> late;
      for (auto& [easy, t] : active) {
        if (!t->head_deadline || t->head_seen) continue;
        if (*t->head_deadline <= now) {
          late.push_back(easy);
          t->head_timed_out = true;
        } else {
          // Rounded up so that the poll does not return just before the deadline and spin: 0.4 ms
          // left becomes 1 ms. Without a nearer deadline the poll lasts at most 1000 ms.
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*t->head_deadline - now));
        }
      }
      for (CURL* easy : late) remove(active, easy, CURLE_OPERATION_TIMEDOUT);
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<long>(1, wait.count())), nullptr);
    }
  }

  CURLM* multi_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Transfer>> adds_, cancels_, resumes_;
  std::thread thread_;
};

// What an awaiting side waits for.
enum class Until { Done, Head, Bytes };

// Call with the transfer's mutex held. A finished transfer satisfies each kind of wait, so after
// waking the caller still has to check whether it ended in an error.
bool reached(const Transfer& t, Until until) {
  if (t.finished) return true;
  if (until == Until::Head) return t.head;
  if (until == Until::Bytes) return !t.buffered.empty();
  return false;
}

// Completes once the transfer reached `until` (at once when it has), with
// true when the wait was cancelled instead. A cancelled wait stops the
// transfer when `stop_on_cancel`.
template <class Token>
auto async_wait_for(Engine* engine, std::shared_ptr<Transfer> t, Until until, bool stop_on_cancel, Token&& token) {
  return asio::async_initiate<Token, void(bool)>(
      [engine, t, until, stop_on_cancel](auto handler) mutable {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        struct State {
          Handler handler;
          asio::executor_work_guard<decltype(ex)> work;
          // Held by whoever posts the completion: the executor signals its
          // threads after queueing, and the caller must not resume (and
          // perhaps destroy that executor) before the post has returned.
          std::mutex posting;
        };
        // The work guard keeps the waiting side's executor from running out of work, and so
        // returning from its run loop, while the transfer is still on the other thread.
        auto state = std::shared_ptr<State>(new State{std::move(handler), asio::make_work_guard(ex), {}});
        // Shared by the three ways a wait can end: already reached, woken or cancelled. Posting
        // means the handler runs neither inside this call nor on the transfer thread.
        auto complete = [state](bool cancelled) {
          auto executor = state->work.get_executor();
          std::lock_guard posting(state->posting);
          asio::post(executor, [state, cancelled]() mutable {
            { std::lock_guard posted(state->posting); }
            // The slot's cancel handler holds `state` through `complete`; clearing it drops that
            // reference and keeps a late cancel from reaching a wait that is over.
            asio::get_associated_cancellation_slot(state->handler).clear();
            // The handler moves to the stack and the work guard is released before the call, so
            // the resumed coroutine can start its next wait without this one's state in the way.
            auto h = std::move(state->handler);
            state->work.reset();
            std::move(h)(cancelled);
          });
        };
        std::unique_lock lock(t->mutex);
        // Tested and, if not yet reached, registered under one lock. An event between the two
        // steps would otherwise wake nobody and the wait would hang.
        if (reached(*t, until)) {
          lock.unlock();
          complete(false);
          return;
        }
        // There is room for one waiter per transfer, so two waits on the same transfer must not
        // overlap.
        t->waiter = [complete] { complete(false); };
        lock.unlock();
        if (slot.is_connected()) {
          // The slot keeps a weak pointer so that a pending cancel handler does not prolong the
          // transfer's life.
          slot.assign([engine, stop_on_cancel, complete, weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
            auto strong = weak.lock();
            if (!strong) return;
            std::unique_lock lock(strong->mutex);
            // Whoever clears `waiter` under the lock completes the wait. `wake` and this handler
            // both follow that rule, so the completion is posted once even when they race.
            if (!strong->waiter) return;  // completing already
            strong->waiter = nullptr;
            lock.unlock();
            if (stop_on_cancel) engine->cancel(strong);
            complete(true);
          });
        }
      },
      token);
}

// Two URLs share an origin when scheme, host and port all match; `exchange` uses this to decide
// whether credentials go along.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Parses an absolute URL (or `location` relative to `base`); fails on
// anything but http and https.
zelv::Result<std::pair<std::string, Origin>> resolve_url(std::string_view base, std::string_view location) {
  CURLU* u = curl_url();
  if (!u) return zelv::err("out of memory");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, curl_url_cleanup);
  const std::string b(base), l(location);
  // The base goes in first because curl resolves a relative URL against the one the handle already
  // holds: "/a/b" followed by "c" gives "/a/c". An absolute location replaces the base.
  if (!base.empty() && curl_url_set(u, CURLUPART_URL, b.c_str(), 0) != CURLUE_OK)
    return zelv::err(fmt::format("invalid URL \"{}\"", b));
  if (!location.empty() && curl_url_set(u, CURLUPART_URL, l.c_str(), 0) != CURLUE_OK)
    return zelv::err(fmt::format("invalid URL \"{}\"", l));
  char* part = nullptr;
  Origin o;
  if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return zelv::err("invalid URL: no scheme");
  o.scheme = part;
  curl_free(part);
  for (char& c : o.scheme) c = lower(c);
  if (o.scheme != "http" && o.scheme != "https") return zelv::err(fmt::format("unsupported URL scheme \"{}\"", o.scheme));
  if (curl_url_get(u, CURLUPART_HOST, &part, 0) != CURLUE_OK) return zelv::err("invalid URL: no host");
  o.host = part;
  curl_free(part);
  for (char& c : o.host) c = lower(c);
  // The flag supplies the scheme's default port when the URL names none, so an https URL with :443
  // and one without compare as the same origin.
  if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    o.port = part;
    curl_free(part);
  }
  if (curl_url_get(u, CURLUPART_URL, &part, 0) != CURLUE_OK) return zelv::err("invalid URL");
  std::string full = part;
  curl_free(part);
  return std::make_pair(std::move(full), std::move(o));
}

// Builds the easy handle of one hop.
zelv::Result<std::shared_ptr<Transfer>> build_transfer(const ClientOptions& o, const std::string& method,
                                                       const std::string& url, const Headers& headers,
                                                       const std::optional<std::string>& body,
                                                       const std::shared_ptr<RequestBody>& stream_body, bool streaming) {
  // From here the `Transfer` owns the easy handle and the header list, so each early return frees
  // them.
  auto t = std::make_shared<Transfer>();
  t->easy = curl_easy_init();
  if (!t->easy) return zelv::err("could not create an HTTP transfer");
  t->max_body = o.limits.max_body;
  t->streaming = streaming;
  // The clock starts here and not at the connection, so time spent queued for a free connection to
  // the host counts against the head limit.
  if (o.limits.head.count() > 0) t->head_deadline = std::chrono::steady_clock::now() + o.limits.head;
  for (const auto& [name, value] : headers) {
    // curl reads "Name;" as a header with an empty value, whereas "Name:" would remove the header
    // instead of sending it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (!next) return zelv::err("out of memory");
    t->header_list = next;
  }
  // No implicit Expect or form content type from curl.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  bool has_type = std::any_of(headers.begin(), headers.end(),
                              [](const Header& h) { return header_name_equal(h.first, "Content-Type"); });
  if (!has_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // `exchange` follows redirects itself, because it has to choose the headers, method and body for
  // each hop.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.limits.connect.count()));
  // Together with the time below, this ends a transfer that averages under one byte per second for
  // that long.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // An opened response's reader times the gaps between chunks itself (a
  // paused transfer is not timed); curl's own check stays as a backstop.
  const long stall_s = std::max<long>(1, o.limits.stall.count());
  // With a stall limit of 30, a collected response gets 30 seconds and an opened one 60. A limit
  // of 0 is raised to 1, since 0 would turn curl's check off.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, streaming ? 2 * stall_s : stall_s);
  if (o.limits.total.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(o.limits.total.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.extra_ca_file.empty()) {
    // The extra file joins the system roots of the hashed folder.
    curl_easy_setopt(e, CURLOPT_CAINFO, o.extra_ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  // Null sends no Accept-Encoding and leaves decoding off, so body bytes arrive as the server sent
  // them and the size limit counts those same bytes.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
  if (!body && stream_body) {
    // An earlier hop may have read part or all of the body, so each hop starts it again.
    stream_body->rewind();
    t->stream_body = stream_body;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(stream_body->size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
    // CURLOPT_CUSTOMREQUEST changes just the method word; the upload still works the way curl
    // handles a POST.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (body) {
    t->request_body = *body;
    // Points into the transfer's own copy, because curl does not copy these bytes and the caller's
    // string may be gone before they are sent.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "POST") {
    // An explicit empty body; without one curl would ask its read callback for the data of a POST.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  return t;
}

// The transfer's own flags come first because curl's code says less: an oversized body, for
// instance, appears there as a plain write error. Call it after the transfer has finished, when
// the transfer thread no longer writes these fields.
std::string transfer_error(const Transfer& t, CURLcode code, const HttpLimits& limits) {
  if (t.too_big) return fmt::format("response body exceeds {} bytes", limits.max_body);
  if (!t.body_error.empty()) return fmt::format("request body unreadable: {}", t.body_error);
  if (t.head_timed_out) return fmt::format("no response head within {}", duration_text(limits.head));
  // curl uses one code for several kinds of timeout, so its message is searched to tell them
  // apart. A timeout message that mentions "connect" passes the stall case below and keeps curl's
  // own wording.
  if (code == CURLE_OPERATION_TIMEDOUT && limits.total.count() > 0 && t.error[0] != '\0' &&
      std::string_view(t.error).find("Operation timed out") != std::string_view::npos)
    return fmt::format("transfer exceeded {}: {}", duration_text(limits.total), t.error);
  if (code == CURLE_ABORTED_BY_CALLBACK) return "request abandoned";
  if (code == CURLE_OPERATION_TIMEDOUT && t.error[0] != '\0' && std::string_view(t.error).find("connect") == std::string_view::npos)
    return fmt::format("no data moved for {} s: {}", limits.stall.count(), t.error);
  if (t.error[0] != '\0') return fmt::format("{}: {}", curl_easy_strerror(code), t.error);
  return curl_easy_strerror(code);
}

}  // namespace

bool header_name_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (header_name_equal(n, name)) return v;
  return std::nullopt;
}

// Starts the engine and checks the default headers here, so that a bad setup fails once at
// creation and not at every request.
zelv::Result<std::shared_ptr<const HttpClient>> HttpClient::create(ClientOptions options) {
  if (!Engine::instance()) return zelv::err("could not start the HTTP transfer thread");
  for (const auto& [name, value] : options.default_headers) {
    if (name.empty() || has_control_byte(name) || name.find(':') != std::string::npos || has_control_byte(value))
      return zelv::err(fmt::format("invalid default header \"{}\"", name));
  }
  return std::shared_ptr<const HttpClient>(std::make_shared<HttpClient>(std::move(options)));
}

namespace {

// An opened response's body: takes what the transfer thread buffered and
// lets a paused transfer go on.
class Stream : public ResponseStream {
 public:
  Stream(Engine* engine, std::shared_ptr<Transfer> t, HttpLimits limits)
      : engine_(engine), t_(std::move(t)), limits_(limits) {}
  // Dropping an unread response stops its transfer. The lock order is the transfer's mutex, then
  // the engine's; `Engine::run` releases its own before it touches a transfer, so the two cannot
  // block each other.
  ~Stream() override {
    std::lock_guard lock(t_->mutex);
    if (!t_->finished) engine_->cancel(t_);
  }
  asio::awaitable<zelv::Result<std::optional<std::string>>> next() override {
    using Out = zelv::Result<std::optional<std::string>>;
    // A cancelled read leaves the transfer running and the buffer untouched, so a later call can
    // go on from the same place.
    const bool cancelled = co_await async_wait_for(engine_, t_, Until::Bytes, false, asio::use_awaitable);
    if (cancelled) co_return Out(zelv::err(std::string("read abandoned")));
    std::unique_lock lock(t_->mutex);
    // Bytes are handed out before the result is looked at, so data that arrived ahead of an error
    // or the end is still delivered.
    if (!t_->buffered.empty()) {
      std::string out;
      out.swap(t_->buffered);
      // Read and cleared under the same lock that emptied the buffer, so each pause is answered by
      // one resume.
      const bool resume = t_->paused;
      t_->paused = false;
      lock.unlock();
      if (resume) engine_->resume(t_);
      co_return Out(std::optional<std::string>(std::move(out)));
    }
    const CURLcode code = t_->code;
    lock.unlock();
    if (code != CURLE_OK) co_return Out(zelv::err(transfer_error(*t_, code, limits_)));
    // An empty optional marks the regular end of the body.
    co_return Out(std::optional<std::string>());
  }

 private:
  Engine* engine_;
  std::shared_ptr<Transfer> t_;
  HttpLimits limits_;
};

// GCC 12 sees Asio's frame allocation inlined into this coroutine (the
// frame recycler's aligned_alloc) and the frame's own operator delete, whose
// body it does not look into, and takes them for a mismatched pair. That
// delete hands the block back to the same recycler, which frees it with
// free(): the pair matches, and the warning is off for this function only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// The hops of one request: redirects followed as the options say. Completes
// with the transfer of the final answer, whole (`streaming` false) or at its
// head.
asio::awaitable<zelv::Result<std::shared_ptr<Transfer>>> exchange(const ClientOptions& options_, HttpRequest request,
                                                                 bool streaming) {
  using Out = zelv::Result<std::shared_ptr<Transfer>>;
  Engine* engine = Engine::instance();
  if (!engine) co_return Out(zelv::err("could not start the HTTP transfer thread"));
  // Names and values are checked before a transfer exists, so a refused request sends nothing.
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_control_byte(name) || name.find(':') != std::string::npos)
      co_return Out(zelv::err(fmt::format("invalid header name \"{}\"", name)));
    if (has_control_byte(value)) co_return Out(zelv::err(fmt::format("invalid value of header \"{}\"", name)));
  }
  auto first = resolve_url("", request.url);
  if (!first) co_return Out(zelv::err(first.error()));
  // Stays at the first URL's origin for the whole exchange, while `current` moves with each
  // redirect.
  const Origin origin = first->second;
  std::string url = first->first;
  Origin current = origin;
  std::string method = request.method;
  std::optional<std::string> body = std::move(request.body);
  // A plain body wins when the request carries both kinds.
  std::shared_ptr<RequestBody> stream_body = body ? nullptr : std::move(request.stream_body);

  // The request's own headers replace defaults of the same name.
  Headers merged;
  for (const auto& d : options_.default_headers) {
    const bool replaced = std::any_of(request.headers.begin(), request.headers.end(),
                                      [&](const Header& h) { return header_name_equal(h.first, d.first); });
    if (!replaced) merged.push_back(d);
  }
  merged.insert(merged.end(), request.headers.begin(), request.headers.end());

  for (int hop = 0;; ++hop) {
    Headers headers;
    for (const auto& h : merged) {
      // The comparison is with the first origin, not the previous hop's. On a path from A to B and
      // back to A, the credentials are left out at B and sent again at A, since `merged` still
      // holds them.
      if (!(current == origin) && is_origin_bound(h.first)) continue;
      // Applies to requests without a body from the start and to those whose body a redirect
      // removed; the type would describe nothing.
      if (!body && !stream_body && header_name_equal(h.first, "Content-Type")) continue;
      headers.push_back(h);
    }
    auto built = build_transfer(options_, method, url, headers, body, stream_body, streaming);
    if (!built) co_return Out(zelv::err(built.error()));
    std::shared_ptr<Transfer> t = std::move(built).value();
    engine->start(t);
    const bool cancelled =
        co_await async_wait_for(engine, t, streaming ? Until::Head : Until::Done, true, asio::use_awaitable);
    if (cancelled) co_return Out(zelv::err(std::string("request abandoned")));
    {
      std::unique_lock lock(t->mutex);
      // A streamed transfer that failed after its head but before this check is reported as an
      // error too, although its status is known.
      if (t->finished && t->code != CURLE_OK) {
        const CURLcode code = t->code;
        lock.unlock();
        co_return Out(zelv::err(transfer_error(*t, code, options_.limits)));
      }
    }
    long status = 0;
    if (streaming) {
      status = t->response.status;  // written before the head was announced
    } else {
      // The transfer has finished and left the multi handle, so reading the easy handle from this
      // side does not collide with the transfer thread.
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = status;
    }
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const auto location = t->response.header("Location");
    if (!options_.follow_redirects || !redirect || !location) co_return Out(std::move(t));
    if (streaming) {
      // The hop ends before the next one starts: it may still be reading
      // the request body the next one rewinds.
      {
        std::lock_guard lock(t->mutex);
        if (!t->finished) engine->cancel(t);
      }
      if (co_await async_wait_for(engine, t, Until::Done, true, asio::use_awaitable))
        co_return Out(zelv::err(std::string("request abandoned")));
    }
    // `hop` equals the number of redirects already followed. With a maximum of 2, hops 0 and 1 may
    // redirect and the third redirect fails; with 0 the first one does.
    if (hop >= options_.max_redirects)
      co_return Out(zelv::err(fmt::format("more than {} redirects", options_.max_redirects)));
    // A relative Location is resolved against the URL of this hop, not the first one.
    auto next = resolve_url(url, *location);
    if (!next) co_return Out(zelv::err(fmt::format("redirect refused: {}", next.error())));
    if (current.scheme == "https" && next->second.scheme == "http")
      co_return Out(zelv::err(std::string("redirect from https to http refused")));
    url = next->first;
    current = next->second;
    // A 303, or a 301 or 302 answering a POST, continues as a GET without the body. Other cases
    // repeat method and body: a PUT answered by 302 stays a PUT, and 307 and 308 do not change a
    // POST.
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body.reset();
      stream_body.reset();
    }
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

asio::awaitable<zelv::Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  auto t = co_await exchange(options_, std::move(request), false);
  if (!t) co_return zelv::err(t.error());
  // The response can be moved out without the lock because the transfer has finished and its
  // callbacks no longer run.
  co_return std::move((*t)->response);
}

asio::awaitable<zelv::Result<StreamedResponse>> HttpClient::open(HttpRequest request) const {
  auto t = co_await exchange(options_, std::move(request), true);
  if (!t) co_return zelv::err(t.error());
  StreamedResponse out;
  // Status and headers are copied while body bytes may still be arriving; `on_header` does not
  // change them once the head is complete.
  out.status = (*t)->response.status;
  out.headers = (*t)->response.headers;
  out.body = std::make_unique<Stream>(Engine::instance(), std::move(*t), options_.limits);
  co_return out;
}

std::optional<std::string> StreamedResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (header_name_equal(n, name)) return v;
  return std::nullopt;
}

std::optional<std::uint64_t> StreamedResponse::content_length() const {
  auto v = header("Content-Length");
  if (!v) return std::nullopt;
  return zelv::parse_decimal_u64(*v);
}

// Collects an opened response until its end marker. An error part way returns the error alone and
// drops what was read.
asio::awaitable<zelv::Result<std::string>> read_all(ResponseStream& body, std::size_t max) {
  std::string out;
  for (;;) {
    auto chunk = co_await body.next();
    if (!chunk) co_return zelv::err(chunk.error());
    if (!*chunk) co_return out;
    // Checked before appending, and exactly `max` bytes are allowed: with a limit of 10 and 8
    // bytes held, a chunk of 3 fails and one of 2 fits.
    if (out.size() + (*chunk)->size() > max) co_return zelv::err(fmt::format("response body exceeds {} bytes", max));
    out += **chunk;
  }
}

// Pieces are sent in the order they are added, and `size_` grows with them. The total is announced
// when the transfer is built, so pieces have to be added before that.
void PiecesBody::add_bytes(std::string bytes) {
  size_ += bytes.size();
  pieces_.push_back(Piece{std::move(bytes), {}, 0});
}

// Takes over the descriptor, which the caller must not close afterwards; it is closed when the
// last copy goes. A negative descriptor gives an empty `SharedFile`.
SharedFile SharedFile::adopt(int fd) {
  SharedFile f;
  if (fd < 0) return f;
  f.fd_ = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  return f;
}

// The length is taken as declared; a file that turns out shorter shows up as an error in `read`.
void PiecesBody::add_file(SharedFile file, std::uint64_t length) {
  size_ += length;
  pieces_.push_back(Piece{{}, std::move(file), length});
}

// Fills `out` from the current piece on and remembers the position in `piece_` and `offset_`. With
// "ab" followed by a 5-byte file and room for 4, the first call copies "ab" and asks the file for
// 2 bytes. With room to fill, 0 comes back just at the end, as `on_read` needs.
zelv::Result<std::size_t> PiecesBody::read(char* out, std::size_t cap) {
  std::size_t done = 0;
  while (done < cap && piece_ < pieces_.size()) {
    const Piece& p = pieces_[piece_];
    const std::uint64_t length = p.file ? p.length : p.bytes.size();
    // Also steps over pieces of length zero, which would otherwise look like the end of the body.
    if (offset_ >= length) {
      ++piece_, offset_ = 0;
      continue;
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap - done, length - offset_));
    if (!p.file) {
      std::memcpy(out + done, p.bytes.data() + offset_, want);
      done += want, offset_ += want;
      continue;
    }
    // The offset is passed explicitly, so bodies sharing one descriptor do not move each other's
    // position.
    const ssize_t n = ::pread(p.file.fd(), out + done, want, static_cast<off_t>(offset_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return zelv::err(std::string(std::strerror(errno)));
    // The full size was already announced for the request, so ending early here would leave the
    // body incomplete.
    if (n == 0) return zelv::err(std::string("file shorter than its declared length"));
    done += static_cast<std::size_t>(n), offset_ += static_cast<std::uint64_t>(n);
    break;  // one positioned read per call
  }
  return done;
}

// A status outside the table gives an empty phrase, which `response_error_text` takes as a sign to
// print the number alone.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Returns the body as UTF-8. The charset comes from the lowercased content type with quotes
// dropped, so charset="UTF-8" reads as utf-8. Latin-1 is converted byte by byte; a missing or
// unknown charset is handled as UTF-8.
std::string decode_body_text(std::string_view body, std::string_view content_type) {
  std::string charset;
  std::string lowered;
  for (char c : content_type) lowered.push_back(lower(c));
  if (auto at = lowered.find("charset="); at != std::string::npos) {
    for (std::size_t i = at + 8; i < lowered.size() && lowered[i] != ';' && lowered[i] != ' '; ++i)
      if (lowered[i] != '"') charset.push_back(lowered[i]);
  }
  std::string out;
  out.reserve(body.size());
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "iso8859-1") {
    for (char ch : body) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x80) {
        out.push_back(ch);
      } else {
        // Latin-1 bytes equal their code points, so those from 0x80 up become two UTF-8 bytes:
        // 0xE9 gives 0xC3 0xA9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    return out;
  }
  // UTF-8 (and anything unknown): valid sequences kept, the rest U+FFFD.
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const std::size_t n = body.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { out.push_back(static_cast<char>(c)); ++i; continue; }
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. Those and
    // stray continuation bytes keep `len` at 0 and count as invalid.
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    // A sequence cut off by the end of the body fails here, before its missing bytes would be
    // read.
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses code points written longer than needed, surrogates and values above 0x10FFFF: E0 80
    // 80 decodes to 0 and ED A0 80 to 0xD800, so neither is kept.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (ok) {
      out.append(body.substr(i, len));
      i += len;
    } else {
      // Moves on by one byte, so a valid character right after a bad byte is kept. A body ending
      // in E2 82 therefore gets two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace zelv_service_client
