#include "infrastructure/bus/redis/resp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <charconv>

#include <hiredis/hiredis.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace quillmesh::infrastructure::bus::redis {

namespace asio = boost::asio;

namespace {

constexpr std::size_t readChunk = 64 * 1024;

Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.kind = Reply::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::Error;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Array;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
      break;
    default:
      out.kind = Reply::Nil;
  }
  return out;
}

// Arrays whose first element names a pub/sub event are pushes, not replies.
bool isPush(const Reply& r) {
  if (r.kind != Reply::Array || r.elements.empty() || r.elements[0].kind != Reply::String) return false;
  const std::string& k = r.elements[0].str;
  return k == "message" || k == "subscribe" || k == "unsubscribe" || k == "pong";
}

// "$<n>\r\n<n bytes>\r\n" at the start of in, taken off it; false when in
// does not start with a whole one.
bool takeBulk(std::string_view& in, std::string_view& out) {
  if (in.empty() || in[0] != '$') return false;
  std::size_t n = 0;
  const char* end = in.data() + in.size();
  const auto [p, ec] = std::from_chars(in.data() + 1, end, n);
  if (ec != std::errc() || p == in.data() + 1 || end - p < 2 || p[0] != '\r' || p[1] != '\n') return false;
  const std::string_view rest(p + 2, static_cast<std::size_t>(end - p - 2));
  if (rest.size() < 2 || rest.size() - 2 < n || rest[n] != '\r' || rest[n + 1] != '\n') return false;
  out = rest.substr(0, n);
  in = rest.substr(n + 2);
  return true;
}

// A whole "message" push at the start of in, taken off it. Relays come by
// the thousand a second, and most reads bring only whole ones: these skip
// building a reply tree and copying every payload into it.
bool takeMessage(std::string_view& in, std::string_view& channel, std::string_view& payload) {
  static constexpr std::string_view head = "*3\r\n$7\r\nmessage\r\n";
  if (!in.starts_with(head)) return false;
  std::string_view rest = in.substr(head.size());
  if (!takeBulk(rest, channel) || !takeBulk(rest, payload)) return false;
  in = rest;
  return true;
}

}  // namespace

RespConnection::RespConnection(asio::io_context& io)
    : socket_(io), resolver_(io), reader_(redisReaderCreate()), in_(readChunk) {}

RespConnection::~RespConnection() {
  boost::system::error_code ec;
  socket_.close(ec);
  redisReaderFree(reader_);
}

void RespConnection::connect(const BusLocation& loc, std::chrono::milliseconds limit,
                             std::function<void(const std::string&)> done, bool sentinel) {
  auto self = shared_from_this();
  // One outcome: the handshake's, or the deadline's when it comes first
  // (which also ends whatever the handshake was waiting for).
  auto once = std::make_shared<std::function<void(const std::string&)>>(std::move(done));
  auto finish = [self, once](const std::string& why) {
    if (!*once) return;
    auto d = std::move(*once);
    *once = nullptr;
    self->deadline_->cancel();
    d(why);
  };
  deadline_ = std::make_unique<asio::steady_timer>(socket_.get_executor(), limit);
  deadline_->async_wait([self, finish, limit](const boost::system::error_code& ec) {
    if (ec) return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    finish("no answer within " + std::to_string(secs) + " s");
    self->resolver_.cancel();
    self->fail("connect timed out");
  });
  auto handshake = [self, loc, finish, sentinel](const std::string& err) {
    if (!err.empty()) return finish(err);
    self->connected(loc, finish, sentinel);
  };
  if (loc.unixSocket) {
    asio::local::stream_protocol::endpoint ep(loc.path);
    return connectTo({asio::generic::stream_protocol::endpoint(ep)}, 0, handshake);
  }
  resolver_.async_resolve(loc.host, std::to_string(loc.port),
                          [self, handshake](const boost::system::error_code& ec,
                                            asio::ip::tcp::resolver::results_type results) {
                            if (ec || results.empty()) return handshake(ec ? ec.message() : "host not found");
                            std::vector<asio::generic::stream_protocol::endpoint> endpoints;
                            for (const auto& r : results) endpoints.emplace_back(r.endpoint());
                            self->connectTo(std::move(endpoints), 0, handshake);
                          });
}

