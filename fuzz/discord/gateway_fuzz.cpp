// libFuzzer target: the gateway session on a script of connections, payloads and closes, with the
// delivery ledger beside it as the client keeps one. Whatever the script, no action breaks the
// session's own rules: one Hello's worth of heartbeat and identify or resume per connection, an
// interval the driver's clock can add twice, no negative sequence delivered or kept, and every
// session it could save written in a form that the next start reads back.
//
// The script, step after step until the bytes run out: one byte names the step (its value modulo
// 7), then what the step takes.
//   0  a new connection opens
//   1  a payload: a length byte, then that many bytes as the text
//   2  a payload as 1, compressed: the bytes are inflated first, as a binary frame is
//   3  the heartbeat interval passes
//   4  a close frame: two bytes, the code (big-endian)
//   5  the connection could not be opened
//   6  the oldest handling still open ends
#include "discord/delivery_ledger.h"
#include "discord/gateway_session.h"
#include "discord/saved_session.h"

#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <variant>

namespace {

using namespace corvane::discord;

void check(bool condition) {
  if (!condition) std::abort();
}

struct Script {
  const std::uint8_t* data;
  std::size_t size;
  bool empty() const { return size == 0; }
  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::string_view bytes(std::size_t wanted) {
    const std::size_t n = std::min(wanted, size);
    std::string_view out(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return out;
  }
};

struct Run {
  GatewaySession session{"Bot t", "wss://gateway.example", ApiVersion::v8, [] { return 0.5; }};
  DeliveryLedger ledger;
  std::deque<DeliveryLedger::Ticket> open;
  int hellos_answered = 0;  // on this connection
  bool was_established = false;

  void connected() {
    session.on_connected();
    hellos_answered = 0;
    was_established = false;
  }

  void apply(const GatewayActions& actions) {
    int greetings = 0;
    for (const auto& action : actions) {
      if (const auto* start = std::get_if<StartHeartbeat>(&action)) {
        ++greetings;
        check(start->interval >= min_heartbeat_interval && start->interval <= max_heartbeat_interval);
        check(start->first >= std::chrono::milliseconds(0) && start->first <= start->interval);
      } else if (const auto* send = std::get_if<SendFrame>(&action)) {
        boost::system::error_code ec;
        boost::json::parse(send->text, ec);
        check(!ec);
        check(!(send->identify && send->resume));
      } else if (const auto* deliver = std::get_if<Deliver>(&action)) {
        check(deliver->sequence >= 0);
        if (auto ticket = ledger.delivered(deliver->sequence, deliver->message.id)) open.push_back(*ticket);
      } else if (const auto* command = std::get_if<DeliverInteraction>(&action)) {
        check(command->sequence >= 0);
        check(valid_interaction_token(command->interaction.token));
        if (auto ticket = ledger.delivered(command->sequence, command->interaction.id)) open.push_back(*ticket);
      }
    }
    hellos_answered += greetings;
    check(hellos_answered <= 1);
  }

  void observe() {
    if (session.established() && !was_established) {
      was_established = true;
      if (session.resumed())
        ledger.replay_over();
      else
        ledger.new_session();
    }
    if (const auto sequence = session.sequence()) check(*sequence >= 0);
    if (auto address = session.address()) {
      for (char c : address->target) check(static_cast<unsigned char>(c) > 0x20 && c != 0x7f);
      check(!address->host.empty());
    }
    if (!session.resumable()) return;
    // What the client would save now reads back, as the next process reads it.
    const SavedSession saved{session.session_id(), ledger.resume_sequence(*session.sequence()), session.resume_url(),
                             session.version(), std::chrono::system_clock::time_point{std::chrono::milliseconds{1}},
                             ledger.handled_above()};
    check(saved.sequence >= 0);
    auto read = decode_saved_session(encode(saved));
    check(read.has_value());
    check(read->session_id == saved.session_id && read->sequence == saved.sequence &&
          read->resume_url == saved.resume_url && read->version == saved.version);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script{data, size};
  Run run;
  run.connected();
  while (!script.empty()) {
    switch (script.byte() % 7) {
      case 0:
        run.connected();
        break;
      case 1:
        run.apply(run.session.on_payload(script.bytes(script.byte())));
        break;
      case 2:
        if (auto inflated = inflate_payload(script.bytes(script.byte()), 1u << 16))
          run.apply(run.session.on_payload(*inflated));
        break;
      case 3:
        run.apply(run.session.on_heartbeat_due());
        break;
      case 4: {
        const unsigned high = script.byte();
        run.apply(run.session.on_close(static_cast<std::uint16_t>(high << 8 | script.byte())));
        break;
      }
      case 5:
        run.session.on_connect_failed();
        break;
      case 6:
        if (!run.open.empty()) {
          run.ledger.finished(run.open.front());
          run.open.pop_front();
        }
        break;
    }
    run.observe();
  }
  return 0;
}
