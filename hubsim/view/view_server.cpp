#include "view_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "address.h"
#include "status.h"
#include "hubcodec/percent.h"
#include "view_assets.h"

namespace hubsim::view {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// After an answer that closes the connection while the client may still be sending (a line, head or
// body refused), what it sends is read and dropped for this long, in a small buffer, so that the
// kernel does not reset the connection before the client has read the answer.
constexpr std::chrono::seconds linger_time{2};

// What a request asks, as the routes read it.
struct Request {
  std::string method, path;
  std::multimap<std::string, std::string> query;  // decoded
  std::optional<std::string> header_token;
  bool keep_alive = false;
};

// A query's part as a form sends it: '+' for a blank, %XX escapes; a malformed escape stays as
// it is.
std::string decoded(std::string text) {
  std::replace(text.begin(), text.end(), '+', ' ');
  const std::optional<std::string> plain = hubcodec::percent_decode(text);
  return plain ? *plain : text;
}

void read_target(std::string_view target, Request& request) {
  const std::size_t mark = target.find('?');
  const std::optional<std::string> path = hubcodec::percent_decode(target.substr(0, mark));
  request.path = path ? *path : std::string(target.substr(0, mark));
  if (mark == std::string_view::npos) return;
  std::string_view rest = target.substr(mark + 1);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('&'), rest.size());
    const std::string_view part = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (part.empty()) continue;
    const std::size_t equals = part.find('=');
    request.query.emplace(decoded(std::string(part.substr(0, equals))),
                          equals == std::string_view::npos ? "" : decoded(std::string(part.substr(equals + 1))));
  }
}

// The first value of a name in the query.
const std::string* query_value(const Request& request, const char* name) {
  const auto found = request.query.lower_bound(name);
  return found != request.query.end() && found->first == name ? &found->second : nullptr;
}

struct Answer {
  int status = 200;
  std::string type;    // none for an answer without a body
  std::string body;
  bool close = false;  // the connection closes after it
};

std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Answer json_answer(int status, std::string body) { return {status, "application/json", std::move(body), false}; }

// The class table as class-status.sh --csv writes it, made by the same code from the same status
// entries (the view's own fields beside them are not among its columns), so that the file from
// the page and the one from the script never differ in their columns.
Answer class_csv(const std::string& snapshot) {
  const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(snapshot, nullptr, false);
  const nlohmann::ordered_json devices =
      parsed.is_object() && parsed.contains("devices") ? parsed["devices"] : nlohmann::ordered_json::array();
  return {200, "text/csv; charset=utf-8", hubsim::status_csv(devices), false};
}

Answer error_answer(int status, const std::string& message) {
  return json_answer(status, dumped({{"status", status}, {"message", message}}));
}

Answer refusal(int status) { return {status, "", "", true}; }

// A refused token, in words for whoever opened an old address (the view was restarted, or its token
// replaced): where the current one is. Nothing of the hub or of the state folder's place.
Answer unauthorised() {
  return {401, "text/plain; charset=utf-8",
          "This address's token is not the view's token now: the view has been restarted, or its token "
          "replaced. Open the address that view.sh printed; STATE_DIR/view.url (in the hub's state folder) "
          "holds the current one.\n",
          true};
}

Answer reply_answer(const Reply& reply) { return json_answer(http_status(reply.status), dumped(reply.body)); }

using HeadParser = http::request_parser<http::empty_body>;

void set_head_limits(HeadParser& parser, const ServerLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.head_bytes));
  // The body's length is looked at once the token has been (see the session's on_head). (Boost
  // 1.74's parser takes boost::none for "no limit" as a limit below every length.)
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

// The status a head is refused with once the parser has stopped (`error`) or read it whole
// (`head_size` bytes, its blank line included); 0 for a head within its bounds. `ended` says
// whether the error is the connection's end rather than the client's bytes.
int head_refusal(beast::error_code error, const HeadParser& parser, std::size_t head_size, const ServerLimits& limits) {
  if (error == http::error::header_limit || error == http::error::buffer_overflow)
    // The parser keeps the request line once it has read it whole: without it, the line is what
    // was too long.
    return parser.get().target().empty() ? 414 : 431;
  if (error) return 400;
  if (parser.get().target().size() > limits.line_bytes) return 414;
  // The parser stops reading a little past the bound (it counts a little less); the bound is kept
  // here to the byte.
  if (head_size > limits.head_bytes) return 431;
  return 0;
}