// Tries endpoints[next] and, when it refuses, the ones after it: "localhost"
// may resolve to ::1 first while Redis listens on 127.0.0.1 only.
void RespConnection::connectTo(std::vector<asio::generic::stream_protocol::endpoint> endpoints, std::size_t next,
                               std::function<void(const std::string&)> done) {
  auto self = shared_from_this();
  const auto ep = endpoints[next];
  boost::system::error_code ec;
  socket_.close(ec);
  socket_.open(ep.protocol(), ec);
  if (ec) return done(ec.message());
  socket_.async_connect(ep, [self, endpoints = std::move(endpoints), next,
                             done = std::move(done)](const boost::system::error_code& ec) mutable {
    if (ec) {
      if (next + 1 < endpoints.size() && !self->failed()) return self->connectTo(std::move(endpoints), next + 1, done);
      return done(ec.message());
    }
    if (endpoints[next].protocol().family() != AF_UNIX) {
      // A peer that vanishes without a word is noticed by the kernel too,
      // not only by the missing answers to our pings.
      const int fd = self->socket_.native_handle();
      const int one = 1, idle = 5, interval = 2, count = 3;
      const unsigned userTimeoutMs = 10000;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
      ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
    }
    done("");
  });
}

void RespConnection::connected(const BusLocation& loc, std::function<void(const std::string&)> done,
                               bool sentinel) {
  lastHeard_ = std::chrono::steady_clock::now();
  if (sentinel) {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    readMore();
    return command({"PING"}, [done](const Reply* r) {
      done(!r ? "connection lost" : r->isError() ? r->str : "");
    });
  }
  // Replies come in order: the last one settles the outcome, an earlier
  // failure is remembered.
  auto firstError = std::make_shared<std::string>();
  auto note = [firstError](const Reply* r) {
    if (!firstError->empty()) return;
    if (!r) *firstError = "connection lost";
    else if (r->isError()) *firstError = r->str;
  };
  // Whether replies can be skipped: an accepted CLIENT REPLY SKIP has no
  // answer and takes the first PING's, so the second PING's is the next; a
  // refused one answers with an error, and both PINGs' answers follow it.
  Callback probe = [self = shared_from_this(), note, firstError, done](const Reply* r) {
    if (!r) note(nullptr);
    if (r && r->isError()) self->discard_ = 2;  // refused: the two PINGs' answers are still to come
    {
      std::lock_guard lock(self->mu_);
      self->skipReplies_ = r && !r->isError();
    }
    done(*firstError);
  };
  const std::string db = std::to_string(loc.db);
  const std::string_view auth[] = {"AUTH", loc.user, loc.password};
  const std::string_view select[] = {"SELECT", db};
  static constexpr std::string_view skip[] = {"CLIENT", "REPLY", "SKIP"};
  static constexpr std::string_view ping[] = {"PING"};
  {
    // One write for the whole handshake.
    std::lock_guard lock(mu_);
    open_ = true;
    if (!loc.password.empty()) {
      if (loc.user.empty())
        format(std::array{auth[0], auth[2]}.data(), 2);
      else
        format(auth, 3);
      waiting_.push_back(note);
    }
    format(select, 2);
    waiting_.push_back(note);
    format(skip, 3);
    format(ping, 1);
    format(ping, 1);
    waiting_.push_back(std::move(probe));
  }
  readMore();
  flush();
}

void RespConnection::keepAlive(std::chrono::milliseconds every, std::chrono::milliseconds silence) {
  pingEvery_ = every;
  silence_ = silence;
  if (!deadline_) deadline_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  checkSilence();
}

void RespConnection::checkSilence() {
  if (failed()) return;
  if (std::chrono::steady_clock::now() - lastHeard_ >= silence_) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(silence_).count();
    return fail("no answer from Redis for " + std::to_string(secs) + " s");
  }
  command({"PING"});
  deadline_->expires_after(pingEvery_);
  deadline_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->checkSilence();
  });
}

void RespConnection::command(std::initializer_list<std::string_view> args, Callback cb) {
  append(args.begin(), args.size(), std::move(cb));
}

void RespConnection::command(const std::vector<std::string_view>& args, Callback cb) {
  append(args.data(), args.size(), std::move(cb));
}

void RespConnection::format(const std::string_view* args, std::size_t n) {
  closePublish();
  put(args, n);
}

