#include "bridge/server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "scpi/session.h"

namespace halvren {

namespace {

// How long a closing connection's unread input is discarded, at most, so that the replies
// written before reach the client instead of being dropped by a reset.
constexpr auto drainLimit = std::chrono::seconds(1);

// Frees the admission slot when the connection thread is done with everything else.
struct slotRelease {
  std::atomic_flag& slot;
  ~slotRelease() { slot.clear(std::memory_order_release); }
};

void connectionTask(tcpConnection accepted, std::stop_token stop, requester& device,
                    const std::string& model, const std::string& firmware, bool verbose,
                    std::atomic_flag& slot) {
  // Released in reverse: the hook is removed first, then the connection closed, then the slot
  // freed, so a new client is admitted only once this one's fd is gone.
  slotRelease release{slot};
  tcpConnection conn = std::move(accepted);
  // shutdown(), not close: the session may be blocked on the fd in this thread.
  std::stop_callback hook(stop, [&conn] { conn.shutdown(); });

  systemClock clock(stop);
  session client(device, model, firmware, clock);
  auto ended = client.serve(conn, verbose);
  if (verbose && !ended && !stop.stop_requested()) {
    logLine("client disconnected: " + ended.error().text());
  }
  // Still under the hook: shutdown cuts the discarding short.
  conn.finish(std::chrono::steady_clock::now() + drainLimit);
}

}  // namespace

result<> serve(std::stop_source& stop, tcpListener& listener, requester& device,
               const std::string& model, const std::string& firmware, bool verbose) {
  std::atomic_flag slot;
  // One long-lived connection thread, handed each admitted connection: a thread made per
  // client starts cold on whatever CPU the scheduler picks, which doubled short sessions' round
  // trips in measurements.
  std::mutex m;
  std::condition_variable_any handedOver;
  std::optional<tcpConnection> next;
  std::jthread worker;
  try {
    worker = std::jthread([&] {
      const std::stop_token token = stop.get_token();
      for (;;) {
        std::optional<tcpConnection> conn;
        {
          std::unique_lock lock(m);
          if (!handedOver.wait(lock, token, [&] { return next.has_value(); })) return;
          conn.swap(next);
        }
        connectionTask(std::move(*conn), token, device, model, firmware, verbose, slot);
      }
    });
  } catch (const std::system_error& e) {
    return fail(std::string("start the connection thread: ") + e.what());
  }
  // Whatever ends the accept loop also ends the session, and it is joined before the caller
  // may release the port it uses.
  struct finish {
    std::stop_source& stop;
    std::jthread& worker;
    ~finish() {
      stop.request_stop();
      if (worker.joinable()) worker.join();
    }
  } finisher{stop, worker};
  std::stop_callback watcher(stop.get_token(), [&listener] { listener.shutdown(); });

  for (;;) {
    auto accepted = listener.accept();
    if (!accepted) {
      if (stop.stop_requested()) return {};
      return fail(accepted.error());
    }
    if (slot.test_and_set(std::memory_order_acquire)) continue;  // busy: closed, nothing written
    {
      std::lock_guard lock(m);
      next.emplace(std::move(*accepted));
    }
    handedOver.notify_one();
  }
}

}  // namespace halvren