// What a request gets: an answer now, an answer from a worker (it waits for the hub), or a stream of
// events.
enum class Kind { now, worker, events };
struct Routed {
  Kind kind = Kind::now;
  Answer answer;
  std::function<Answer()> job;
};

Routed now(Answer answer) { return {Kind::now, std::move(answer), {}}; }

// The connections held, by address beyond the loopback and in all on each side.
class Places {
 public:
  explicit Places(const ServerLimits& limits) : limits_(limits) {}
  bool take(const std::string& address, bool loopback) {
    std::lock_guard lock(mutex_);
    if (loopback) {
      if (loopback_ >= limits_.loopback_connections) return false;
      ++loopback_;
      return true;
    }
    std::size_t& held = per_address_[address];
    if (held >= limits_.per_address || room_ >= limits_.room_connections) {
      if (held == 0) per_address_.erase(address);
      return false;
    }
    ++held;
    ++room_;
    return true;
  }
  void give_back(const std::string& address, bool loopback) {
    std::lock_guard lock(mutex_);
    if (loopback) {
      --loopback_;
      return;
    }
    --room_;
    const auto found = per_address_.find(address);
    if (found != per_address_.end() && --found->second == 0) per_address_.erase(found);
  }

 private:
  const ServerLimits& limits_;
  std::mutex mutex_;
  std::map<std::string, std::size_t> per_address_;
  std::size_t room_ = 0, loopback_ = 0;
};

// A connection's place, given back when the connection ends.
struct Place {
  Place(Places& places, std::string address, bool loopback)
      : places(places), address(std::move(address)), loopback(loopback) {}
  ~Place() { places.give_back(address, loopback); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  Places& places;
  std::string address;
  bool loopback;
};

// Threads for the answers that wait for the hub, with a bounded queue.
class Workers {
 public:
  Workers(std::size_t threads, std::size_t waiting) : waiting_(waiting), threads_(threads) {}
  void start() {
    for (std::size_t i = 0; i < threads_; ++i) running_.emplace_back([this] { work(); });
  }
  bool post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || jobs_.size() >= waiting_) return false;
      jobs_.push_back(std::move(job));
    }
    changed_.notify_one();
    return true;
  }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : running_) thread.join();
    running_.clear();
    std::lock_guard lock(mutex_);
    jobs_.clear();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopped_ || !jobs_.empty(); });
      if (stopped_) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }
  std::size_t waiting_, threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> running_;
  bool stopped_ = false;
};

}  // namespace

struct Server::Impl {
  Impl(const Token& token, ViewBackend& backend, ServerLimits limits)
      : token(token), backend(backend), limits(limits), places(this->limits),
        room_workers(this->limits.workers, this->limits.waiting_jobs),
        loopback_workers(this->limits.workers, this->limits.waiting_jobs) {}

  bool let_in(const Request& request) const {
    const std::string* header = request.header_token ? &*request.header_token : nullptr;
    const std::string* query = query_value(request, "token");
    return allowed(request.method, header, query, token.value()) ||
           public_asset(request.method, request.path, header, query);
  }

  Routed route(const Request& request, const std::string& body) {
    const bool reads = request.method == "GET" || request.method == "HEAD";
    if (reads) {
      if (request.path == "/") return now({200, "text/html; charset=utf-8", std::string(assets::index_html), false});
      if (request.path == "/view.js")
        return now({200, "text/javascript; charset=utf-8", std::string(assets::view_js), false});
      if (request.path == "/view.css") return now({200, "text/css; charset=utf-8", std::string(assets::view_css), false});
      if (request.path == "/events") return {Kind::events, {}, {}};
      if (request.path == "/api/class") return now(json_answer(200, backend.class_json().first));
      if (request.path == "/api/class.csv") return now(class_csv(backend.class_json().first));
      if (request.path == "/api/connect") return now(json_answer(200, backend.connect_json()));
      if (request.path == "/api/device") {
        const std::string* id = query_value(request, "id");
        if (id == nullptr) return now(error_answer(400, "no id given"));
        const std::optional<std::string> recent = backend.recent_json(*id);
        if (!recent) return now(error_answer(404, "device '" + *id + "' is not in the view's class"));
        return now(json_answer(200, *recent));
      }
      if (request.path == "/api/twin") {
        const std::string* id = query_value(request, "id");
        if (id == nullptr) return now(error_answer(400, "no id given"));
        ServiceRequest twin = twin_request(*id);
        if (!twin.error.empty()) return now(error_answer(400, twin.error));
        return {Kind::worker, {}, [this, twin] { return reply_answer(backend.request(twin)); }};
      }
    } else if (request.method == "POST" && request.path.starts_with("/api/")) {
      const std::string form = request.path.substr(5);
      if (form == "desired" || form == "method" || form == "c2d" || form == "enabled") {
        ServiceRequest hub_request = form_request(form, body);
        if (!hub_request.error.empty()) return now(error_answer(400, hub_request.error));
        return {Kind::worker, {}, [this, hub_request] { return reply_answer(backend.request(hub_request)); }};
      }
    }
    return now({404, "", "", false});
  }