void RespConnection::closePublish() {
  if (openMessage_.empty()) return;
  const std::string_view args[] = {"PUBLISH", openChannel_, openMessage_};
  put(args, 3);
  openMessage_.clear();
}

void RespConnection::put(const std::string_view* args, std::size_t n) {
  out_ += '*';
  out_ += std::to_string(n);
  out_ += "\r\n";
  for (std::size_t i = 0; i < n; ++i) {
    out_ += '$';
    out_ += std::to_string(args[i].size());
    out_ += "\r\n";
    out_ += args[i];
    out_ += "\r\n";
  }
}

void RespConnection::wantReplies() {
  if (!repliesOff_) return;
  // Redis answers this one with +OK, read and dropped like any reply nobody waits for.
  static constexpr std::string_view on[] = {"CLIENT", "REPLY", "ON"};
  format(on, 3);
  waiting_.emplace_back();
  repliesOff_ = false;
}

void RespConnection::append(const std::string_view* args, std::size_t n, Callback cb) {
  {
    std::lock_guard lock(mu_);
    if (!failed_ && open_) {
      wantReplies();
      format(args, n);
      if (args[0] == "SUBSCRIBE") subscriber_ = true;
      // Subscription changes are confirmed by pushes, never by a reply, and
      // so is a subscriber's PING.
      const bool pushAnswered =
          args[0] == "SUBSCRIBE" || args[0] == "UNSUBSCRIBE" || (subscriber_ && args[0] == "PING");
      if (!pushAnswered) waiting_.push_back(std::move(cb));
      cb = nullptr;
    }
  }
  if (cb) return cb(nullptr);
  flush();
}

bool RespConnection::tryCommand(const std::vector<std::string_view>& args, Callback cb) {
  {
    std::lock_guard lock(mu_);
    if (failed_ || !open_ || held() > queueLimit) return false;
    wantReplies();
    format(args.data(), args.size());
    waiting_.push_back(std::move(cb));
  }
  flush();
  return true;
}

void RespConnection::queueReplyless(const std::string_view* args, std::size_t n) {
  // Nobody reads the reply, so Redis sends none when it lets us say so: a
  // reply would wake the executor once per relay only to be thrown away.
  // Replies stay off until a command wants one, so a run of relays costs
  // Redis one command each rather than two.
  if (skipReplies_) {
    turnRepliesOff();
    format(args, n);
  } else {
    format(args, n);
    waiting_.emplace_back();
  }
}

void RespConnection::turnRepliesOff() {
  if (repliesOff_) return;
  static constexpr std::string_view off[] = {"CLIENT", "REPLY", "OFF"};
  format(off, 3);
  repliesOff_ = true;
}

bool RespConnection::publish(std::string_view channel, std::string_view message, bool concatenable,
                             const Defer* defer) {
  AfterQueueing next;
  {
    std::lock_guard lock(mu_);
    if (failed_ || !open_ || held() > queueLimit) return false;
    if (concatenable && skipReplies_) {
      if (!openMessage_.empty() &&
          (openChannel_ != channel || openMessage_.size() + message.size() > concatenateLimit)) {
        closePublish();
      }
      if (openMessage_.empty()) {
        turnRepliesOff();
        openChannel_.assign(channel);
      }
      openMessage_ += message;
    } else {
      const std::string_view args[] = {"PUBLISH", channel, message};
      queueReplyless(args, 3);
    }
    next = startWrite(defer);
  }
  finishWrite(next, defer);
  return true;
}

RespConnection::AfterQueueing RespConnection::startWrite(const Defer* defer) {
  if (asyncWriting_) return {};  // its completion writes this too
  if (!defer) return {.executorWrites = writeQueuedNow()};
  if (flushDeferred_) return {};  // the write already waiting takes this too
  flushDeferred_ = true;
  return {.deferWrite = true};
}

void RespConnection::finishWrite(AfterQueueing next, const Defer* defer) {
  if (next.deferWrite) (*defer)([self = shared_from_this()] { self->flushDeferred(); });
  // What the socket did not take goes out from the executor; a failed
  // socket is noticed by the reading side.
  if (next.executorWrites) asio::post(socket_.get_executor(), [self = shared_from_this()] { self->flush(); });
}

