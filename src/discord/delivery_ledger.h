// Which delivered messages of one gateway session are handled, and so from which sequence number
// a later process must resume it. Free of I/O.
//
// A resumed session replays every event after the sequence sent in RESUME. A message whose
// handling is not over when the process ends (cut by the stop bound, delivered after the stop
// began, or cut by a crash) must be replayed to the next process, and one whose handling is over
// must not be handled again. So the sequence to save is the low-water mark: the last one below
// which every delivered message is handled. Messages above it that are handled already go along
// by id, and the next process skips them when the replay brings them again.
#pragma once

#include "discord/model.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace corvane::discord {

class DeliveryLedger {
 public:
  // One delivered message, to be reported handled. A ticket of an earlier session is ignored.
  struct Ticket {
    std::uint64_t session = 0;
    std::int64_t sequence = 0;
  };

  // A new session begins: nothing of the earlier one counts any more.
  void new_session();
  // The session was resumed from a save whose `handled` messages the replay may bring again.
  void restore(const std::vector<Snowflake>& handled);
  // The replay is over (RESUMED came): the saved ids it did not bring cannot come any more.
  void replay_over();

  // A message delivered at `sequence`. Nothing when the replay of a restored session brings a
  // message handled already, or a sequence comes twice; otherwise its ticket, and it counts as unhandled until finished() is called.
  std::optional<Ticket> delivered(std::int64_t sequence, Snowflake id);
  // The handling of the ticket's message is over.
  void finished(const Ticket& ticket);

  // The sequence to resume from, when `last` is the last one received: every unhandled message
  // lies above it.
  std::int64_t resume_sequence(std::int64_t last) const;
  // The handled messages above resume_sequence(), oldest first.
  std::vector<Snowflake> handled_above() const;

 private:
  struct Entry {
    Snowflake id = 0;
    bool handled = false;
  };

  std::uint64_t session_ = 0;
  // From the first unhandled message on, by sequence; handled ones before it are dropped.
  std::map<std::int64_t, Entry> entries_;
  std::vector<Snowflake> restored_;  // saved ids not yet met again in the replay, in saved order
};

}  // namespace corvane::discord
