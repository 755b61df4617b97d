#include "session/listener_poller.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "platform/deadline.h"

namespace qv {

ListenerPoller::ListenerPoller(int intervalMs) : intervalMs_(intervalMs) {}

ListenerPoller::~ListenerPoller() { Stop(); }

bool ListenerPoller::Start(ListenerQuery query, Callback callback) {
  if (thread_.joinable()) return false;
  stop_.Reset();
  try {
    thread_ = std::thread([this, query = std::move(query), callback = std::move(callback)] { Run(query, callback); });
  } catch (const std::system_error&) {
    // Out of threads: the stream goes on without a listener count.
    return false;
  }
  return true;
}

void ListenerPoller::Stop() {
  if (!thread_.joinable()) return;
  stop_.Set();
  thread_.join();
}

void ListenerPoller::Run(const ListenerQuery& query, const Callback& callback) {
  for (;;) {
    const auto next = SteadyClock::now() + std::chrono::milliseconds(intervalMs_);
    const std::optional<int> count = QueryListenerCount(query, stop_);
    // A query cut short by Stop says nothing about the listeners; nobody wants it any more.
    if (stop_.IsSet()) return;
    if (callback) callback(count);
    if (WaitForEvent(stop_, MsLeft(next))) return;
  }
}

}  // namespace qv