  void accept(tcp::acceptor& acceptor);
  void admit(tcp::socket socket);

  const Token& token;
  ViewBackend& backend;
  ServerLimits limits;
  Places places;
  std::optional<ssl::context> tls;
  bool tls_valid = true;
  net::io_context io{2};
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  Workers room_workers, loopback_workers;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};
};

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Server::Impl& server, Stream stream, std::unique_ptr<Place> place)
      : server_(server),
        stream_(std::move(stream)),
        place_(std::move(place)),
        buffer_(server.limits.head_bytes + 1024),
        timer_(stream_.get_executor()) {}

  ~Session() {
    if (events_) server_.backend.feed().close(events_);
  }

  // The deadline runs from here to the whole head of the first request, TLS handshake included.
  void start() {
    lowest().expires_after(server_.limits.head_time);
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->close_now();
        self->read_head();
      });
    } else {
      read_head();
    }
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void read_head() {
    request_ = Request{};
    head_.emplace();
    set_head_limits(*head_, server_.limits);
    http::async_read_header(stream_, buffer_, *head_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t head_size) {
                              self->on_head(ec, head_size);
                            });
  }

  // `head_size`: the bytes of the request line and headers, their blank line included.
  void on_head(beast::error_code ec, std::size_t head_size) {
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted)
      return close_now();
    if (const int refused = head_refusal(ec, *head_, head_size, server_.limits); refused != 0)
      return answer(refusal(refused));
    const auto& head = head_->get();
    request_.method = std::string(head.method_string());
    read_target(std::string_view(head.target().data(), head.target().size()), request_);
    const auto token = head.find("X-Hubsim-Token");
    if (token != head.end()) request_.header_token = std::string(token->value());
    request_.keep_alive = head.keep_alive();
    // Refused for its token before its body is read; the connection closes, so the body is never
    // read as a request.
    if (!server_.let_in(request_)) return answer(unauthorised());
    if (head_->content_length() && *head_->content_length() > server_.limits.body_bytes) return answer(refusal(413));
    if (head_->is_done()) return dispatch("");
    whole_.emplace(std::move(*head_));
    whole_->body_limit(server_.limits.body_bytes);
    lowest().expires_after(server_.limits.body_time);
    http::async_read(stream_, buffer_, *whole_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::body_limit) return answer(refusal(413));
    if (ec) return close_now();
    std::string body = std::move(whole_->get().body());
    whole_.reset();
    dispatch(body);
  }

  void dispatch(const std::string& body) {
    lowest().expires_never();
    Routed routed = server_.route(request_, body);
    if (routed.kind == Kind::now) return answer(std::move(routed.answer));
    if (routed.kind == Kind::events) return open_events();
    Workers& workers = place_->loopback ? server_.loopback_workers : server_.room_workers;
    const bool queued = workers.post([self = this->shared_from_this(), job = std::move(routed.job)] {
      Answer answer = job();
      net::post(self->stream_.get_executor(),
                [self, answer = std::move(answer)]() mutable { self->answer(std::move(answer)); });
    });
    if (!queued) answer(error_answer(503, "the view is busy: try again"));
  }

  void answer(Answer answer) {
    const bool close = answer.close || !request_.keep_alive;
    auto response = std::make_shared<http::response<http::string_body>>(http::int_to_status(answer.status), 11);
    response->result(static_cast<unsigned>(answer.status));
    for (const auto& [name, value] : answer_headers()) response->set(name, value);
    if (!answer.type.empty()) response->set(http::field::content_type, answer.type);
    response->keep_alive(!close);
    if (request_.method == "HEAD") {
      response->content_length(answer.body.size());
    } else {
      response->body() = std::move(answer.body);
      response->prepare_payload();
    }
    lowest().expires_after(server_.limits.write_time);
    http::async_write(stream_, *response,
                      [self = this->shared_from_this(), response, close](beast::error_code ec, std::size_t) {
                        if (ec) return self->close_now();
                        if (close) return self->linger();
                        self->lowest().expires_after(self->server_.limits.head_time);
                        self->read_head();
                      });
  }

  // The answer is out: what the client still sends is read into a small buffer and dropped until
  // it stops or linger_time passes, then the connection closes.
  void linger() {
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    lowest().expires_after(linger_time);
    drain();
  }
  void drain() {
    lowest().async_read_some(net::buffer(scratch_), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close_now();
      self->drain();
    });
  }

  void close_now() {
    timer_.cancel();
    beast::error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }

  // ---- An event stream: chunks of frames, looked for every stream_step ----

  void open_events() {
    EventFeed& feed = server_.backend.feed();
    events_ = feed.open();
    if (!events_) return answer(error_answer(503, "too many pages are open on the view"));
    // A token replaced since the request was let in ends its streams: this one must not outlive it.
    if (!server_.let_in(request_)) {
      feed.close(events_);
      events_.reset();
      return answer(unauthorised());
    }
    events_response_ = std::make_shared<http::response<http::empty_body>>(http::status::ok, 11);
    for (const auto& [name, value] : answer_headers()) events_response_->set(name, value);
    events_response_->set(http::field::content_type, "text/event-stream");
    events_response_->chunked(true);
    events_serializer_ = std::make_shared<http::response_serializer<http::empty_body>>(*events_response_);
    lowest().expires_after(server_.limits.write_time);
    http::async_write_header(stream_, *events_serializer_,
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               if (ec) return self->close_now();
                               self->last_write_ = Clock::now();
                               self->next_events();
                             });
  }

  void next_events() {
    EventFeed& feed = server_.backend.feed();
    const EventFeed::Next next = feed.next(*events_, Clock::now());
    if (next.stopped || server_.stopping) return close_now();
    const auto now = Clock::now();
    out_.clear();
    if (next.send_class) {
      const auto [snapshot, version] = server_.backend.class_json();
      out_ += event_frame("class", snapshot);
      feed.sent_class(*events_, version, now);
    }
    for (const std::string& frame : next.frames) out_ += frame;
    // A comment, which the page ignores: a page that was closed shows as a failed write.
    if (out_.empty() && now - last_write_ >= std::chrono::seconds(5)) out_ = ": still here\n\n";
    if (out_.empty()) return wait_for_events();
    lowest().expires_after(server_.limits.write_time);
    net::async_write(stream_, http::make_chunk(net::buffer(out_)),
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close_now();
                       self->lowest().expires_never();
                       self->last_write_ = Clock::now();
                       self->wait_for_events();
                     });
  }

  void wait_for_events() {
    timer_.expires_after(server_.limits.stream_step);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->next_events();
    });
  }

  Server::Impl& server_;
  Stream stream_;
  std::unique_ptr<Place> place_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> whole_;
  Request request_;
  std::array<char, 4096> scratch_{};
  net::steady_timer timer_;
  std::shared_ptr<EventFeed::Stream> events_;
  std::shared_ptr<http::response<http::empty_body>> events_response_;
  std::shared_ptr<http::response_serializer<http::empty_body>> events_serializer_;
  std::string out_;
  Clock::time_point last_write_{};
};

}  // namespace

