#pragma once
// What a handler or middleware sees of one HTTP request: the parsed request,
// the answer being built, route parameters, a per-request key-value store and
// the rest of the chain. Kept free of Beast so every handler file stays cheap
// to compile.
#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quillmesh::http {

struct Header {
  std::string name;
  std::string value;
};

// One header field of a request, viewing the request's own storage: valid
// while the request lives and its header list is not changed.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// The header fields of a request, in order, packed into one text: each field
// is stored as its name length, name, value length and value, the lengths in
// 7-bit groups. A head of a million bytes costs about a million bytes however
// it is cut into fields; a pair of strings per field would cost 64 bytes for
// every four-byte "a:" line. Lookups walk the list, as they would a vector.
class HeaderList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = HeaderField;
    using difference_type = std::ptrdiff_t;
    using pointer = const HeaderField*;
    using reference = const HeaderField&;

    const_iterator() = default;
    reference operator*() const { return field_; }
    pointer operator->() const { return &field_; }
    const_iterator& operator++() {
      load(next_);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }

   private:
    friend class HeaderList;
    const_iterator(std::string_view packed, std::size_t at) : packed_(packed) { load(at); }
    void load(std::size_t at);

    std::string_view packed_;
    std::size_t at_ = 0;
    std::size_t next_ = 0;
    HeaderField field_;
  };
  using iterator = const_iterator;

  HeaderList() = default;
  HeaderList(std::initializer_list<HeaderField> fields);
  HeaderList(const std::vector<Header>& fields);  // implicit, so a vector of fields can be assigned

  void push_back(HeaderField field);
  void clear() {
    packed_.clear();
    count_ = 0;
  }
  // Gives back the spare capacity that growth left in a large list; a small
  // one is left alone, as the copy would cost more than it saves.
  void shrinkToFit() {
    if (packed_.capacity() - packed_.size() > 16 * 1024) packed_.shrink_to_fit();
  }

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // Bytes held, for measurements.
  std::size_t capacity() const { return packed_.capacity(); }
  const_iterator begin() const { return const_iterator(packed_, 0); }
  const_iterator end() const { return const_iterator(packed_, packed_.size()); }

 private:
  std::string packed_;
  std::size_t count_ = 0;
};

struct Request {
  std::string method;           // "GET", "POST", ...
  std::string target;           // request-target as received
  std::string path;             // percent-decoded path, used for matching
  std::string rawQuery;         // text after the first "?", still encoded
  unsigned version = 11;        // 10 or 11
  HeaderList headers;           // as received, in order
  std::string body;
  std::string peerIP;  // IP text of the peer; empty when it is not an IP endpoint
  // When the head had been read in full; unset for a request that did not
  // come from a connection. Latencies count from here, so that the wait for
  // a slow body is part of them.
  std::chrono::steady_clock::time_point headComplete{};

  // First header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
  // First value of a query parameter, percent-decoded ("+" is a blank).
  std::optional<std::string> query(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  bool written = false;  // an answer has been produced (status is then fixed)
};

// Work that belongs to the end of a request whose connection outlives its
// handler (a WebSocket session): it runs when the last holder lets go, that
// is when the session that took the connection over ends.
class Finisher {
 public:
  Finisher() = default;
  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;
  ~Finisher();
  void add(std::function<void()> job) { jobs_.push_back(std::move(job)); }

 private:
  std::vector<std::function<void()>> jobs_;
};

class Context;
using Handler = std::function<boost::asio::awaitable<void>(Context&)>;

// The raw connection handed over by hijack(); defined in http/hijack.hpp so
// that only code which takes over connections pulls in the socket types.
struct Hijacked;

// Implemented by the server for each connection: what a handler may ask of
// the transport.
class Transport {
 public:
  virtual ~Transport() = default;
  // Takes the connection away from the HTTP server: deadlines are cleared and
  // the server neither answers nor reads from it again. Null when the client
  // already sent bytes after the request (the connection is then closed) or
  // the connection cannot be taken.
  virtual std::unique_ptr<Hijacked> hijack() = 0;
  // True once the client has closed its side of the connection or reset it;
  // nothing it sent is consumed. Any thread may ask while the handler runs,
  // so that work queued for a request can be skipped when nobody waits for
  // its answer any more.
  virtual bool clientGone() { return false; }
};

class Context {
 public:
  Context(Request& req, Transport* transport) : req_(req), transport_(transport) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Request& request() { return req_; }
  const Request& request() const { return req_; }
  Response& response() { return resp_; }
  const Response& response() const { return resp_; }

  // Route parameters (percent-decoded segment text).
  std::string_view param(std::string_view name) const;
  void setParams(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }

  // The matched route's position in Engine::routes(); none for a request
  // that matched no route (a 404 or a redirect).
  void setRoute(std::size_t index) { route_ = index; }
  std::optional<std::size_t> route() const { return route_; }

  // Chain: runs the next handler; handlers after an abort() do not run.
  void setChain(const std::vector<Handler>* chain) { chain_ = chain; index_ = 0; }
  boost::asio::awaitable<void> next();
  void abort() { aborted_ = true; }
  bool aborted() const { return aborted_; }

  // Per-request values (user_id and friends).
  void set(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }
  const std::any* get(std::string_view key) const;
  // The value as text; empty when missing or not text.
  std::string getString(std::string_view key) const;

  // The answer. write() stores one complete answer; the server sends it when
  // the chain returns.
  void setStatus(int status);
  int status() const { return resp_.status; }
  void setHeader(std::string name, std::string value);
  const std::string* responseHeader(std::string_view name) const;
  void write(int status, std::string_view contentType, std::string body);
  void writeJSON(int status, std::string body) {
    write(status, "application/json; charset=utf-8", std::move(body));
  }
  bool written() const { return resp_.written; }

  // Errors recorded against the request; shown in its access-log line.
  void recordError(std::string message) { errors_.push_back(std::move(message)); }
  const std::vector<std::string>& errors() const { return errors_; }

  // See Transport::clientGone; false once the connection was taken over.
  bool clientGone() { return transport_ != nullptr && !hijacked_ && transport_->clientGone(); }

  // Takes over the connection (WebSocket upgrade); see Transport::hijack.
  std::unique_ptr<Hijacked> hijack();
  bool hijacked() const { return hijacked_; }

  // A handler that serves a taken-over connection after returning calls this
  // and keeps the result until the connection ends; middleware that has
  // work for the end of the request (the access log) adds it there instead
  // of doing it when the chain returns.
  std::shared_ptr<Finisher> deferFinish() {
    if (!finisher_) finisher_ = std::make_shared<Finisher>();
    return finisher_;
  }
  const std::shared_ptr<Finisher>& deferredFinish() const { return finisher_; }

  // Called by the engine when it warns about a late status change.
  std::function<void(int, int)> onLateStatus;

 private:
  Request& req_;
  Response resp_;
  Transport* transport_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::optional<std::size_t> route_;
  const std::vector<Handler>* chain_ = nullptr;
  std::size_t index_ = 0;
  bool aborted_ = false;
  bool hijacked_ = false;
  std::map<std::string, std::any, std::less<>> values_;
  std::vector<std::string> errors_;
  std::shared_ptr<Finisher> finisher_;
};

}  // namespace quillmesh::http
