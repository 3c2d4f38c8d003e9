// One shard: its gateway connections one after the other, its session, its pacing, its saved
// session and its status, on a strand of its own. The client makes one for each shard of its range.
#pragma once

#include "discord/client.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/result.hpp>

#include <memory>

namespace corvane::discord {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

class Shard {
 public:
  virtual ~Shard() = default;
  virtual const Strand& strand() const = 0;
  // Connects, runs and reconnects until the shard stops for good, keeping the saved session up
  // to date meanwhile. On the strand.
  virtual boost::asio::awaitable<boost::system::result<void, Error>> run() = 0;
  // The graceful stop (Client::shutdown). On the strand; once.
  virtual void begin_stop() = 0;
};

// The `index`th shard of the client's range; its handlings run on `handlers`.
std::shared_ptr<Shard> make_shard(std::shared_ptr<Client::State> state, unsigned index, Strand strand,
                                  boost::asio::any_io_executor handlers);

}  // namespace corvane::discord