HeadReading read_head_bytes(std::string_view bytes, const ServerLimits& limits) {
  HeadReading reading;
  HeadParser parser;
  set_head_limits(parser, limits);
  beast::error_code ec;
  // As a connection's buffer holds it: what the parser has not taken yet, at most its bound and a
  // little more (see the session's buffer).
  const std::size_t buffer_bytes = limits.head_bytes + 1024;
  std::size_t used = 0;
  while (!parser.is_header_done()) {
    const std::string_view held = bytes.substr(used, buffer_bytes);
    const std::size_t n = parser.put(net::buffer(held.data(), held.size()), ec);
    used += n;
    if (ec != http::error::need_more) break;
    ec = {};
    if (n > 0) continue;
    if (held.size() < buffer_bytes) return reading;  // more bytes needed
    ec = http::error::buffer_overflow;
    break;
  }
  reading.complete = true;
  reading.status = head_refusal(ec, parser, used, limits);
  if (reading.status != 0) return reading;
  const auto& head = parser.get();
  Request request;
  request.method = std::string(head.method_string());
  read_target(std::string_view(head.target().data(), head.target().size()), request);
  reading.method = request.method;
  reading.path = request.path;
  reading.query.assign(request.query.begin(), request.query.end());
  reading.header_token = head.find("X-Hubsim-Token") != head.end();
  if (const auto length = parser.content_length()) reading.content_length = *length;
  return reading;
}

