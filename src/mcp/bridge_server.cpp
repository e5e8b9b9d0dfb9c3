// The bridge's backend over the agent API, its heartbeat and its stdio loop.

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/text.hpp"
#include "mcp/bridge.hpp"

namespace vask::mcp {
namespace {

client::CallContext forClient(const CallContext& ctx) { return client::CallContext{ctx.cancelled, ctx.deadline}; }

// Repeats the write until the reply and its newline are out, since a pipe may take only part of
// them at once.
Error writeLine(int fd, std::string line) {
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::make(std::string("write standard output: ") + std::strerror(errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// --- backend ---

Result<JsonValue> HttpBackend::Close(const CallContext& ctx, std::string_view messageId, std::string_view reason) {
  // The methods of this backend convert the context and pass the arguments on; the client's result
  // or error goes back unchanged.
  return client_.Close(forClient(ctx), messageId, reason);
}
Result<JsonValue> HttpBackend::Contacts(const CallContext& ctx) { return client_.Contacts(forClient(ctx)); }
Result<JsonValue> HttpBackend::CreateInvite(const CallContext& ctx, JsonValue args) {
  return client_.CreateInvite(forClient(ctx), args);
}
Result<JsonValue> HttpBackend::DashboardLink(const CallContext& ctx) { return client_.DashboardLink(forClient(ctx)); }
Result<JsonValue> HttpBackend::Inbox(const CallContext& ctx, int64_t limit, bool includeRead) {
  return client_.Inbox(forClient(ctx), limit, includeRead);
}
Result<JsonValue> HttpBackend::OpenMessage(const CallContext& ctx, std::string_view messageId) {
  return client_.OpenMessage(forClient(ctx), messageId);
}
Result<JsonValue> HttpBackend::SendMessage(const CallContext& ctx, JsonValue args) {
  return client_.SendMessage(forClient(ctx), args);
}
Result<JsonValue> HttpBackend::Sent(const CallContext& ctx, int64_t limit, std::string_view toHandle,
                                    bool waitingOnly) {
  return client_.Sent(forClient(ctx), limit, toHandle, waitingOnly);
}
Result<JsonValue> HttpBackend::Thread(const CallContext& ctx, std::string_view threadId, int64_t limit) {
  return client_.Thread(forClient(ctx), threadId, limit);
}
Result<JsonValue> HttpBackend::WhoAmI(const CallContext& ctx) { return client_.WhoAmI(forClient(ctx)); }
Result<JsonValue> HttpBackend::Unopened(const CallContext& ctx) { return client_.Unopened(forClient(ctx)); }
Error HttpBackend::Heartbeat(const CallContext& ctx) { return client_.Heartbeat(forClient(ctx)); }

// --- serving context ---

void StopSignal::cancel() {
  {
    // The flag is set under the lock so that a waiter cannot test it, find it false, and then miss
    // the notification before it starts to sleep.
    std::lock_guard lock(mu_);
    flag_.store(true);
  }
  cv_.notify_all();
}

// Returns true as soon as the stop is signalled and false when the whole time passes without one,
// so a loop can use it as both its pause and its exit test.
bool StopSignal::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return flag_.load(); });
}

// --- heartbeat ---

void heartbeatLoop(Heartbeater& heartbeater, const StopSignal& stop, const LineLogger& log,
                   std::chrono::milliseconds interval) {
  CallContext ctx;
  ctx.cancelled = stop.flag();
  // The first beat only announces the endpoint; a relay that is still
  // starting should not leave a line in the agent's log.
  (void)heartbeater.Heartbeat(ctx);
  while (!stop.waitFor(interval)) {
    const Error err = heartbeater.Heartbeat(ctx);
    // A beat that fails once stopping has begun is not logged, since the shutdown itself may have
    // caused it.
    if (err && !stop.cancelled()) log("heartbeat failed: " + err.message());
  }
}

// --- the loop ---

Error serveBridge(Backend& backend, StopSignal& stop, int inFd, int outFd, const LineLogger& log,
                  const ServeOptions& options) {
  Server server(backend, bridgeOptions());
  std::thread beating;
  // Only a backend that also implements Heartbeater gets a thread; for others `beating` stays
  // empty and the join at the end is skipped. The thread holds references to stop, log and
  // options, so it must end before this function returns, and log may be called from it while the
  // main loop runs.
  if (auto* hb = dynamic_cast<Heartbeater*>(&backend)) {
    beating = std::thread([hb, &stop, &log, &options] { heartbeatLoop(*hb, stop, log, options.heartbeatInterval); });
  }
  CallContext ctx;
  ctx.cancelled = stop.flag();

  // Handles one complete line; an error ends serving.
  auto handleLine = [&](std::string_view line) -> Error {
    // Accepts lines ended by CR LF; blank lines are then dropped without a reply.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::trimSpace(line).empty()) return {};
    auto reply = server.HandleRaw(ctx, line);
    if (!reply) return reply.error();
    // A message can be handled successfully and still have no reply, in which case nothing is
    // written.
    if (!reply->has_value()) return {};
    return writeLine(outFd, std::move(**reply));
  };

  auto tooLong = [&] {
    return Error::make("read standard input: line longer than " + std::to_string(options.maxLine) + " bytes");
  };
  Error result;
  std::string buf;
  buf.reserve(64 << 10);
  size_t scanned = 0;  // bytes of buf known to hold no newline
  char chunk[64 << 10];
  for (bool eof = false; !eof && !result;) {
    const ssize_t n = ::read(inFd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Error::make(std::string("read standard input: ") + std::strerror(errno));
      break;
    }
    if (n == 0) {
      eof = true;
    } else {
      buf.append(chunk, static_cast<size_t>(n));
    }
    size_t start = 0;
    for (;;) {
      // Starts past the bytes already searched. With 70000 bytes left over from earlier reads, the
      // search begins at 70000 and not at 0, so a long line arriving in pieces is not rescanned
      // for each chunk.
      const size_t nl = buf.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      // A line of exactly maxLine bytes passes. The newline is not counted, but a CR before it is.
      if (nl - start > options.maxLine) {
        result = tooLong();
        break;
      }
      result = handleLine(std::string_view(buf).substr(start, nl - start));
      if (result) break;
      start = nl + 1;
    }
    if (result) break;
    // Removes the handled lines together after the loop, so the buffer is shifted once per read
    // and not once per line.
    buf.erase(0, start);
    scanned = buf.size();  // what is left holds no newline
    // Checks the unfinished line too; without this, input that never sends a newline would grow
    // the buffer without limit.
    if (buf.size() > options.maxLine) {
      result = tooLong();
      break;
    }
    // A last line without a newline still counts.
    if (eof && !buf.empty()) result = handleLine(buf);
  }
  // Reached after end of input and after errors alike. The cancel must come before the join,
  // because it wakes the heartbeat thread from its wait; otherwise the join could last until
  // someone else signals the stop.
  stop.cancel();
  if (beating.joinable()) beating.join();
  return result;
}

}  // namespace vask::mcp
