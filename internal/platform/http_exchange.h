// The exchange between a connection and the worker that runs its handler. The handler may block, so
// it runs on a worker thread; the connection's task does every read and write under its deadlines.
// The worker hands each step (send the head, send a chunk, done) to the connection and waits for
// its answer. No Beast or Asio here.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "internal/platform/http.h"

namespace tarn::platform::detail {

// One step handed from a worker to its connection.
struct Op {
  enum Kind { SendHead, SendChunk, ReadBody, Done } kind = Done;
  int status = 0;
  const Headers* headers = nullptr;
  std::string_view data;
  std::optional<uint64_t> length;  // SendHead: the body's length, for Content-Length
  std::span<char> into;  // ReadBody: where the bytes go (the worker waits, so it stays valid)
  size_t limit = 0;      // ReadBody: the body's limit in all
  size_t got = 0;        // ReadBody: how many bytes came
  std::promise<Error> result;
};

// The steps in the order the worker handed them over.
class OpQueue {
 public:
  // wake is called on the worker's thread after each hand-over and must make the connection look at
  // the queue again.
  explicit OpQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Worker side: hands op over and waits for the connection's answer.
  Error submitAndWait(Op& op);
  // Connection side: the next step, or null when there is none yet.
  Op* take();

 private:
  std::function<void()> wake_;
  std::mutex mu_;
  std::deque<Op*> ops_;  // guarded by mu_
};

// The worker's side of an exchange: every step goes through the queue.
class WorkerExchange : public Exchange {
 public:
  explicit WorkerExchange(OpQueue& q) : q_(q) {}
  Error sendHead(int status, const Headers& headers) override;
  Error sendChunk(std::string_view data) override;
  Error sendHeadWithLength(int status, const Headers& headers, uint64_t length) override;
  Result<size_t> readBody(std::span<char> buf, size_t limit) override;

 private:
  OpQueue& q_;
};

}  // namespace tarn::platform::detail
