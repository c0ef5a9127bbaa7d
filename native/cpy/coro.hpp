// Native coroutine objects whose bodies are C++20 coroutines.
//
// A body is a C++ coroutine returning `coro_body`:
//
//     coro_body add_later(ref a, ref b) {
//         ref sleep = ...;                       // asyncio.sleep
//         co_await ref::checked(PyObject_CallOneArg(sleep.get(), zero));
//         co_return ref::checked(PyNumber_Add(a.get(), b.get()));
//     }
//
// and becomes a Python coroutine object with `make_coroutine(body, name,
// qualname)`. Calling the C++ function only stores its arguments: the body
// starts when the coroutine object is first sent None (awaited or run as a
// task).
//
// Rules of use:
//  * `co_await x` takes a `ref` to any Python awaitable and behaves as
//    `yield from x.__await__()`: values the awaited iterator yields go out of
//    the coroutine's `send`, values sent in go to the iterator, `throw` and
//    `close` are forwarded to it. The result of the await is the value of its
//    StopIteration (a new reference, never empty). Any other exception is
//    thrown at the `co_await` as `error_already_set` with the Python error
//    pending, so a body can catch it. In the handler the error is still
//    pending: test it with `error_matches` or take it with `py_error::fetch()`
//    before calling anything else in Python; `py_error::rethrow()` or a plain
//    `throw;` (while still pending) lets it go on.
//    `co_await` of another `coro_body` runs that body as a nested coroutine.
//  * A body finishes with `co_return value;` (a `ref`; `co_return nullptr;`
//    is None) or by letting `error_already_set` (or any C++ exception, which
//    is translated) escape; the coroutine then raises that Python exception.
//  * `co_await` is not allowed inside a C++ catch handler: note the error in
//    the handler (fetch it, set a flag) and await after it.
//  * Take owned Python arguments as `ref` by value. Such parameters are
//    visited by the garbage collector (see below); a `const ref&` or a
//    `PyObject*` parameter is not owned by the frame and must not be used.
//  * A coroutine that is dropped while suspended is closed, as CPython closes
//    a dropped coroutine: the awaited iterator is closed, then GeneratorExit
//    is raised at the `co_await`, so catch handlers and `async_with` run
//    (an `async with` block awaits __aexit__ on the way out). A body must
//    let GeneratorExit go on: awaiting something that suspends again makes
//    the close fail with "coroutine ignored GeneratorExit", which is reported
//    as unraisable, and the C++ frame is then destroyed without resuming it.
//    Destroying the frame runs the destructors of the live locals and
//    parameters (references dropped, buffers released).
//  * Unlike Python code, a catch handler does not set sys.exc_info(), so an
//    exception raised from it gets no implicit __context__ (async_with sets
//    the context of an exception raised by __aexit__ itself).
//  * A nested body (`co_await some_body(...)`) runs as a coroutine object of
//    its own, named like the coroutine that awaits it; native coroutine
//    objects awaited by a body are driven by direct calls, without the
//    __await__ iterator.
//
// Garbage collection: the coroutine object visits its body's `ref`
// parameters (up to `max_tracked_params`), the iterator it is awaiting and
// the values in transit. References held only in local variables are not
// visited: a reference cycle that runs through such a local (and not through a
// parameter or the awaited iterator) is not collectable.
//
// Everything here runs with the GIL held, on the thread that drives the
// coroutine.
#pragma once

#include "cpy/convert.hpp"
#include "cpy/errors.hpp"
#include "cpy/ref.hpp"

#include <array>
#include <coroutine>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace velder::py {

class coro_body;

namespace detail {

class coro_promise;

// The awaiter behind `co_await` of a Python awaitable.
class python_awaiter {
public:
    explicit python_awaiter(ref awaitable) noexcept : held_(std::move(awaitable)) {}
    // Fetches the awaitable's iterator and runs its first step; true when
    // that step already finished it. Throws error_already_set.
    bool await_ready();
    void await_suspend(std::coroutine_handle<coro_promise> h) noexcept;
    // The awaited value; throws error_already_set with the exception that
    // the iterator (or a throw into the coroutine) raised.
    ref await_resume();

private:
    ref held_;   // the awaitable, then the iterator once it suspends
    ref value_;  // the first yielded value, or the result when ready
    coro_promise* promise_ = nullptr;
};

// Nothing is resumed by hand: the coroutine object drives the frame.
class coro_promise {
public:
    static constexpr std::size_t max_tracked_params = 8;

