// vktl serve: the reader for web pages. A WebSocket on a loopback port
// speaks a small JSON protocol (docs/bridge.md); pages from the origins the
// user allowed may use the reader, one page at a time, and only the origins
// allowed to write may change a card. Boost.Beast carries HTTP and
// WebSocket; the reader itself is driven by serve_reader.cpp's thread.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <iostream>
#include <memory>

#include "tools/vktl/serve_policy.h"
#include "tools/vktl/serve_reader.h"
#include "tools/vktl/web_assets.h"

namespace vktl::cli {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using serve::Policy;
using serve::ReaderWorker;

constexpr size_t kMaxMessage = 16 * 1024;  // the largest request is a list of APDUs
constexpr size_t kMaxPending = 16;         // a page's requests not yet answered
// listen_loop compares this with the number of live Page objects, so plain HTTP requests count
// towards it as well as WebSockets.
constexpr size_t kMaxPages = 32;           // connections at once

// The numbers stay text until run parses them, so the defaults pass through the same range checks
// as what the user types.
struct Args {
  std::string listen = "127.0.0.1:47811";
  std::vector<std::string> origins, writers;
  std::string interval = "250", idle = "60";
  bool demo = false, check = false;
};

class Page;

// State shared by all connections, used from handlers on the io context. run fills it as an
// aggregate in member order, so a field added or moved here must be added or moved there too.
struct Bridge {
  net::io_context io;
  Policy policy;
  ReaderWorker& reader;
  std::chrono::seconds idle;
  bool demo;
  // Weak, so holding the reader does not keep a page alive, and the reader counts as free once
  // that page is destroyed.
  std::weak_ptr<Page> holder;  // the page that holds the reader
  // pages rises and falls with the Page objects; served only grows, by one for each completed
  // WebSocket handshake.
  size_t pages = 0, served = 0;
  std::string device;
};

// One connection: first an HTTP request (the demo page, the client module,
// or the WebSocket upgrade), then the page's messages.
class Page : public std::enable_shared_from_this<Page> {
 public:
  Page(tcp::socket socket, Bridge& bridge) : stream_(std::move(socket)), bridge_(bridge), idle_(bridge.io) {
    ++bridge_.pages;
  }
  ~Page() { --bridge_.pages; }

  // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
  // the page. From here on the pending handlers own it: when a read fails and no handler is left,
  // the page is destroyed and its socket closes. The 10 seconds bound a client that connects and
  // sends nothing.
  void start() {
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(0);
    stream_.expires_after(std::chrono::seconds(10));
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) self->on_request();
    });
  }

  // Queues one message for the page (on the io thread).
  void send(json message) {
    // Messages for a page that has not upgraded yet or is already closing are dropped without an
    // error.
    if (!ws_ || closed_) return;
    outbox_.push_back(message.dump());
    // Beast allows one write at a time on a stream. Size 1 means nothing was being written, so
    // this call starts the chain; at size 2 or more, flush's own handler will reach the new
    // message.
    if (outbox_.size() == 1) flush();
  }

 private:
  // The Host check comes first, so it covers the upgrade and the assets alike. After it the
  // request goes one of three ways: accept for a WebSocket, an asset for GET, or refuse.
  void on_request() {
    const auto& req = parser_->get();
    if (!bridge_.policy.host_ok(std::string(req[http::field::host]))) {
      return refuse(http::status::forbidden, "the Host header must name this bridge on the loopback");
    }
    // A request without an Origin header gives an empty string here, which origin_ok then has to
    // judge.
    const std::string origin(req[http::field::origin]);
    if (websocket::is_upgrade(req)) {
      if (!bridge_.policy.origin_ok(origin))
        return refuse(http::status::forbidden, "pages from this origin may not use the reader (see vktl serve --allow-origin)");
      // The dereference relies on origin_ok accepting only text that normal_origin can parse. The
      // normalised form is kept because the later may_write checks compare against it.
      origin_ = *serve::normal_origin(origin);
      return accept();
    }
    if (req.method() != http::verb::get) return refuse(http::status::method_not_allowed, "only GET");
    const std::string target(req.target());
    const serve::Asset* asset = serve::find_asset(target);
    // Without --demo the demo files get the same 404 as an unknown path.
    if (asset && asset->demo && !bridge_.demo) asset = nullptr;
    if (!asset) return refuse(http::status::not_found, "this is the vktl bridge: connect a WebSocket to /");
    // async_write keeps a reference to the response, so the handler captures the shared_ptr to
    // hold it until the write has ended.
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, req.version());
    res->set(http::field::content_type, asset->type);
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->set("X-Frame-Options", "DENY");
    // The policy's port is the one really bound, set by run after bind, so the addresses are right
    // even when --listen asked for port 0.
    res->set("Content-Security-Policy", "default-src 'self'; connect-src 'self' ws://127.0.0.1:" +
                                            std::to_string(bridge_.policy.port()) + " ws://localhost:" +
                                            std::to_string(bridge_.policy.port()) + "; frame-ancestors 'none'");
    // The module may be imported by the allowed pages themselves.
    if (!asset->demo && bridge_.policy.origin_ok(origin))
      res->set(http::field::access_control_allow_origin, *serve::normal_origin(origin));
    res->body() = asset->text;
    res->keep_alive(false);
    res->prepare_payload();
    // Shutting down the sending side tells the client that the response is complete; the socket
    // itself closes when the handler drops the last reference to the page.
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  // Answers in plain text and ends the connection. It reads the request's version from parser_, so
  // it must be called before accept releases the parser.
  void refuse(http::status status, const std::string& why) {
    auto res = std::make_shared<http::response<http::string_body>>(status, parser_->get().version());
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = why + "\n";
    res->keep_alive(false);
    res->prepare_payload();
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  // The order matters: the 10-second deadline from start is switched off before the stream moves
  // into ws_, which has its own timeouts. After the move stream_ must not be used again.
  void accept() {
    stream_.expires_never();
    ws_.emplace(std::move(stream_));
    // Pings find pages that went away; an answered ping is not activity.
    ws_->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A longer message fails the read with message_too_big, which read passes on to gone.
    ws_->read_message_max(kMaxMessage);
    ws_->text(true);
    ws_->async_accept(parser_->release(), [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      ++self->bridge_.served;
      self->arm_idle();
      self->read();
    });
  }

  // Setting a new expiry cancels the wait already pending; its handler then runs with an error and
  // returns, so one countdown is live at a time. The weak pointer keeps the timer from prolonging
  // the page's life.
  void arm_idle() {
    idle_.expires_after(bridge_.idle);
    idle_.async_wait([w = weak_from_this()](beast::error_code ec) {
      auto self = w.lock();
      if (ec || !self) return;
      if (self->holds()) return self->arm_idle();  // a page waiting for cards is not idle
      self->close(websocket::close_code::policy_error, "idle");
    });
  }

  // Handles one message at a time: the text is copied out and the buffer emptied before handle
  // runs, and the next read starts after it returns. Reader operations are only queued by handle,
  // so a page may have several under way and matches answers by id.
  void read() {
    ws_->async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->gone(ec == websocket::error::message_too_big);
      std::string text = beast::buffers_to_string(self->in_.data());
      self->in_.consume(self->in_.size());
      self->arm_idle();
      self->handle(text);
      if (!self->closed_) self->read();
    });
  }

  // The buffer points into the front string, which must stay in place until the handler runs.
  // Appending to a deque does not move its elements, so send may queue more meanwhile.
  void flush() {
    ws_->async_write(net::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->gone(false);
      self->outbox_.pop_front();
      if (!self->outbox_.empty()) self->flush();
    });
  }

  // closed_ is set first, so a second call does nothing and send stops queueing. The reader is
  // released before the closing handshake, so another page need not wait for a peer that is slow
  // to answer.
  void close(websocket::close_code code, const char* why) {
    if (closed_) return;
    closed_ = true;
    release();
    idle_.cancel();
    ws_->async_close(websocket::close_reason(code, why), [self = shared_from_this()](beast::error_code) {});
  }

  // The end of a page whose read or write failed. Both can fail on one connection, so the steps
  // here must bear running twice: release does nothing the second time.
  void gone(bool too_big) {
    if (too_big && !closed_) return close(websocket::close_code::too_big, "message too big");
    closed_ = true;
    idle_.cancel();
    release();
  }

  // An expired holder locks to null, which never equals this. In the destructor the weak pointer
  // has already expired, so release has to run before the last reference goes.
  bool holds() const { return bridge_.holder.lock().get() == this; }

  // Does nothing for a page that is not the holder, so one page's close cannot take the reader
  // from another.
  void release() {
    if (!holds()) return;
    bridge_.holder.reset();
    bridge_.reader.listen(nullptr);
  }

  // Adds the request's id to the body, which must be a JSON object or null for the assignment to
  // work.
  void answer(const json& id, json body) {
    body["id"] = id;
    send(std::move(body));
  }
  // code is null because these errors are found before any reader operation is queued.
  void error(const json& id, const std::string& kind, const std::string& message) {
    answer(id, {{"error", {{"kind", kind}, {"message", message}, {"code", nullptr}}}});
  }

  // Runs an operation on the reader's thread; its answer comes back here.
  void on_reader(const json& id, ReaderWorker::Job job) {
    // With 16 requests unanswered the 17th is refused at once. Only work handed to the reader's
    // thread counts; hello, list and close are answered directly.
    if (pending_ >= kMaxPending) return error(id, "busy", "too many requests waiting; wait for their answers");
    ++pending_;
    bridge_.reader.submit(std::move(job), done_for(id));
  }
  // Posts the answer to the io context, so pending_ and outbox_ are changed there and need no
  // lock. Each increment of pending_ is paired with one run of this callback; if the page has gone
  // by then, the answer is dropped.
  ReaderWorker::Done done_for(const json& id) {
    return [w = weak_from_this(), &io = bridge_.io, id](json body) {
      net::post(io, [w, id, body = std::move(body)]() mutable {
        if (auto self = w.lock()) {
          --self->pending_;
          self->answer(id, std::move(body));
        }
      });
    };
  }

  void handle(const std::string& text) {
    // The false argument turns exceptions off: malformed text yields a discarded value instead of
    // a throw.
    json m = json::parse(text, nullptr, false);
    if (m.is_discarded() || !m.is_object()) return error(nullptr, "bad_request", "a message is one JSON object");
    const json id = m.contains("id") ? m["id"] : json(nullptr);
    if (!(id.is_number_integer() || id.is_string()))
      return error(nullptr, "bad_request", "every request carries an \"id\" (a number or a string)");
    if (!m.contains("method") || !m["method"].is_string())
      return error(id, "bad_request", "every request names its \"method\"");
    const std::string method = m["method"];
    // Missing params become an empty object, but an explicit null is refused by the next check.
    const json params = m.contains("params") ? m["params"] : json::object();
    if (!params.is_object()) return error(id, "bad_request", "\"params\" is an object");

    if (method == "hello")
      return answer(id, {{"result", {{"version", VKTL_VERSION}, {"origin", origin_},
                                     {"may_write", bridge_.policy.may_write(origin_)}}}});
    // held is true when any page has the reader, the asking page included.
    if (method == "list")
      return answer(id, {{"result", {{"readers", json::array({{{"name", "reader"}, {"device", bridge_.device},
                                                               {"held", !bridge_.holder.expired()}}})}}}});
    if (method == "open") return open(id);
    if (method == "close") {
      release();
      return answer(id, {{"result", {{"closed", true}}}});
    }

    using Op = json (*)(Context&, const json&);
    static const std::pair<const char*, Op> kOps[] = {
        {"mifare.read", serve::mifare_read},           {"mifare.write", serve::mifare_write},
        {"mifare.sectors", serve::mifare_sectors},     {"apdu", serve::send_apdus},
        {"iso15693.inventory", serve::vicinity_inventory}, {"iso15693.read", serve::vicinity_read},
    };
    // Unknown names are sorted out before the checks on rights and holding, so a misspelt method
    // is reported as such even when the reader is not open.
    const bool known = method == "card" || method == "wait_card" ||
                       std::any_of(std::begin(kOps), std::end(kOps), [&](auto& o) { return method == o.first; });
    if (!known) return error(id, "unknown_method", "no method \"" + method.substr(0, 40) + "\"; see vktl(1), serve");
    if (method == "mifare.write" && !bridge_.policy.may_write(origin_))
      return error(id, "forbidden", "pages from " + origin_ + " may read but not write (see vktl serve --allow-write)");
    if (!holds()) return error(id, "not_open", "open the reader first (method \"open\")");
    if (method == "card") return on_reader(id, [](Context& c) { return json{{"cards", serve::field_cards(c)}}; });
    if (method == "wait_card") {
      const auto t = params.find("timeout_ms");
      // Without timeout_ms the wait is 30 seconds; the upper limit is 10 minutes. 0 is accepted,
      // while 1.5 or the string "500" is refused.
      long ms = 30000;
      if (t != params.end()) {
        if (!t->is_number_integer() || t->get<long>() < 0 || t->get<long>() > 600000)
          return error(id, "argument", "timeout_ms must be 0 to 600000");
        ms = t->get<long>();
      }
      // wait_card has its own entry into the worker and does not pass through on_reader, so the
      // limit and the count are repeated here; done_for takes the count back.
      if (pending_ >= kMaxPending) return error(id, "busy", "too many requests waiting; wait for their answers");
      ++pending_;
      return bridge_.reader.wait_card(std::chrono::milliseconds(ms), done_for(id));
    }
    // Only names from kOps get this far, so one entry matches. The job holds a copy of params
    // because it runs after handle has returned.
    for (const auto& [name, op] : kOps)
      if (method == name) return on_reader(id, [op, params](Context& c) { return op(c, params); });
  }

  // Opening twice is harmless for the holder, who gets a plain success. Otherwise the page takes
  // the holder's place here, before the job is queued, so a second page's open already finds the
  // reader taken.
  void open(const json& id) {
    if (holds()) return answer(id, {{"result", {{"opened", true}}}});
    if (!bridge_.holder.expired())
      return error(id, "busy", "another page holds the reader; it is free once that page closes it or goes away");
    bridge_.holder = weak_from_this();
    auto& io = bridge_.io;
    // An event may still be queued when the page releases the reader, so holds is asked again at
    // delivery and a late event is dropped.
    bridge_.reader.listen([w = weak_from_this(), &io](json event) {
      net::post(io, [w, event = std::move(event)]() mutable {
        if (auto self = w.lock(); self && self->holds()) self->send(std::move(event));
      });
    });
    on_reader(id, [](Context& c) {
      c.reader();
      return json{{"opened", true}};
    });
  }

  beast::tcp_stream stream_;
  Bridge& bridge_;
  // buffer_ serves the HTTP request, in_ the WebSocket messages.
  beast::flat_buffer buffer_, in_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<websocket::stream<beast::tcp_stream>> ws_;
  std::string origin_;
  std::deque<std::string> outbox_;
  net::steady_timer idle_;
  size_t pending_ = 0;
  // Never goes back to false.
  bool closed_ = false;
};

