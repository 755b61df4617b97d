// Reads the server's listener count on a thread of its own while a stream is on the air: at once,
// then at a fixed interval, so the session thread never waits for a status page.
#pragma once

#include <functional>
#include <optional>
#include <thread>

#include "http/listener_count.h"
#include "platform/event.h"

namespace qv {

class ListenerPoller {
 public:
  // Gets each result on the poller's thread: the count, or nullopt when the query failed. It must
  // only store or post the value; Stop waits for it.
  using Callback = std::function<void(std::optional<int>)>;

  // Listener counts change slowly, and every query costs the server a status page.
  static constexpr int kDefaultIntervalMs = 30000;

  explicit ListenerPoller(int intervalMs = kDefaultIntervalMs);
  ~ListenerPoller();  // Stop
  ListenerPoller(const ListenerPoller&) = delete;
  ListenerPoller& operator=(const ListenerPoller&) = delete;

  // Starts the thread: the first query at once, the next ones intervalMs after the start of the
  // one before. False when already running or no thread could be made.
  bool Start(ListenerQuery query, Callback callback);
  // Ends a query under way and the wait between queries at once and joins the thread; no result
  // is handed over after Stop returns. Safe to repeat; Start may follow. Every wait of the thread
  // watches the stop event, so the join is as short as the callback.
  void Stop();

  bool running() const { return thread_.joinable(); }

 private:
  void Run(const ListenerQuery& query, const Callback& callback);

  int intervalMs_;
  Event stop_{Event::Mode::ManualReset};
  std::thread thread_;
};

}  // namespace qv
