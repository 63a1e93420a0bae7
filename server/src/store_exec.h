#pragma once
// Every store call runs on the store's own threads and is awaited, so the I/O thread never waits
// on disk or the database; the caller resumes on its own executor.
#include "store.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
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
    // A call still queued by then fails with StoreBusy and never runs. One that has started is
    // always awaited to its end: what the caller is told is what happened.
    std::chrono::milliseconds timeout{5000};
};

// What awaiting a store call gives: its result, or std::monostate for a call returning nothing.
template <typename F>
using StoreValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F, Store&>>, std::monostate,
                                      std::invoke_result_t<F, Store&>>;

// Runs f(store) on the store's threads. f is copied and must own what it uses (capture by
// value): the caller may be gone (its link closed) by the time f runs. The argument is a
// reference on purpose: see offload().
template <typename F>
boost::asio::awaitable<StoreValue<F>> onStore(const StoreExec& ex, const F& f, Access access = Access::Write)
{
    namespace asio = boost::asio;
    using V = StoreValue<F>;
    auto home = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, V)>(
        [&ex, home, access](auto handler, const F* work) {
            using H = decltype(handler);
            enum State : int { Queued, Running, Abandoned };
            struct Call {
                Call(F fn, H h, const asio::any_io_executor& at) : fn(std::move(fn)), handler(std::move(h)), timer(at)
                { }
                F fn;
                H handler;  // the I/O thread's: called once, by the timer or by the finished call
                asio::steady_timer timer;
                std::atomic<int> state{Queued};
            };
            auto call = std::make_shared<Call>(*work, std::move(handler), home);
            call->timer.expires_after(ex.timeout);
            call->timer.async_wait([call](const boost::system::error_code& ec) {
                int queued = Queued;
                if (ec || !call->state.compare_exchange_strong(queued, Abandoned))
                    return;  // finished, or running: the caller waits for its outcome
                std::move(call->handler)(std::make_exception_ptr(StoreBusy()), V{});
            });
            asio::post(access == Access::Read ? ex.reads : ex.writes, [call, store = ex.store, home] {
                int queued = Queued;
                if (!call->state.compare_exchange_strong(queued, Running))
                    return;  // the caller was told busy: it must not happen after all
                std::exception_ptr ep;
                V result{};
                try {
                    if constexpr (std::is_void_v<std::invoke_result_t<F, Store&>>)
                        call->fn(*store);
                    else
                        result = call->fn(*store);
                } catch (...) {
                    ep = std::current_exception();
                }
                asio::post(home, [call, ep, result = std::move(result)]() mutable {
                    call->timer.cancel();
                    std::move(call->handler)(ep, std::move(result));
                });
            });
        },
        asio::use_awaitable, &f);
}

}  // namespace hsrv
