#include "discord/delivery_ledger.h"

#include <algorithm>

namespace corvane::discord {

void DeliveryLedger::new_session() {
  ++session_;
  entries_.clear();
  restored_.clear();
}

void DeliveryLedger::restore(const std::vector<Snowflake>& handled) { restored_ = handled; }

void DeliveryLedger::replay_over() { restored_.clear(); }

std::optional<DeliveryLedger::Ticket> DeliveryLedger::delivered(std::int64_t sequence, Snowflake id) {
  if (entries_.contains(sequence)) return std::nullopt;
  if (auto saved = std::find(restored_.begin(), restored_.end(), id); saved != restored_.end()) {
    restored_.erase(saved);
    // Handled by the process before: kept as handled while it lies above the low-water mark, so
    // that a save made now still names it.
    if (!entries_.empty()) entries_.emplace(sequence, Entry{id, true});
    return std::nullopt;
  }
  entries_.emplace(sequence, Entry{id, false});
  return Ticket{session_, sequence};
}

void DeliveryLedger::finished(const Ticket& ticket) {
  if (ticket.session != session_) return;
  auto it = entries_.find(ticket.sequence);
  if (it == entries_.end()) return;
  it->second.handled = true;
  // Everything handled below the first unhandled message is below the low-water mark.
  while (!entries_.empty() && entries_.begin()->second.handled) entries_.erase(entries_.begin());
}

std::int64_t DeliveryLedger::resume_sequence(std::int64_t last) const {
  // Sequences are never negative (the session refuses them), so neither is the mark.
  return entries_.empty() ? last : std::max<std::int64_t>(entries_.begin()->first - 1, 0);
}

std::vector<Snowflake> DeliveryLedger::handled_above() const {
  std::vector<Snowflake> ids;
  for (const auto& [sequence, entry] : entries_)
    if (entry.handled) ids.push_back(entry.id);
  // Saved ids that the replay has not brought yet are still above the mark.
  ids.insert(ids.end(), restored_.begin(), restored_.end());
  return ids;
}

}  // namespace corvane::discord
