// Host-name lookups in a private network whose name server never answers: the lookup waits no
// longer than its deadline, and no longer than its caller wants.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <memory>
#include <optional>

#include "e2e/silent_network.h"
#include "net/resolve.h"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using Endpoints = boost::system::result<std::vector<tcp::endpoint>>;

using test::SilentNetwork;

// The resolver tries for longer than any deadline here.
const auto* const environment =
    ::testing::AddGlobalTestEnvironment(new SilentNetwork({{"127.0.0.7", "listed.test"}}, 5));

class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SilentNetwork::problem.empty()) GTEST_SKIP() << "no private network namespace: " << SilentNetwork::problem;
  }

  // Looks `host` up until `deadline`; `cancel_after`, when set, cancels the lookup that long after
  // it started. The io_context ends with the lookup's caller, before the lookup itself.
  static Endpoints look_up(std::string host, Clock::time_point deadline,
                           std::optional<std::chrono::milliseconds> cancel_after = std::nullopt) {
    asio::io_context io;
    asio::cancellation_signal cancel;
    asio::steady_timer canceller(io);
    if (cancel_after) {
      canceller.expires_after(*cancel_after);
      canceller.async_wait([&](error_code ec) {
        if (!ec) cancel.emit(asio::cancellation_type::terminal);
      });
    }
    std::optional<Endpoints> out;
    asio::co_spawn(io, resolve(std::move(host), 443, deadline),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Endpoints endpoints) {
                     if (e) std::rethrow_exception(e);
                     out = std::move(endpoints);
                     canceller.cancel();
                   }));
    io.run();
    return std::move(out).value();
  }
};

TEST_F(Lookup, ANameServerThatNeverAnswersCostsTheDeadlineOnly) {
  const auto found = look_up("silent.test", Clock::now() + 200ms);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), boost::beast::error::timeout) << found.error().message();
  EXPECT_GT(SilentNetwork::name_server->queries(), 0u) << "the lookup never asked the name server";
}

TEST_F(Lookup, ACancelledCallerStopsWaiting) {
  const auto found = look_up("silent.test", Clock::now() + 60s, 100ms);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), asio::error::operation_aborted) << found.error().message();
}

TEST_F(Lookup, NamesInTheHostsFileAndAddressesResolve) {
  const auto listed = look_up("listed.test", Clock::now() + 5s);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->front(), tcp::endpoint(asio::ip::make_address("127.0.0.7"), 443));
  const auto literal = look_up("::1", Clock::now());
  ASSERT_TRUE(literal) << literal.error().message();
  EXPECT_EQ(*literal, std::vector{tcp::endpoint(asio::ip::make_address("::1"), 443)});
}

}  // namespace
}  // namespace corvane::net
