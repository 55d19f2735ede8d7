// The module-wide time-out and limit values behind SetWebServerTimeouts; touches nothing else.
#include "net/Timeouts.h"

#include "U_WebServer.h"

namespace dravik {

// Each value starts from a default-built TWebServerTimeouts, and constinit makes it ready before
// any dynamic initialiser runs, so the bounds hold even before SetWebServerTimeouts is called.
constinit std::atomic<int> gIdleMs{TWebServerTimeouts{}.IdleMs};
constinit std::atomic<std::int64_t> gMaxBodyBytes{TWebServerTimeouts{}.MaxBodyBytesInFlight};
constinit std::atomic<std::int64_t> gReservedBytes{TWebServerTimeouts{}.ReservedBytes};
constinit std::atomic<std::int64_t> gMaxParkedBytes{TWebServerTimeouts{}.MaxParkedBytes};
constinit std::atomic<std::int64_t> gMaxReplyBytes{TWebServerTimeouts{}.MaxReplyBytesInFlight};
constinit std::atomic<int> gSlowWindowMs{TWebServerTimeouts{}.SlowRequestWindowMs};

// Each value is stored on its own with relaxed order, so a thread reading meanwhile may see some
// new values beside old ones; nothing makes the set change at once.
void SetWebServerTimeouts(const TWebServerTimeouts& timeouts) noexcept {
  gIdleMs.store(timeouts.IdleMs, std::memory_order_relaxed);
  gMaxBodyBytes.store(timeouts.MaxBodyBytesInFlight, std::memory_order_relaxed);
  gReservedBytes.store(timeouts.ReservedBytes, std::memory_order_relaxed);
  gMaxParkedBytes.store(timeouts.MaxParkedBytes, std::memory_order_relaxed);
  gMaxReplyBytes.store(timeouts.MaxReplyBytesInFlight, std::memory_order_relaxed);
  gSlowWindowMs.store(timeouts.SlowRequestWindowMs, std::memory_order_relaxed);
}

// The values follow the type's field order; a field added to TWebServerTimeouts needs its atomic
// above and in SetWebServerTimeouts too.
TWebServerTimeouts WebServerTimeouts() noexcept {
  return {gIdleMs.load(std::memory_order_relaxed),
          gMaxBodyBytes.load(std::memory_order_relaxed),
          gReservedBytes.load(std::memory_order_relaxed),
          gMaxParkedBytes.load(std::memory_order_relaxed),
          gMaxReplyBytes.load(std::memory_order_relaxed),
          gSlowWindowMs.load(std::memory_order_relaxed)};
}

}  // namespace dravik
