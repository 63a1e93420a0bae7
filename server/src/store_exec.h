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

struct StoreExec {
    boost::asio::any_io_executor pool;  // the store's threads
    Store* store = nullptr;
    std::chrono::milliseconds timeout{5000};  // a call not answered by then fails with StoreBusy
};

// What awaiting a store call gives: its result, or std::monostate for a call returning nothing.
template <typename F>
using StoreValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F, Store&>>, std::monostate,
                                      std::invoke_result_t<F, Store&>>;

// Runs f(store) on the store's threads. f is copied and must own what it uses (capture by
// value): a call that times out leaves its caller at once, while f may still run later, or is
// skipped when it had not started. The argument is a reference on purpose: see offload().
template <typename F> boost::asio::awaitable<StoreValue<F>> onStore(const StoreExec& ex, const F& f)
{
    namespace asio = boost::asio;
    using V = StoreValue<F>;
    auto home = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, V)>(
        [&ex, home](auto handler, const F* work) {
            using H = decltype(handler);
            struct Call {
                Call(F fn, H h, const asio::any_io_executor& at) : fn(std::move(fn)), handler(std::move(h)), timer(at)
                { }
                F fn;
                std::optional<H> handler;  // the I/O thread's: taken by whichever ends the wait first
                asio::steady_timer timer;
                std::atomic<bool> abandoned{false};
            };
            auto call = std::make_shared<Call>(*work, std::move(handler), home);
            call->timer.expires_after(ex.timeout);
            call->timer.async_wait([call](const boost::system::error_code& ec) {
                if (ec || !call->handler)
                    return;
                call->abandoned = true;
                auto h = std::move(*call->handler);
                call->handler.reset();
                std::move(h)(std::make_exception_ptr(StoreBusy()), V{});
            });
            asio::post(ex.pool, [call, store = ex.store, home] {
                if (call->abandoned)
                    return;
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
                    if (!call->handler)
                        return;
                    auto h = std::move(*call->handler);
                    call->handler.reset();
                    std::move(h)(ep, std::move(result));
                });
            });
        },
        asio::use_awaitable, &f);
}

}  // namespace hsrv