    coro_promise() noexcept = default;
    // Records the body's `ref` parameters (the frame's own copies) for the
    // garbage collector.
    template <class... Args>
    explicit coro_promise(Args&... args) noexcept {
        (track(args), ...);
    }

    coro_body get_return_object() noexcept;
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(ref value) noexcept { result = std::move(value); }
    void return_value(std::nullptr_t) noexcept {}
    void unhandled_exception() noexcept;

    python_awaiter await_transform(ref awaitable) noexcept {
        return python_awaiter(std::move(awaitable));
    }
    python_awaiter await_transform(coro_body&& body);
    // Ownership of a bare pointer is unclear: wrap it in a ref.
    void await_transform(PyObject*) = delete;

    int traverse(visitproc visit, void* arg) const noexcept;

    // The driver's view (native/cpy/coro.cpp).
    ref delegate;        // iterator awaited at the current suspension point
    ref yielded;         // what it yielded, handed out by the driver
    ref result;          // the co_return value
    ref input;           // value to resume the body with
    py_error error;      // exception to resume with, or the body's own at the end
    PyObject* owner = nullptr;  // borrowed: the coroutine object driving this

private:
    template <class T>
    void track(T& arg) noexcept {
        if constexpr (std::is_same_v<T, ref>) {
            if (ntracked_ < max_tracked_params) tracked_[ntracked_++] = &arg;
        }
    }
    std::array<const ref*, max_tracked_params> tracked_{};
    std::size_t ntracked_ = 0;
};

}  // namespace detail

// The return type of a body: owns the C++ frame until `make_coroutine` hands
// it to a coroutine object. Move-only.
class [[nodiscard]] coro_body {
public:
    using promise_type = detail::coro_promise;
    using handle_type = std::coroutine_handle<promise_type>;

    coro_body(coro_body&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    coro_body& operator=(coro_body&& o) noexcept {
        coro_body tmp(std::move(o));
        std::swap(h_, tmp.h_);
        return *this;
    }
    coro_body(const coro_body&) = delete;
    coro_body& operator=(const coro_body&) = delete;
    ~coro_body() {
        if (h_) h_.destroy();
    }

    // Gives up the frame: the caller destroys it.
    [[nodiscard]] handle_type release() noexcept { return std::exchange(h_, {}); }

private:
    friend class detail::coro_promise;
    explicit coro_body(handle_type h) noexcept : h_(h) {}
    handle_type h_;
};

inline coro_body detail::coro_promise::get_return_object() noexcept {
    return coro_body(coro_body::handle_type::from_promise(*this));
}

// Returns a new coroutine object that runs `body`, with the given __name__
// and __qualname__ (str objects, borrowed). Throws error_already_set.
[[nodiscard]] ref make_coroutine(coro_body body, PyObject* name, PyObject* qualname);
// The same with names given as UTF-8 text.
[[nodiscard]] ref make_coroutine(coro_body body, const char* name, const char* qualname);

// What the first step of a coroutine made by `make_started_coroutine` gives:
// its result (the coroutine finishes without a body), or a body that runs
// from there on. An error is thrown as error_already_set.
class [[nodiscard]] first_step {
public:
    static first_step finish(ref value) noexcept { return first_step(std::move(value)); }
    static first_step go_on(coro_body body) noexcept { return first_step(std::move(body)); }

    first_step(first_step&&) noexcept = default;
    first_step& operator=(first_step&&) noexcept = default;

