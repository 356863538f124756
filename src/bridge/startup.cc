#include "bridge/startup.h"

#include <unistd.h>

#include "base/utf8.h"
#include "bridge/server.h"
#include "link/ops.h"
#include "platform/serial.h"
#include "platform/stop_signals.h"
#include "platform/streams.h"
#include "platform/tcp.h"
#include "text/unicode.h"

namespace halvren {

namespace {

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    utf8::rune r = utf8::decode(text.substr(i));
    if (r.valid && isSpace(r.value)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

}  // namespace

result<identity> parseIdentity(std::string_view reply) {
  auto words = fields(reply);
  if (words.size() != 3 || words[0] != "Halvren") {
    return fail("port did not identify as a Halvren Debug device");
  }
  return identity{std::string(words[1]), std::string(words[2])};
}

result<identity> identify(requester& device, const std::string& port) {
  auto reply = device.request(opIdentify, {});
  if (!reply) {
    return fail(
        reply.error().wrap("identify " + port + ": ", " (enable Serial Debug on the meter)"));
  }
  return parseIdentity(
      std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
}

result<> preparePort(serialPort& port) {
  // Without the read timeout the link's reply window could not be enforced.
  if (auto r = port.setReadTimeout(portReadTimeout); !r) return fail(r.error());
  if (auto r = port.raiseDtr(); !r) return fail(r.error());
  return port.flushInput();
}

result<> run(const bridgeOptions& opts) {
  if (!opts.rest.empty()) return fail("unexpected argument (use -help)");

  // Unbuffered, so the text is out at once, pipe or file; SIGINT's default action still ends a
  // write that blocks, as no hook exists yet.
  if (opts.list) {
    auto ports = listSerialPorts();
    if (!ports) return fail(ports.error());
    if (ports->empty()) {
      writeBestEffort(STDOUT_FILENO, "No serial ports found.\n");
      return {};
    }
    std::string out;
    for (const auto& name : *ports) out.append(name).push_back('\n');
    writeBestEffort(STDOUT_FILENO, out);
    return {};
  }

  if (opts.port.empty()) return fail("specify -port PORT (use -list to see available ports)");
  auto address = resolve(opts.listen);
  if (!address) return fail(address.error());
  if (!isLoopback(*address)) return fail("-listen must use a loopback address");

  // Declared in acquisition order, so they are released hook, listener, port.
  auto port = serialPort::open(opts.port);
  if (!port) return fail(port.error());
  // A stop signal before the hook exists still ends the bridge at once, and any signal that ends
  // it leaves the line as it was.
  restoreOnSignal restoreFirst(*port);
  if (auto r = preparePort(*port); !r) return fail(r.error());

  systemClock clock;
  linkStack serial(*port, clock);
  debugLink& link = serial.link;

  auto meter = identify(link, opts.port);
  if (!meter) return fail(meter.error());

  auto listener = tcpListener::listen(*address);
  if (!listener) return fail(listener.error());

  // Before any other thread exists, so every later thread inherits the blocked stop signals.
  auto hook = interruptHook::install();
  if (!hook) return fail(hook.error());
  // Once a stop signal arrives, port reads and writes fail at once, also one that is waiting, so
  // the session ends and serve, which joins it, returns before the port is released.
  port->cancelOn(hook->token());

  // A full pipe must not hold the bridge beyond an interrupt: that ends it here as it would
  // while serving. A failed write (nobody reads any more) does not keep it from serving.
  auto written =
      writeUnlessStopped(STDOUT_FILENO,
                         meter->model + " " + meter->firmware + " on " + opts.port + "\n" +
                             "SCPI ready at tcp://" + listener->boundAddress() + "\n",
                         hook->token());
  if (written && !*written) return {};

  return serve(hook->source(), *listener, link, meter->model, meter->firmware, opts.verbose,
               opts.clients);
}

int runMain(const std::vector<std::string>& args) {
  // A client gone mid-reply must end its session, not the process.
  ignoreBrokenPipe();
  parseOutcome parsed = parseOptions(args);
  if (parsed.exitStatus >= 0) {
    writeBestEffort(STDERR_FILENO, parsed.output);
    return parsed.exitStatus;
  }
  auto r = run(parsed.values);
  if (!r) {
    // Everything is released: a stop signal's default action may end a write that standard error
    // never takes.
    allowInterrupt();
    writeBestEffort(STDERR_FILENO, "halvren-scpi: " + r.error().text() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace halvren
