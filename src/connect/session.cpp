/*
 * Opens, hands out and ends the one pairing session kept in the app's shared pairing slot.
 * start_pairing runs each start as a detached task that leaves its result in a latch. That task
 * takes the slot's lock and either returns the open session's info, claims the opening flag, or
 * waits until another start's opening ends and then looks again. The start holding the flag finds
 * the LAN address, makes a token and a TLS identity, launches the server and waits for it to
 * listen. It then stores the session, wakes the waiting starts and launches the idle watchdog.
 * stop_pairing and the watchdog both shut the server down and clear the slot under the same lock.
 */
#include "connect/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "connect/token.hpp"
#include "live/feed.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/wait.hpp"
#include "platform/tls/tls.hpp"

namespace ombrix::connect {
namespace {

namespace asio = boost::asio;

// The watchdog adds this per tick whatever `tick` actually waits, so the limit is reached after
// 600 / 30 = 20 idle ticks in a row.
constexpr unsigned TICK_SECONDS = 30;
constexpr unsigned IDLE_LIMIT_SECONDS = 600;

// Ends this start's opening: the slot gets the session (or stays empty) and
// every start that waited looks again.
void end_opening(api::App& app, std::shared_ptr<PairingSession> session) {
  // The flag, the session and the waiter list change together under the lock; the waiters are
  // woken only after the lock is released.
  auto woken = app.pairing.with([&](PairingSlot& slot) {
    slot.opening = false;
    if (session) slot.session = std::move(session);
    return slot.waiting.take();
  });
  runtime::wake_all(std::move(woken));
}

// Steps 2 to 9 of a start that holds the opening.
asio::awaitable<Result<std::shared_ptr<PairingSession>>> open_session(api::AppHandle app,
                                                                      http::Spread spread) {
  auto address = lan_address();
  if (!address) {
    co_return fail(
        std::string("could not find this machine's address on the local network — is Wi-Fi "
                    "connected?"));
  }
  // Made before the certificate, so a token failure costs no certificate work.
  auto token = new_token();
  if (!token) co_return fail(token.error());
  auto make = [ip = *address] { return self_signed_tls(ip); };
  // Certificate generation runs on the blocking pool, so the result has two layers: the outer one
  // fails if the job itself failed, the inner one if self_signed_tls did.
  auto made = co_await runtime::spawn_blocking(std::move(make));
  if (!made) co_return fail(made.error().text);
  if (!made.value()) co_return fail(made.value().error());
  PairingTlsConfig tls = std::move(made.value().value());

  auto handle = std::make_shared<PairingServerHandle>();
  std::shared_ptr<const http::Router> router = pairing_router(PairingServerState{*token, app});
  // Port 0 lets the system choose a free port; the chosen one is read back from `listening` below.
  tcp::endpoint bind_to(asio::ip::address_v4(*address), 0);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor,
      serve_pairing(bind_to, std::move(tls), handle, std::move(router), std::move(spread)),
      asio::detached);
  // The server reports through the shared handle whether it started listening, and this waits for
  // that report.
  auto listening = co_await handle->listening();
  if (!listening) co_return fail(std::string("the pairing server did not start"));