// Each completed accept starts the next one, from the handler and not by deepening the stack. With
// 32 pages alive, a new socket is destroyed unused, which closes it. Acceptor and bridge are held
// by reference and must outlive io.run.
void listen_loop(tcp::acceptor& acceptor, Bridge& bridge) {
  acceptor.async_accept([&acceptor, &bridge](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    if (bridge.pages < kMaxPages) std::make_shared<Page>(std::move(socket), bridge)->start();
    listen_loop(acceptor, bridge);
  });
}

void declare(CLI::App& c, Args& a) {
  text_arg(c, "--listen", a.listen, "Loopback address and port to listen on (default 127.0.0.1:47811; port 0 picks one)",
           "ADDRESS:PORT");
  // expected(1) gives each use of the option one value, and take_all gathers the repeats in the
  // vector.
  c.add_option("--allow-origin", a.origins,
               "Origin of pages that may use the reader, as the browser sends it (https://pos.example, "
               "http://localhost:3000); repeatable; none by default")
      ->type_name("ORIGIN")
      ->expected(1)
      ->take_all();
  c.add_option("--allow-write", a.writers, "Also let pages of this (allowed) origin write blocks; repeatable")
      ->type_name("ORIGIN")
      ->expected(1)
      ->take_all();
  c.add_flag("--demo", a.demo, "Serve the demo page at / (its own origin is allowed to read)");
  number_arg(c, "--interval", a.interval, "Milliseconds between looks at the field while a page holds the reader (default 250)");
  number_arg(c, "--idle", a.idle, "Seconds after which a page that holds no reader and sends nothing is let go (default 60)");
  c.add_flag("--check", a.check, "Check the options, print what would be served, and exit");
}

