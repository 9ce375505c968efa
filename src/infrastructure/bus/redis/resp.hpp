#pragma once
// One connection to a Redis server, driven by completions on an Asio
// executor: commands are written in the order given, replies are matched to
// them in order, and pub/sub pushes go to a handler of their own. Replies are
// read with hiredis's protocol reader, except published messages, which are
// taken straight from the read buffer when whole. Included only by the bus;
// keeps Asio and hiredis out of every other header. Every method runs on the
// connection's executor, except publish.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "infrastructure/bus/redis/location.hpp"

struct redisReader;

namespace quillmesh::infrastructure::bus::redis {

struct Reply {
  enum Kind { String, Status, Error, Integer, Nil, Array } kind = Nil;
  std::string str;  // String, Status, Error
  long long integer = 0;
  std::vector<Reply> elements;  // Array

  bool isError() const { return kind == Error; }
};

class RespConnection : public std::enable_shared_from_this<RespConnection> {
 public:
  // nullptr when the connection failed before the reply came.
  using Callback = std::function<void(const Reply*)>;
  // A pub/sub push other than a message: ["subscribe", channel, n], ...
  using PushHandler = std::function<void(Reply&)>;
  // A message published on a subscribed channel; the views last for the call.
  using MessageHandler = std::function<void(std::string_view channel, std::string_view payload)>;
  // Runs a task on the caller's own loop once that loop has done what it is
  // doing now.
  using Defer = std::function<void(std::function<void()>)>;
  using FailureHandler = std::function<void(const std::string& why)>;

  explicit RespConnection(boost::asio::io_context& io);
  ~RespConnection();
  RespConnection(const RespConnection&) = delete;
  RespConnection& operator=(const RespConnection&) = delete;

  void onPush(PushHandler h) { push_ = std::move(h); }
  void onMessage(MessageHandler h) { message_ = std::move(h); }
  // Called once the replies and messages of each read have been handled,
  // also when their handling ended in a failure, and before anything of the
  // next read is.
  void onReadHandled(std::function<void()> h) { readHandled_ = std::move(h); }
  // Called once, on the first failure after connecting; callbacks waiting
  // for replies then get nullptr.
  void onFailure(FailureHandler h) { failure_ = std::move(h); }

  // Connects (trying every address the host resolves to, in turn), then
  // authenticates, selects the database of loc and finds out whether Redis
  // lets this connection skip replies; done gets "" or the reason it failed,
  // also when all that has not happened within limit.
  // A sentinel speaks only part of the protocol: with sentinel set, the
  // handshake is a PING and nothing else.
  void connect(const BusLocation& loc, std::chrono::milliseconds limit,
               std::function<void(const std::string&)> done, bool sentinel = false);
  // Once connected: sends a PING every `every`, and fails the connection
  // when nothing at all has come from Redis for `silence` (a server that
  // stopped answering, or a network that silently dropped us). For a
  // subscriber too, whose pongs come as pushes.
  void keepAlive(std::chrono::milliseconds every, std::chrono::milliseconds silence);
  // Queues a command; it goes out with whatever else is queued meanwhile.
  void command(std::initializer_list<std::string_view> args, Callback cb = {});
  void command(const std::vector<std::string_view>& args, Callback cb = {});
  // command, except that it is refused (false, and cb is not called) when
  // the connection is not open or already holds queueLimit bytes that
  // Redis has not taken: what clients cause shares that budget with relays.
  bool tryCommand(const std::vector<std::string_view>& args, Callback cb);
  // Any thread: queues a PUBLISH of message on channel, whose reply nobody
  // wants (Redis is told to send none until a command that wants its reply,
  // so an error goes unseen), behind every command queued before it.
  // - Without defer, when no write is under way, it is written at once from
  //   the calling thread rather than by waking the executor.
  // - With defer, the write waits for a task handed to defer, so the calling
  //   loop first finishes what it is doing: every relay that one read of a
  //   client brought leaves in one write, whichever loops add to it
  //   meanwhile. (A loop destroyed with the task still queued leaves the
  //   write to the next publication or command.)
  // - With concatenable set, while replies are off and the last command
  //   queued is a concatenable PUBLISH on the same channel, message is added
  //   to the end of that one's instead: a burst for one channel costs Redis
  //   one command and its subscriber one push. Only for channels whose
  //   readers take a message apart into what was concatenated.
  // False (the message is dropped) when the connection is not open or
  // already holds queueLimit bytes that Redis has not taken: a flood from
  // one client must not grow the queue without bound.
  bool publish(std::string_view channel, std::string_view message, bool concatenable, const Defer* defer);
  // The most a concatenated message grows to: it stays whole in one read of
  // the subscriber.
  static constexpr std::size_t concatenateLimit = 32 * 1024;
  static constexpr std::size_t queueLimit = std::size_t{16} << 20;
  // The most one reply (or push) may take while it is read: a server that
  // announces or sends more is treated as broken rather than followed
  // without bound.
  static constexpr std::size_t replyLimit = std::size_t{16} << 20;
  // Whether Redis accepted CLIENT REPLY SKIP when this connection was made
  // (an ACL user may be refused it); replies are read and dropped otherwise.
  bool skipsReplies() {
    std::lock_guard lock(mu_);
    return skipReplies_;
  }
  void close();