bool RespConnection::writeQueuedNow() {
  closePublish();
  const ssize_t n = ::send(socket_.native_handle(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) out_.erase(0, static_cast<std::size_t>(n));
  return !out_.empty();
}

void RespConnection::flushDeferred() {
  bool rest = false;
  {
    std::lock_guard lock(mu_);
    flushDeferred_ = false;
    if (asyncWriting_ || failed_ || held() == 0) return;
    rest = writeQueuedNow();
  }
  if (rest) asio::post(socket_.get_executor(), [self = shared_from_this()] { self->flush(); });
}

void RespConnection::flush() {
  {
    std::lock_guard lock(mu_);
    if (asyncWriting_ || failed_) return;
    closePublish();
    if (out_.empty()) return;
    writing_.swap(out_);
    asyncWriting_ = true;
  }
  asio::async_write(socket_, asio::buffer(writing_),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      {
                        std::lock_guard lock(self->mu_);
                        self->writing_.clear();
                        self->asyncWriting_ = false;
                      }
                      if (ec) return self->fail("write: " + ec.message());
                      self->flush();
                    });
}

void RespConnection::readMore() {
  socket_.async_read_some(asio::buffer(in_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                         std::size_t n) {
    if (ec) return self->fail(ec == asio::error::eof ? std::string("closed by the server") : "read: " + ec.message());
    self->lastHeard_ = std::chrono::steady_clock::now();
    std::string_view data(self->in_.data(), n);
    // However the handling of this read ends, a failure included, the owner
    // hears of it: what it put off until then must not be left waiting.
    struct Handled {
      RespConnection& c;
      ~Handled() {
        if (c.readHandled_) c.readHandled_();
      }
    } handled{*self};
    if (self->message_ && self->readerIdle()) {
      std::string_view channel, payload;
      while (takeMessage(data, channel, payload)) {
        self->message_(channel, payload);
        if (self->failed()) return;
      }
    }
    // Whatever the fast path left (often nothing) goes to hiredis.
    if (redisReaderFeed(self->reader_, data.data(), data.size()) != REDIS_OK) return self->fail("protocol error");
    self->partialBytes_ += data.size();
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(self->reader_, &raw) != REDIS_OK) return self->fail("protocol error");
      if (!raw) break;
      self->partialBytes_ = self->reader_->len - self->reader_->pos;
      Reply reply = convert(static_cast<redisReply*>(raw));
      freeReplyObject(raw);
      if (isPush(reply)) {
        if (reply.elements[0].str == "message" && self->message_) {
          if (reply.elements.size() == 3) self->message_(reply.elements[1].str, reply.elements[2].str);
        } else if (self->push_) {
          self->push_(reply);
        }
      } else if (self->discard_ > 0) {
        --self->discard_;
      } else {
        Callback cb;
        {
          std::lock_guard lock(self->mu_);
          if (!self->waiting_.empty()) {
            cb = std::move(self->waiting_.front());
            self->waiting_.pop_front();
          }
        }
        if (cb) cb(&reply);
      }
      if (self->failed()) return;
    }
    if (self->partialBytes_ > replyLimit) return self->fail("reply too large");
    self->readMore();
  });
}

// hiredis holds no part of a reply: the next byte read starts a new one.
// Its reader's state is public (hiredis/read.h): every byte fed has been
// taken, and there is either no task or only the fresh one that asking for
// the next reply set up, its type not yet read.
bool RespConnection::readerIdle() const {
  return reader_->pos == reader_->len &&
         (reader_->ridx == -1 || (reader_->ridx == 0 && reader_->rstack[0].type == -1));
}

bool RespConnection::failed() {
  std::lock_guard lock(mu_);
  return failed_;
}

void RespConnection::fail(const std::string& why) {
  std::deque<Callback> waiting;
  {
    std::lock_guard lock(mu_);
    if (failed_) return;
    failed_ = true;
    open_ = false;
    waiting = std::move(waiting_);
    waiting_.clear();
    out_.clear();
    openMessage_.clear();
    // Closed under the lock: publish never writes to a closed descriptor.
    boost::system::error_code ec;
    socket_.close(ec);
  }
  if (deadline_) deadline_->cancel();
  for (auto& cb : waiting)
    if (cb) cb(nullptr);
  if (failure_) {
    auto f = std::move(failure_);
    f(why);
  }
}

void RespConnection::close() {
  failure_ = nullptr;
  fail("closed");
}

}  // namespace quillmesh::infrastructure::bus::redis