// Normalising both lists lets run compare writers with origins as plain strings. usage_error must
// not return, since the value is dereferenced right after the check.
std::vector<std::string> origins_of(const std::vector<std::string>& given, const char* option) {
  std::vector<std::string> out;
  for (const std::string& o : given) {
    const auto n = serve::normal_origin(o);
    if (!n)
      usage_error(std::string(option) + " " + o.substr(0, 80) +
                  ": give an origin as scheme://host[:port], such as https://pos.example (no wildcard, no path)");
    out.push_back(*n);
  }
  return out;
}

void run(Context& ctx, Args& a) {
  std::string why;
  const auto at = serve::parse_listen(a.listen, why);
  if (!at) usage_error("--listen " + a.listen.substr(0, 80) + ": " + why);
  const auto origins = origins_of(a.origins, "--allow-origin");
  const auto writers = origins_of(a.writers, "--allow-write");
  // With --demo a writer need not be listed, because the demo page's own origin is added only
  // after bind, when the port is known.
  for (const std::string& w : writers)
    if (std::find(origins.begin(), origins.end(), w) == origins.end() && !a.demo)
      usage_error("--allow-write " + w + ": give it with --allow-origin too");
  if (origins.empty() && !a.demo) usage_error("give at least one --allow-origin ORIGIN (or --demo): no page is allowed by default");
  const long interval = parse_number(a.interval, "--interval", 50, 60000);
  const long idle = parse_number(a.idle, "--idle", 1, 86400);
  const std::string device = ctx.use_sim ? "simulated" : ctx.device.empty() ? "usb" : ctx.device;

  net::io_context* io_ptr = nullptr;
  auto summary = [&](unsigned port) {
    json j = {{"listen", "ws://" + (at->address.find(':') != std::string::npos ? "[" + at->address + "]" : at->address) +
                             ":" + std::to_string(port) + "/"},
              {"allowed_origins", origins}, {"write_origins", writers}, {"demo", a.demo}, {"device", device}};
    return j;
  };
  if (a.check) {
    const json j = summary(at->port);
    return ctx.print(j, "would listen on " + j["listen"].get<std::string>() + " for " +
                            std::to_string(origins.size()) + " origin(s)" + (a.demo ? " and the demo page" : ""));
  }

  ReaderWorker reader(ctx, std::chrono::milliseconds(interval));
  Bridge bridge{{}, Policy(origins, writers, at->port), reader, std::chrono::seconds(idle), a.demo, {}, 0, 0, device};
  io_ptr = &bridge.io;
  tcp::acceptor acceptor(bridge.io);
  beast::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address(at->address), static_cast<unsigned short>(at->port));
  // Each step runs only if the one before succeeded, so ec still holds the first failure when it
  // is reported. reuse_address has to be set before bind to have an effect.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw Error(kExitRefused, "listening on " + a.listen + ": " + ec.message() + " (another program on that port? try --listen 127.0.0.1:0)", "listening");
  // Asked for port 0, the system picks one; the policy must learn the real number before the first
  // connection is handled.
  const unsigned port = acceptor.local_endpoint().port();
  bridge.policy.set_port(port);
  if (a.demo) {
    for (const char* host : {"http://127.0.0.1:", "http://localhost:"}) bridge.policy.allow(host + std::to_string(port));
  }
  json j = summary(port);
  if (!ctx.json_output) {
    std::cout << "listening on " << j["listen"].get<std::string>()
              << (a.demo ? " (demo page: http://127.0.0.1:" + std::to_string(port) + "/)" : "") << std::endl;
  }
  net::signal_set signals(bridge.io, SIGINT, SIGTERM);
  // stop makes run return without waiting for open connections, and the closing summary follows.
  signals.async_wait([&](beast::error_code, int) { bridge.io.stop(); });
  listen_loop(acceptor, bridge);
  bridge.io.run();
  (void)io_ptr;
  j["connections"] = bridge.served;
  ctx.print(j, "stopped after " + std::to_string(bridge.served) + " connection(s)");
}

const Command<Args> kCommands[] = {
    {"serve", "Serve the reader to web pages of the allowed origins over a local WebSocket", declare, run},
};

void add(CLI::App& app, Context& ctx) { add_commands(app, ctx, kCommands); }
CommandRegistrar reg(CommandFamily::serve, add);

}  // namespace
}  // namespace vktl::cli
