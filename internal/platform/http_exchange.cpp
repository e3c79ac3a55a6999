// The exchange between a connection and the worker that runs its handler.
#include "internal/platform/http_exchange.h"

namespace tarn::platform::detail {

// Carries each step of a handler from its worker to the connection as an Op on the worker's stack.
// The WorkerExchange methods fill one in; submitAndWait queues its address, wakes the connection
// and blocks until result is set, which keeps the Op and everything it points to alive meanwhile.
Error OpQueue::submitAndWait(Op& op) {
  auto answer = op.result.get_future();
  {
    std::lock_guard lock(mu_);
    ops_.push_back(&op);
  }
  // Called with mu_ released, so a wake that goes straight on to take() cannot deadlock.
  wake_();
  return answer.get();
}

Op* OpQueue::take() {
  std::lock_guard lock(mu_);
  if (ops_.empty()) return nullptr;
  Op* op = ops_.front();
  ops_.pop_front();
  return op;
}

Error WorkerExchange::sendHead(int status, const Headers& headers) {
  Op op;
  op.kind = Op::SendHead;
  op.status = status;
  op.headers = &headers;
  return q_.submitAndWait(op);
}

Error WorkerExchange::sendHeadWithLength(int status, const Headers& headers, uint64_t length) {
  Op op;
  op.kind = Op::SendHead;
  op.status = status;
  op.headers = &headers;
  op.length = length;
  return q_.submitAndWait(op);
}

Error WorkerExchange::sendChunk(std::string_view data) {
  Op op;
  op.kind = Op::SendChunk;
  op.data = data;
  return q_.submitAndWait(op);
}

Result<size_t> WorkerExchange::readBody(std::span<char> buf, size_t limit) {
  Op op;
  op.kind = Op::ReadBody;
  op.into = buf;
  op.limit = limit;
  if (Error e = q_.submitAndWait(op)) return Fail(e);
  return op.got;
}

}  // namespace tarn::platform::detail
