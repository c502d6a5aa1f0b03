#pragma once

#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

// For co_await: the error comes back in a tuple with the results instead of
// being thrown, as errors on the data path are values.
inline constexpr auto noThrow = asio::experimental::as_tuple(asio::use_awaitable);

// A completion handler held by another thread: it keeps its executor's work
// counted, so the event loop does not run out meanwhile, and it is called on
// that executor, never on the thread that completes it.
template <typename Handler>
class PostedCompletion {
public:
    explicit PostedCompletion(Handler handler)
        : handler_(std::move(handler)),
          work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked))
    {
    }

    // Once only: the handler moves into the posted call.
    template <typename... Args>
    void post(Args... args)
    {
        asio::post(work_, [h = std::move(handler_), ... values = std::move(args)]() mutable {
            std::move(h)(std::move(values)...);
        });
    }

private:
    Handler handler_;
    // By value: prefer() hands back the executor itself when it has no such property.
    std::decay_t<decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                                       asio::execution::outstanding_work.tracked))>
        work_;
};
