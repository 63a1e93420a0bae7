#pragma once
// Runs a function on another pool's threads and resumes the awaiting coroutine on its own
// executor, within a time-out: the one way the I/O thread waits for work done elsewhere.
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

// What a call running past its time-out means to its caller.
enum class OnceStarted {
    Await,  // its outcome must be known (a write): awaited to its end, however long it takes
    Abandon,  // only advice (a shared counter): the caller goes on without it
};

// f()'s result, or std::monostate for an f returning nothing.
template <typename F>
using PoolValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate, std::invoke_result_t<F>>;

// f() on `pool`; resumes with its result, or with nothing once `timeout` has passed (a call not
// started by then never runs). f's exceptions reach the caller. f is copied and must own what
// it uses (the caller may be gone when it runs). The argument is a reference on purpose: by-value
// arguments of a coroutine awaited in the same expression are destroyed twice by GCC 12.
template <typename F>
boost::asio::awaitable<std::optional<PoolValue<F>>> onPool(const boost::asio::any_io_executor& pool, const F& f,
                                                           std::chrono::milliseconds timeout, OnceStarted started)
{
    namespace asio = boost::asio;
    using V = PoolValue<F>;
    using R = std::shared_ptr<V>;  // null: timed out
    auto home = co_await asio::this_coro::executor;
    R answer = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
        [&pool, home, timeout, started](auto handler, const F* work) {
            using H = decltype(handler);
            enum State : int { Queued, Running, Answered };
            struct Call {
                Call(F fn, H h, const asio::any_io_executor& at) : fn(std::move(fn)), handler(std::move(h)), timer(at)
                { }
                F fn;
                std::optional<H> handler;  // the I/O thread's: called once, by the timer or the call
                asio::steady_timer timer;
                std::atomic<int> state{Queued};
            };
            auto call = std::make_shared<Call>(*work, std::move(handler), home);
            call->timer.expires_after(timeout);
            call->timer.async_wait([call, started](const boost::system::error_code& ec) {
                if (ec || !call->handler)
                    return;
                int queued = Queued;
                // Once running, a call whose outcome must be known is awaited instead.
                if (!call->state.compare_exchange_strong(queued, Answered) && started == OnceStarted::Await)
                    return;
                auto h = std::move(*call->handler);
                call->handler.reset();
                std::move(h)(nullptr, nullptr);
            });
            asio::post(pool, [call, home] {
                int queued = Queued;
                if (!call->state.compare_exchange_strong(queued, Running))
                    return;  // its caller was told it timed out: it must not happen after all
                std::exception_ptr ep;
                R result;
                try {
                    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
                        call->fn();
                        result = std::make_shared<V>();
                    } else {
                        result = std::make_shared<V>(call->fn());
                    }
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
    if (!answer)
        co_return std::nullopt;
    co_return std::move(*answer);
}

}  // namespace hsrv