void Server::Impl::accept(tcp::acceptor& acceptor) {
  acceptor.async_accept(net::make_strand(io), [this, &acceptor](beast::error_code ec, tcp::socket socket) {
    if (stopping || ec == net::error::operation_aborted) return;
    if (!ec) {
      admit(std::move(socket));
      return accept(acceptor);
    }
    // Out of files, say: try again in a moment rather than at once, again and again.
    auto pause = std::make_shared<net::steady_timer>(io, std::chrono::milliseconds(100));
    pause->async_wait([this, &acceptor, pause](beast::error_code) {
      if (!stopping) accept(acceptor);
    });
  });
}

void Server::Impl::admit(tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  const std::string address = peer.address().to_string();
  const bool loopback = is_loopback_address(address);
  // Over its side's bounds a connection is closed at once: it holds nothing of the view.
  if (!places.take(address, loopback)) {
    socket.close(ec);
    return;
  }
  auto place = std::make_unique<Place>(places, address, loopback);
  socket.set_option(tcp::no_delay(true), ec);
  // The teacher's own browser, on this machine, is served plain HTTP (the token still required), so
  // that it needs no CA imported; TLS is for the room's machines, whose traffic others may see.
  if (tls && !loopback) {
    std::make_shared<Session<TlsStream>>(*this, TlsStream(std::move(socket), *tls), std::move(place))->start();
  } else {
    std::make_shared<Session<PlainStream>>(*this, PlainStream(std::move(socket)), std::move(place))->start();
  }
}

Server::Server(const Token& token, ViewBackend& backend, ServerLimits limits, const std::string& cert,
               const std::string& key)
    : impl_(std::make_unique<Impl>(token, backend, limits)) {
  if (cert.empty()) return;
  impl_->tls.emplace(ssl::context::tls_server);
  boost::system::error_code ec;
  impl_->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                              ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                          ec);
  impl_->tls->use_certificate_chain_file(cert, ec);
  if (!ec) impl_->tls->use_private_key_file(key, ssl::context::pem, ec);
  impl_->tls_valid = !ec;
}

Server::~Server() { stop(); }

bool Server::valid() const { return impl_->tls_valid; }

int Server::listen(const std::string& address, int port, std::string& error) {
  boost::system::error_code ec;
  const net::ip::address ip = net::ip::make_address(address, ec);
  if (ec) {
    error = "'" + address + "' is not an address";
    return 0;
  }
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  // An IPv6 listener is IPv6 only, so that :: and 0.0.0.0 can both be listened on.
  if (!ec && ip.is_v6()) acceptor->set_option(net::ip::v6_only(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = ec.message();
    return 0;
  }
  const int bound = acceptor->local_endpoint().port();
  impl_->acceptors.push_back(std::move(acceptor));
  return bound;
}

void Server::start() {
  impl_->room_workers.start();
  impl_->loopback_workers.start();
  for (const auto& acceptor : impl_->acceptors) impl_->accept(*acceptor);
  for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

void Server::stop() {
  if (impl_->stopping.exchange(true)) return;
  net::post(impl_->io, [this] {
    boost::system::error_code ec;
    for (const auto& acceptor : impl_->acceptors) acceptor->close(ec);
  });
  // The workers' waits end with the view's requests (the view stops first).
  impl_->room_workers.stop();
  impl_->loopback_workers.stop();
  impl_->io.stop();
  for (std::thread& thread : impl_->threads) thread.join();
  impl_->threads.clear();
}

}  // namespace hubsim::view
