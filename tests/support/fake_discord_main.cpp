// fake_discord: the fake Discord as a program, for tests of the whole bot.
//
//   fake_discord [--listen ADDRESS:PORT] [--cert FILE --key FILE] [--record FILE]
//                [--gateway-url URL] [--resume-url URL] [--heartbeat MS] [--script FILE]
//                [--refuse-v8 rest|gateway]
//
// Without --cert it makes a throwaway CA and a certificate for discord.com, gateway.discord.gg,
// localhost and 127.0.0.1. It prints "port N" and, for a made CA, "ca FILE", then runs the
// commands of the script and of standard input, one a line:
//
//   dispatch TYPE JSON         an event (op 0) with the next sequence number
//   dispatchz TYPE JSON        the same as one zlib-compressed binary frame
//   send JSON                  any payload as a text frame
//   close CODE                 a close frame with CODE
//   drop                       the connection ends without a close frame
//   reconnect                  op 7
//   invalid true|false         op 9
//   acks on|off                answer heartbeats or not
//   interval MS                heartbeat interval announced to later connections
//   answer METHOD TARGET STATUS [BODY]   the next answer to that request
//   hang METHOD TARGET         the next such request is never answered
//   close-after-ready CODE N   the next N connections close with CODE right after READY/RESUMED
//   wait-identify [N]          until N identify or resume payloads arrived (default 1)
//   wait-requests N            until N REST requests arrived
//   quit
//
// Every request and gateway frame goes to the record file as a JSON line.
#include "fake_discord.h"
#include "test_pki.h"

#include <fstream>
#include <iostream>
#include <sstream>

using corvane::test::FakeDiscord;

namespace {

std::string rest_of(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  auto first = rest.find_first_not_of(' ');
  return first == std::string::npos ? std::string{} : rest.substr(first);
}

// false on "quit"
bool run(FakeDiscord& fake, const std::string& line) {
  std::istringstream in{line};
  std::string command;
  if (!(in >> command) || command.starts_with('#')) return true;
  auto identified = [&fake](std::size_t n) {
    std::size_t count = 0;
    for (const auto& frame : fake.received()) count += frame.op() == 2 || frame.op() == 6;
    return count >= n;
  };
  if (command == "dispatch" || command == "dispatchz") {
    std::string type;
    in >> type;
    fake.dispatch(type, rest_of(in), command == "dispatchz");
  } else if (command == "send") {
    fake.send(rest_of(in));
  } else if (command == "close") {
    int code = 1000;
    in >> code;
    fake.close(static_cast<std::uint16_t>(code));
  } else if (command == "close-after-ready") {
    int code = 4000, times = 1;
    in >> code >> times;
    fake.close_after_established(static_cast<std::uint16_t>(code), times);
  } else if (command == "drop") {
    fake.drop();
  } else if (command == "reconnect") {
    fake.send(R"({"op":7,"d":null})");
  } else if (command == "invalid") {
    std::string resumable;
    in >> resumable;
    fake.send(R"({"op":9,"d":)" + std::string(resumable == "true" ? "true" : "false") + "}");
  } else if (command == "acks") {
    std::string state;
    in >> state;
    fake.withhold_acks(state == "off");
  } else if (command == "interval") {
    long ms = 0;
    in >> ms;
    fake.heartbeat_interval(std::chrono::milliseconds(ms));
  } else if (command == "answer" || command == "hang") {
    std::string method, target;
    unsigned status = 200;
    in >> method >> target;
    corvane::test::RestAnswer answer;
    if (command == "hang") {
      answer.hang = true;
    } else {
      in >> status;
      answer.status = status;
      answer.body = rest_of(in);
    }
    fake.answer(method, target, std::move(answer));
  } else if (command == "wait-identify") {
    std::size_t n = 1;
    in >> n;
    if (!fake.wait_until([&] { return identified(n); }, std::chrono::seconds(60)))
      std::cerr << "fake_discord: no identify in time\n";
  } else if (command == "wait-requests") {
    std::size_t n = 1;
    in >> n;
    if (!fake.wait_until([&] { return fake.requests().size() >= n; }, std::chrono::seconds(60)))
      std::cerr << "fake_discord: too few requests in time\n";
  } else if (command == "quit") {
    return false;
  } else {
    std::cerr << "fake_discord: unknown command " << command << '\n';
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  corvane::test::FakeDiscordOptions options;
  std::string script;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--listen") {
      auto colon = value.rfind(':');
      options.address = value.substr(0, colon);
      if (options.address.starts_with('[')) options.address = options.address.substr(1, options.address.size() - 2);
      options.port = static_cast<std::uint16_t>(std::stoi(value.substr(colon + 1)));
    } else if (flag == "--cert") {
      options.cert_file = value;
    } else if (flag == "--key") {
      options.key_file = value;
    } else if (flag == "--record") {
      options.record_file = value;
    } else if (flag == "--gateway-url") {
      options.gateway_url = value;
    } else if (flag == "--resume-url") {
      options.resume_gateway_url = value;
    } else if (flag == "--refuse-v8" && (value == "rest" || value == "gateway")) {
      (value == "rest" ? options.refuse_v8_rest : options.refuse_v8_gateway) = true;
    } else if (flag == "--heartbeat") {
      options.heartbeat_interval = std::chrono::milliseconds(std::stol(value));
    } else if (flag == "--script") {
      script = value;
    } else {
      std::cerr << "fake_discord: unknown option " << flag << '\n';
      return 2;
    }
  }
  try {
    corvane::test::TestPki pki;
    if (options.cert_file.empty()) {
      pki = corvane::test::make_test_pki({"discord.com", "gateway.discord.gg", "localhost"}, {"127.0.0.1", "::1"});
      options.cert_file = pki.cert_file;
      options.key_file = pki.key_file;
    }
    FakeDiscord fake{options};
    std::cout << "port " << fake.port() << '\n';
    if (!pki.ca_file.empty()) std::cout << "ca " << pki.ca_file << '\n';
    std::cout.flush();
    std::string line;
    if (!script.empty()) {
      std::ifstream in{script};
      while (std::getline(in, line))
        if (!run(fake, line)) return 0;
    }
    while (std::getline(std::cin, line))
      if (!run(fake, line)) return 0;
    // Standard input closed: serve on until a signal ends the process.
    fake.wait_until([] { return false; }, std::chrono::hours(24 * 365));
  } catch (const std::exception& e) {
    std::cerr << "fake_discord: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
