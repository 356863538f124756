#include "bridge/server.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "scpi/session.h"
#include "scpi/shared_meter.h"

namespace halvren {

namespace {

// How long a closing connection's unread input is discarded, at most, so that the replies
// written before reach the client instead of being dropped by a reset.
constexpr auto drainLimit = std::chrono::seconds(1);

// Frees an admission place when the connection thread is done with everything else.
struct placeRelease {
  std::atomic<std::size_t>& admitted;
  ~placeRelease() { admitted.fetch_sub(1, std::memory_order_release); }
};

void connectionTask(tcpConnection accepted, std::stop_token stop, requester& device,
                    sharedMeter* shared, const std::string& model, const std::string& firmware,
                    bool verbose, std::atomic<std::size_t>& admitted) {
  // The meter turn, and any lock with it, is given back as soon as the session ends. The rest is
  // released in reverse: the hook is removed first, then the connection closed, then the place
  // freed, so a new client is admitted only once this one's fd is gone.
  placeRelease release{admitted};
  tcpConnection conn = std::move(accepted);
  std::optional<meterTurn> turn;
  if (shared != nullptr) turn.emplace(*shared, stop);
  // shutdown(), not close: the session may be blocked on the fd in this thread.
  std::stop_callback hook(stop, [&conn] { conn.shutdown(); });

  systemClock clock(stop);
  session client(turn ? static_cast<requester&>(*turn) : device, model, firmware, clock);
  client.turn = turn ? &*turn : nullptr;
  auto ended = client.serve(conn, verbose);
  if (verbose && !ended && !stop.stop_requested()) {
    logLine("client disconnected: " + ended.error().text());
  }
  // The sequence lock ends with the session, not after the drain below.
  client.turn = nullptr;
  turn.reset();
  // Still under the hook: shutdown cuts the discarding short.
  conn.finish(std::chrono::steady_clock::now() + drainLimit);
}

}  // namespace

result<> serve(std::stop_source& stop, tcpListener& listener, requester& device,
               const std::string& model, const std::string& firmware, bool verbose,
               std::size_t clients) {
  std::atomic<std::size_t> admitted{0};
  std::optional<sharedMeter> shared;
  if (clients > 1) shared.emplace(device);
  sharedMeter* sharing = shared ? &*shared : nullptr;
  // Long-lived connection threads, one per place, handed each admitted connection: a thread made
  // per client starts cold on whatever CPU the scheduler picks, which doubled short sessions'
  // round trips in measurements. Declared after what they use, so they are joined first.
  std::mutex m;
  std::condition_variable_any handedOver;
  std::deque<tcpConnection> next;
  std::vector<std::jthread> workers;
  // Whatever ends the accept loop also ends the sessions, and they are joined before the caller
  // may release the port they use.
  struct finish {
    std::stop_source& stop;
    std::vector<std::jthread>& workers;
    ~finish() {
      stop.request_stop();
      for (std::jthread& w : workers) {
        if (w.joinable()) w.join();
      }
    }
  } finisher{stop, workers};
  try {
    workers.reserve(clients);
    for (std::size_t i = 0; i < clients; ++i) {
      workers.emplace_back([&] {
        const std::stop_token token = stop.get_token();
        for (;;) {
          std::optional<tcpConnection> conn;
          {
            std::unique_lock lock(m);
            if (!handedOver.wait(lock, token, [&] { return !next.empty(); })) return;
            conn.emplace(std::move(next.front()));
            next.pop_front();
          }
          connectionTask(std::move(*conn), token, device, sharing, model, firmware, verbose,
                         admitted);
        }
      });
    }
  } catch (const std::system_error& e) {
    return fail(std::string("start the connection thread: ") + e.what());
  }
  std::stop_callback watcher(stop.get_token(), [&listener] { listener.shutdown(); });

  for (;;) {
    auto accepted = listener.accept();
    if (!accepted) {
      if (stop.stop_requested()) return {};
      return fail(accepted.error());
    }
    // Every place taken: closed, nothing written.
    if (admitted.fetch_add(1, std::memory_order_acquire) >= clients) {
      admitted.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    {
      std::lock_guard lock(m);
      next.push_back(std::move(*accepted));
    }
    handedOver.notify_one();
  }
}

}  // namespace halvren
