// Where new long-lived work goes: a message's handling, and the connections it uses. A runtime's
// workers each run an io_context of their own; a strand made here goes to the worker that
// runtime/placement.h picks by the workers' recent load, so that the work spreads over as many
// threads as it needs while each piece of it stays on one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <time.h>

#include <vector>

namespace corvane {

// A new strand on the worker context picked among those that `executor`'s context belongs to; on that
// context itself when it belongs to no runtime (a test's own io_context). Inside a strand, the
// strand's context counts: the new strand is never nested in the caller's.
boost::asio::any_io_executor spread_strand(const boost::asio::any_io_executor& executor);

// A new strand on `executor`'s own context (a connection's, one for a handling of its own); inside
// a strand, on the strand's context or inner executor: never nested in the caller's strand, to
// whose work what is made here would otherwise stay tied (a pooled connection to whoever opened
// it). One straight on an io_context's executor costs far less per completion than one on the
// type-erased executor.
boost::asio::any_io_executor own_strand(const boost::asio::any_io_executor& executor);

// The io_context under `executor`, through one strand at most; null for any other executor.
boost::asio::io_context* io_context_of(const boost::asio::any_io_executor& executor);

// The worker contexts that `executor`'s context belongs to, in order; that context alone when it
// belongs to no runtime; none for an executor on no io_context.
std::vector<boost::asio::io_context*> worker_contexts(const boost::asio::any_io_executor& executor);

// Makes `contexts` one group for `spread_strand`, in this order; `cpu_clocks[i]` is the CPU-time
// clock of the thread that runs `contexts[i]` (pthread_getcpuclockid). Each context keeps the
// group until it is destroyed.
void spread_over(const std::vector<boost::asio::io_context*>& contexts, const std::vector<clockid_t>& cpu_clocks);

}  // namespace corvane