  PairingInfo info;
  info.ip = dotted(*address);
  info.port = listening->port();
  info.url = "https://" + info.ip + ":" + std::to_string(info.port) + "/?t=" + *token;
  co_return std::make_shared<PairingSession>(std::move(info), std::move(handle));
}

asio::awaitable<Result<PairingInfo>> start_detached(api::AppHandle app, Sleep tick,
                                                    http::Spread spread) {
  for (;;) {
    std::optional<PairingInfo> open;
    bool mine = false;
    // Exactly one of three things happens here: an open session is answered, this start claims the
    // opening, or another start is opening and this one waits.
    app->pairing.with([&](PairingSlot& slot) {
      if (slot.session) {
        open = slot.session->info;
      } else if (!slot.opening) {
        slot.opening = true;
        mine = true;
      }
    });
    if (open) co_return *open;
    if (mine) break;
    auto locked = [&app](auto fn) { return app->pairing.with(fn); };
    auto look = [](PairingSlot& slot) -> runtime::Waiters* {
      return slot.opening ? &slot.waiting : nullptr;
    };
    // `look` gives wait_until the waiting list while an opening is under way, and null once it is
    // over; the loop then reads the slot again.
    co_await runtime::wait_until(locked, look);
  }

  auto opened = co_await open_session(app, std::move(spread));
  if (!opened) {
    // After a failure the slot stays empty and the opening flag is cleared, so a woken start can
    // claim it and try again.
    end_opening(*app, nullptr);
    co_return fail(opened.error());
  }
  auto session = opened.value();
  // The session is in the slot before the watchdog starts, so the watchdog's first check finds it
  // there.
  end_opening(*app, session);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, idle_watchdog(app, session, std::move(tick)), asio::detached);
  co_return session->info;
}

// Where a start leaves its result for a caller that may be gone by then.
using Outcome = runtime::Latch<Result<PairingInfo>>;

// The latch is shared, so the result is set even after the awaiting caller has gone.
asio::awaitable<void> start_and_keep(api::AppHandle app, Sleep tick, http::Spread spread,
                                     std::shared_ptr<Outcome> outcome) {
  auto result = co_await start_detached(std::move(app), std::move(tick), std::move(spread));
  outcome->set(std::move(result));
}

}  // namespace

Result<PairingTlsConfig> self_signed_tls(const Ipv4& address) {
  auto identity = tls::self_signed(address, CERTIFICATE_NAME);
  if (!identity) return fail("generate a TLS certificate: " + identity.error());
  auto context = tls::server_context(*identity);
  if (!context) return fail("load the TLS certificate: " + context.error());
  return PairingTlsConfig{std::move(context.value()), std::move(identity->certificate)};
}

// redirect_error absorbs the timer's error, so a cancelled wait returns the same way as an expired
// one.
Sleep sleep_seconds(unsigned seconds) {
  return [seconds]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(seconds));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
}

asio::awaitable<Result<PairingInfo>> start_pairing(api::AppHandle app, Sleep tick,
                                                   http::Spread spread) {
  // Once a start opens a session it runs to its end even if its caller goes
  // away, so that no server ever runs without its session in the slot.
  auto outcome = std::make_shared<Outcome>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor,
                 start_and_keep(std::move(app), std::move(tick), std::move(spread), outcome),
                 asio::detached);
  // Waits on the latch, not on the start itself, so dropping this coroutine leaves the start
  // running.
  co_return co_await outcome->take();
}

void stop_pairing(api::App& app) {
  app.pairing.with([](PairingSlot& slot) {
    if (!slot.session) return;
    // The server is shut down while the lock is held, so no start can answer this session after it
    // was told to stop.
    slot.session->server->shutdown();
    slot.session.reset();
  });
}

asio::awaitable<void> idle_watchdog(api::AppHandle app, std::shared_ptr<PairingSession> session,
                                    Sleep tick) {
  unsigned idle = 0;
  for (;;) {
    co_await tick();
    // Compares pointers: after stop_pairing, or once a newer session fills the slot, this watchdog
    // ends without touching anything.
    bool watched =
        app->pairing.with([&](PairingSlot& slot) { return slot.session.get() == session.get(); });
    if (!watched) co_return;
    // Any connected live feed resets the count, so only an unbroken run of idle ticks ends the
    // session.
    if (live::any_connected(*app)) {
      idle = 0;
      continue;
    }
    idle += TICK_SECONDS;
    if (idle >= IDLE_LIMIT_SECONDS) {
      // Only this very session: another start may have replaced it meanwhile.
      app->pairing.with([&](PairingSlot& slot) {
        if (slot.session.get() != session.get()) return;
        slot.session->server->shutdown();
        slot.session.reset();
      });
      co_return;
    }
  }
}

}  // namespace ombrix::connect