 private:
  void connectTo(std::vector<boost::asio::generic::stream_protocol::endpoint> endpoints, std::size_t next,
                 std::function<void(const std::string&)> done);
  void connected(const BusLocation& loc, std::function<void(const std::string&)> done, bool sentinel);
  void checkSilence();
  bool handleReplies(std::string_view data);
  // The caller holds mu_. Puts the open PUBLISH (if any) first.
  void format(const std::string_view* args, std::size_t n);
  // The caller holds mu_: the open PUBLISH goes to the queue as a command.
  void closePublish();
  void put(const std::string_view* args, std::size_t n);
  // The caller holds mu_: what Redis has not taken yet, in bytes.
  std::size_t held() const { return out_.size() + writing_.size() + openMessage_.size(); }
  // The caller holds mu_, before queueing a command whose reply is read:
  // turns replies back on if replyless commands turned them off.
  void wantReplies();
  // The caller holds mu_: queues a command whose reply nobody reads.
  void queueReplyless(const std::string_view* args, std::size_t n);
  void turnRepliesOff();
  // What is left to do, once mu_ is released, for a replyless command just
  // queued: hand defer the deferred write, or have the executor write what
  // the socket did not take.
  struct AfterQueueing {
    bool deferWrite = false;
    bool executorWrites = false;
  };
  // The caller holds mu_: writes at once, or leaves the write to the
  // deferred task or to the write under way.
  AfterQueueing startWrite(const Defer* defer);
  void finishWrite(AfterQueueing next, const Defer* defer);
  // The caller holds mu_: writes the queue from the calling thread as far as
  // the socket takes it; true when some is left for the executor.
  bool writeQueuedNow();
  void flushDeferred();
  bool readerIdle() const;
  void append(const std::string_view* args, std::size_t n, Callback cb);
  void flush();
  void readMore();
  void fail(const std::string& why);
  bool failed();

  boost::asio::generic::stream_protocol::socket socket_;
  boost::asio::ip::tcp::resolver resolver_;
  redisReader* reader_;
  // Shared with publish's callers: the queue, the replies awaited, and
  // whether the executor is writing.
  std::mutex mu_;
  std::string out_;  // queued, not yet being written
  // The last concatenable PUBLISH, kept open (not yet in out_) while more
  // for its channel may follow.
  std::string openChannel_, openMessage_;
  std::deque<Callback> waiting_;
  bool asyncWriting_ = false;
  bool flushDeferred_ = false;  // a deferred write is waiting for its loop
  std::string writing_;  // being written by the executor
  std::vector<char> in_;
  // Bytes fed to the reader since it last gave a whole reply.
  std::size_t partialBytes_ = 0;
  // Replies to read and drop before the next one is matched to a command.
  int discard_ = 0;
  bool skipReplies_ = false;
  // CLIENT REPLY OFF is in force: Redis answers nothing until the next ON.
  bool repliesOff_ = false;
  bool subscriber_ = false;  // has sent SUBSCRIBE: a PING's answer is a push
  std::unique_ptr<boost::asio::steady_timer> deadline_;
  std::chrono::steady_clock::time_point lastHeard_{};
  std::chrono::milliseconds pingEvery_{0}, silence_{0};
  PushHandler push_;
  MessageHandler message_;
  std::function<void()> readHandled_;
  FailureHandler failure_;
  bool open_ = false;
  bool failed_ = false;
};

}  // namespace quillmesh::infrastructure::bus::redis
