#pragma once
// Every store call runs on the store's own threads and is awaited, so the I/O thread never waits
// on disk or the database; the caller resumes on its own executor.
#include "pool_call.h"
#include "store.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

namespace hsrv {

// Reads and writes queue apart: reads never wait behind writes stuck on a lock.
enum class Access { Read, Write };

struct StoreExec {
    boost::asio::any_io_executor reads;  // threads that only read
    boost::asio::any_io_executor writes;  // threads that may write (on SQLite: one)
    Store* store = nullptr;
    // A call still queued by then fails with StoreBusy and never runs; so does a read not answered
    // by then. A write that has started is always awaited to its end: what the caller is told is
    // what happened.
    std::chrono::milliseconds timeout{5000};
};

// What awaiting a store call gives: its result, or std::monostate for a call returning nothing.
template <typename F>
using StoreValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F, Store&>>, std::monostate,
                                      std::invoke_result_t<F, Store&>>;

// Runs f(store) on the store's threads; throws StoreBusy when it could not start within the
// time-out (then it never runs), or when a read is not answered within it. A write that has
// started is awaited to its end. f is copied and
// must own what it uses (capture by value). The argument is a reference on purpose: see onPool().
template <typename F>
boost::asio::awaitable<StoreValue<F>> onStore(const StoreExec& ex, const F& f, Access access = Access::Write)
{
    // mutable: some jobs keep state of their own while they run
    const auto job = [fn = f, store = ex.store]() mutable { return fn(*store); };
    // A read changes nothing, so one past its time-out is left to finish unseen; a write is
    // awaited, so that what the caller says of it is what happened.
    const auto started = access == Access::Read ? OnceStarted::Abandon : OnceStarted::Await;
    auto done = co_await onPool(access == Access::Read ? ex.reads : ex.writes, job, ex.timeout, started);
    if (!done)
        throw StoreBusy();
    co_return std::move(*done);
}

}  // namespace hsrv
