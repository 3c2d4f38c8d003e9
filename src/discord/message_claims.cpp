/*
 * Grants a claim on every message at once and records nothing, so finishing or releasing one has
 * no effect.
 */
#include "discord/coordination.h"

namespace corvane::discord {
namespace {

class AlwaysOwn final : public MessageClaims {
 public:
  boost::asio::awaitable<bool> claim(Snowflake) override { co_return true; }
  void finished(Snowflake) override {}
  void released(Snowflake) override {}
};

}  // namespace

std::shared_ptr<MessageClaims> in_process_claims() { return std::make_shared<AlwaysOwn>(); }

}  // namespace corvane::discord
