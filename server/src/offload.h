#pragma once
// Runs slow work (password hashing, file writes with fsync) on the worker pool and resumes on
// the caller's executor, so the I/O thread never waits for it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <type_traits>

namespace hsrv {

// Arguments are references/pointers on purpose: by-value arguments of a coroutine awaited in
// the same expression are destroyed twice by GCC 12.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> offload(const boost::asio::any_io_executor& pool, const F* f)
{
    namespace asio = boost::asio;
    using R = std::invoke_result_t<F>;
    auto home = co_await asio::this_coro::executor;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
        [pool, home](auto handler, const F* work) {
            asio::post(pool, [handler = std::move(handler), work, home]() mutable {
                std::exception_ptr ep;
                R result{};
                try {
                    result = (*work)();
                } catch (...) {
                    ep = std::current_exception();
                }
                asio::post(home, [handler = std::move(handler), ep, result = std::move(result)]() mutable {
                    std::move(handler)(ep, std::move(result));
                });
            });
        },
        asio::use_awaitable, f);
}

}  // namespace hsrv
