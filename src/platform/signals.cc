/*
 * Keeps the hook's stop source on the heap, so tokens already handed out stay tied to it when the
 * hook moves.
 */
#include "platform/signals.h"
namespace halvren {
struct interruptHook::state { std::stop_source stop; };
result<interruptHook> interruptHook::install() { return interruptHook(std::make_unique<state>()); }
interruptHook::interruptHook(std::unique_ptr<state> s) : state_(std::move(s)) {}
interruptHook::interruptHook(interruptHook&&) noexcept = default;
interruptHook& interruptHook::operator=(interruptHook&&) noexcept = default;
interruptHook::~interruptHook() = default;
// A moved-from hook holds a null state_, so neither accessor may be called on it.
std::stop_token interruptHook::token() const { return state_->stop.get_token(); }
std::stop_source& interruptHook::source() { return state_->stop; }
}  // namespace halvren
