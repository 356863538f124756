/*
 * Moves bytes between the pty master and the responder at the pace of the baud rate. At baud 0
 * input goes straight to the parser; otherwise it waits in in_ until receive() finds its arrival
 * time reached. dispatch() then takes each complete request, and its reply queues in out_ for
 * writeOutput(). The caller supplies the clock and must come back at deadline(), since paced bytes
 * fall due without any new poll event.
 */
#include "line.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace halvren::sim {

serialLine::serialLine(ptyPair pty, std::uint32_t baud) : pty_(std::move(pty)), baud_(baud) {
  // 8N1: a start bit, eight data bits and a stop bit per byte.
  if (baud_ > 0) byteTime_ = std::chrono::nanoseconds(10'000'000'000LL / baud_);
}

short serialLine::events(clock::time_point now) const {
  if (!open()) return 0;
  short e = POLLIN;
  // A master with room polls writable at once, so asking for POLLOUT before a byte is due would
  // spin the loop; deadline() ends that wait instead.
  if (outHead_ < out_.size() && due(now)) e |= POLLOUT;
  return e;
}

std::optional<clock::time_point> serialLine::deadline() const {
  if (!open()) return std::nullopt;
  std::optional<clock::time_point> d = parser_.deadline();
  if (outHead_ < out_.size() && baud_ > 0 && (!d || nextByteAt_ < *d)) d = nextByteAt_;
  if (inHead_ < in_.size() && (!d || inNextAt_ < *d)) d = inNextAt_;
  return d;
}

void serialLine::readInput(responder& d, clock::time_point now) {
  std::uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(fd(), buf, sizeof buf);
    if (n > 0) {
      byteView got(buf, static_cast<std::size_t>(n));
      if (baud_ == 0) {
        parser_.feed(got, now);
        continue;
      }
      // The first byte after a quiet line starts arriving now.
      if (inHead_ == in_.size()) inNextAt_ = now + byteTime_;
      in_.insert(in_.end(), got.begin(), got.end());
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EAGAIN: drained. EIO would mean no slave handle, which our own keeps from happening.
  }
  receive(now);
  dispatch(d, now);
}

void serialLine::serviceTimers(responder& d, clock::time_point now) {
  if (!open()) return;
  receive(now);
  dispatch(d, now);
}

void serialLine::receive(clock::time_point now) {
  // At baud 0 in_ stays empty, so this return also keeps the division below from a zero byteTime_.
  // At 2.5 byte times past inNextAt_, n is 1 + 2 = 3 if that many wait, and the last is stamped
  // inNextAt_ + 2 byte times.
  if (inHead_ == in_.size() || now < inNextAt_) return;
  std::size_t n =
      std::min(in_.size() - inHead_, 1 + static_cast<std::size_t>((now - inNextAt_) / byteTime_));
  // Stamped with the last byte's arrival, so the parser's stale-frame timer runs on line time.
  parser_.feed(byteView(in_.data() + inHead_, n), inNextAt_ + static_cast<long>(n - 1) * byteTime_);
  inHead_ += n;
  inNextAt_ += static_cast<long>(n) * byteTime_;
  if (inHead_ == in_.size()) {
    in_.clear();
    inHead_ = 0;
  }
}

void serialLine::dispatch(responder& d, clock::time_point now) {
  while (open()) {
    auto r = parser_.next(now);
    if (!r) return;
    responder::output o = d.handle(*r, now);
    if (!o.data.empty()) {
      if (outHead_ == out_.size()) {
        out_.clear();
        outHead_ = 0;
        // An idle spell earns no credit: without this, a long quiet line would let the whole reply
        // out at once.
        if (nextByteAt_ < now) nextByteAt_ = now;
      }
      out_.insert(out_.end(), o.data.begin(), o.data.end());
    }
    if (o.hangup) hangup();
  }
}

void serialLine::writeOutput(clock::time_point now) {
  while (open() && outHead_ < out_.size() && due(now)) {
    std::size_t n = out_.size() - outHead_;
    if (baud_ > 0) {
      auto late = now - nextByteAt_;
      std::size_t allowed = 1 + static_cast<std::size_t>(late / byteTime_);
      if (allowed < n) n = allowed;
    }
    ssize_t w = ::write(fd(), out_.data() + outHead_, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w < 0 && errno != EAGAIN) {
        out_.clear();  // the line is broken; nobody will read these
        outHead_ = 0;
      }
      return;
    }
    outHead_ += static_cast<std::size_t>(w);
    // Advances by what the pty took, not by what was allowed, so a short write keeps the rest on
    // schedule.
    if (baud_ > 0) nextByteAt_ += w * byteTime_;
  }
  if (outHead_ == out_.size()) {
    out_.clear();
    outHead_ = 0;
  }
}

void serialLine::hangup() {
  pty_.master.reset();
  pty_.slave.reset();
  parser_.clear();
  in_.clear();
  inHead_ = 0;
  out_.clear();
  outHead_ = 0;
}

}  // namespace halvren::sim