    [[nodiscard]] bool finished() const noexcept { return !body_; }
    [[nodiscard]] ref take_value() noexcept { return std::move(value_); }
    [[nodiscard]] coro_body::handle_type take_body() noexcept { return body_->release(); }

private:
    explicit first_step(ref value) noexcept : value_(std::move(value)) {}
    explicit first_step(coro_body body) noexcept : body_(std::move(body)) {}
    ref value_;
    std::optional<coro_body> body_;
};

// The first step of such a coroutine: runs when it is first sent None, with
// the two objects given to make_started_coroutine (borrowed from the
// coroutine, which keeps them until the step has run).
using first_step_fn = first_step (*)(PyObject* a, PyObject* b);

// A coroutine object whose first step is a plain function instead of a
// body: most calls finish in that step, and then no C++ coroutine frame is
// made at all; a step that has to wait hands on a body, which the object
// then drives like any other. It behaves exactly as make_coroutine's (it
// holds `a` and `b`, either may be NULL, until the step has run; it warns
// when dropped before it started). Throws error_already_set.
[[nodiscard]] ref make_started_coroutine(first_step_fn step, PyObject* a, PyObject* b, PyObject* name,
                                         PyObject* qualname);

// Readies the coroutine types and registers the coroutine type with
// collections.abc.Coroutine (asyncio.iscoroutine). Idempotent; module
// initialisation calls it, and make_coroutine does on first use. Throws
// error_already_set.
void ready_coroutine_types();

// The coroutine type (ready once ready_coroutine_types has run).
[[nodiscard]] PyTypeObject* coroutine_type() noexcept;

namespace detail {
// Looks `name` up on the type of `obj` and binds it to `obj`, as Python does
// for special methods; AttributeError carrying the name when it is missing.
ref lookup_special(PyObject* obj, const char* name);
}  // namespace detail

// The asynchronous with statement, as an awaitable nested body:
//
//     coro_body with = async_with(cond, [cond] { ...plain code... });
//     co_await std::move(with);
//     coro_body waits = async_with(cond, [cond] { return ref::checked(...awaitable...); });
//     coro_body nested = async_with(cond, [cond] { return some_body(cond); });
//
// (Built into a named local first: g++ 12 releases temporaries of a
// co_await full-expression that live across the suspension one time too
// many, which the captured references would be.)
//
// Looks up __aexit__ and then __aenter__ on the type of `manager`, awaits
// __aenter__(), runs `block` (awaiting what it returns when that is a
// coro_body or a `ref` to a Python awaitable; a block may also take the value
// of __aenter__ as a `ref`), then awaits
// __aexit__(None, None, None); after an exception in the block it awaits
// __aexit__(type, value, traceback) instead, and a true result suppresses the
// exception. `block` is copied into the nested frame. Capture by value what
// the block uses: the nested coroutine can be driven after the caller is
// gone (it is the caller's cr_await), so a reference into the caller's frame
// may dangle. A block that awaits should return the body of a function
// taking its references by value, not be a coroutine lambda with captures.
template <class Block>
coro_body async_with(ref manager, Block block) {
    ref exit = detail::lookup_special(manager.get(), "__aexit__");
    ref enter = detail::lookup_special(manager.get(), "__aenter__");
    ref entered = co_await ref::checked(PyObject_CallNoArgs(enter.get()));
    enter.reset();
    py_error failure;
    try {
        if constexpr (std::is_invocable_v<Block&, ref>) {
            using R = std::invoke_result_t<Block&, ref>;
            if constexpr (std::is_same_v<R, coro_body> || std::is_same_v<R, ref>)
                co_await block(std::move(entered));
            else
                block(std::move(entered));
        } else {
            using R = std::invoke_result_t<Block&>;
            if constexpr (std::is_same_v<R, coro_body> || std::is_same_v<R, ref>)
                co_await block();
            else
                block();
        }
    } catch (...) {
        translate_current_exception();
        failure = py_error::fetch();
    }
    if (failure.empty()) {
        co_await ref::checked(PyObject_CallFunctionObjArgs(exit.get(), Py_None, Py_None, Py_None, nullptr));
        co_return nullptr;
    }
    PyObject* tb = failure.traceback() ? failure.traceback() : Py_None;  // borrowed
    ref exit_call = ref::steal(PyObject_CallFunctionObjArgs(exit.get(), failure.type(), failure.value(), tb, nullptr));
    ref suppress;
    bool exit_failed = !exit_call;
    if (!exit_failed) {
        try {
            suppress = co_await std::move(exit_call);
        } catch (const error_already_set&) {
            exit_failed = true;
        }
    }
    if (exit_failed) {
        failure.chain_into_pending();
        throw error_already_set{};
    }
    if (as_bool(suppress.get())) co_return nullptr;
    failure.rethrow();
}

}  // namespace velder::py
