// Entry trampolines: the only functions CPython calls. Each one is generated from a
// callable's Params and a plain C++ function, and runs the same fixed flow:
//   match arguments -> borrow the object -> convert in order -> check array layouts
//   -> call the body -> build the result,
// catching every C++ exception on the way out.
//
// A body's first parameter decides the borrow: `State&` holds the object exclusively,
// `const State&` shares it. The remaining parameter types choose the converters.
#pragma once

#include <cstddef>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kit/args.hpp"
#include "kit/borrow.hpp"
#include "kit/convert.hpp"
#include "kit/errors.hpp"
#include "kit/object.hpp"
#include "kit/result.hpp"
#include "kit/type.hpp"

namespace vorla::kit {

namespace detail {

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
    using Result = R;
    using Args = std::tuple<A...>;
};

template <class Tuple>
struct DropFirst;
template <class First, class... Rest>
struct DropFirst<std::tuple<First, Rest...>> {
    using type = std::tuple<Rest...>;
};

template <bool Exclusive>
using BorrowFor = std::conditional_t<Exclusive, ExclusiveBorrow, SharedBorrow>;

// Argument I's converted value. The values are members of one aggregate, so each
// converter's result is built in its place: a std::tuple takes them as temporaries
// and moves them in, and clang moves an array view's pointer and size as one
// 16-byte load straight after the converter's two 8-byte stores, which the CPU
// cannot forward from (a stall on every call of a cheap method).
template <std::size_t I, class T>
struct Converted {
    T value;
};
template <class Seq, class... T>
struct ConvertedAll;
template <std::size_t... I, class... T>
struct ConvertedAll<std::index_sequence<I...>, T...> : Converted<I, T>... {};

template <std::size_t I, class T>
T& converted(Converted<I, T>& c) {
    return c.value;
}

// Converts the matched arguments in order (braced initialisation fixes the order),
// checks layouts, then calls `body` with the converted values.
template <const auto& P, class Args, class Body, std::size_t... I>
decltype(auto) with_converted(PyObject** slots, Body&& body, std::index_sequence<I...>) {
    [[maybe_unused]] ConvertedAll<std::index_sequence<I...>, std::decay_t<std::tuple_element_t<I, Args>>...> values{
        {convert_argument<std::decay_t<std::tuple_element_t<I, Args>>>(slots[I], P.names[I])}...};
    (check_layout(converted<I>(values)), ...);
    return body(converted<I>(values)...);
}

template <class R, class Call>
PyObject* respond(Call&& call) {
    if constexpr (std::is_void_v<R>) {
        call();
        return Py_NewRef(Py_None);
    } else {
        return to_python(call());
    }
}

// A fresh, zeroed instance of `type`; its state is not yet built.
inline PyObject* allocate(PyTypeObject* type) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    return check(alloc(type, 0));
}

// Releases an instance whose state was never constructed.
inline void discard(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// Builds State in place from the body's prvalue result, so large states never sit
// on the stack. A collected class's instance is hidden from the collector until its
// state exists.
template <class State, class Make>
PyObject* build_instance(PyTypeObject* type, Make&& make) {
    PyObject* self = allocate(type);
    if constexpr (HoldsReferences<State>) PyObject_GC_UnTrack(self);
    try {
        new (&instance<State>(self)->state) State(make());
    } catch (...) {
        discard(self);
        throw;
    }
    if constexpr (HoldsReferences<State>) PyObject_GC_Track(self);
    return self;
}

}  // namespace detail

// Instance method with arguments: METH_FASTCALL | METH_KEYWORDS.
template <const auto& P, auto Fn>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    using Traits = detail::FnTraits<decltype(Fn)>;
    using SelfRef = std::tuple_element_t<0, typename Traits::Args>;
    using State = std::remove_cvref_t<SelfRef>;
    using Args = typename detail::DropFirst<typename Traits::Args>::type;
    constexpr bool exclusive = !std::is_const_v<std::remove_reference_t<SelfRef>>;
    return guarded<PyObject*>(nullptr, [&] {
        PyObject* slots[P.names.size() > 0 ? P.names.size() : 1];
        match(matcher_for<P>(slots), args, nargs, kwnames);
        Instance<State>* obj = instance<State>(self);
        detail::BorrowFor<exclusive> borrow(obj->borrow);
        return detail::respond<typename Traits::Result>([&]() -> decltype(auto) {
            return detail::with_converted<P, Args>(
                slots, [&](auto&... a) -> decltype(auto) { return Fn(obj->state, a...); },
                std::make_index_sequence<std::tuple_size_v<Args>>{});
        });
    });
}

// Instance method without arguments: METH_NOARGS.
template <auto Fn>
PyObject* method_noargs(PyObject* self, PyObject*) noexcept {
    using Traits = detail::FnTraits<decltype(Fn)>;
    using SelfRef = std::tuple_element_t<0, typename Traits::Args>;
    using State = std::remove_cvref_t<SelfRef>;
    constexpr bool exclusive = !std::is_const_v<std::remove_reference_t<SelfRef>>;
    return guarded<PyObject*>(nullptr, [&] {
        Instance<State>* obj = instance<State>(self);
        detail::BorrowFor<exclusive> borrow(obj->borrow);
        return detail::respond<typename Traits::Result>([&]() -> decltype(auto) { return Fn(obj->state); });
    });
}

// Read-only property: the body takes `const State&`.
template <auto Fn>
PyObject* getter(PyObject* self, void*) noexcept {
    using Traits = detail::FnTraits<decltype(Fn)>;
    using State = std::remove_cvref_t<std::tuple_element_t<0, typename Traits::Args>>;
    return guarded<PyObject*>(nullptr, [&] {
        Instance<State>* obj = instance<State>(self);
        SharedBorrow borrow(obj->borrow);
        return to_python(Fn(obj->state));
    });
}

// __repr__: the body returns the text.
template <auto Fn>
PyObject* repr(PyObject* self) noexcept {
    return getter<Fn>(self, nullptr);
}

// Static method or module function: no object, every argument converted.
template <const auto& P, auto Fn>
PyObject* function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    using Traits = detail::FnTraits<decltype(Fn)>;
    using Args = typename Traits::Args;
    return guarded<PyObject*>(nullptr, [&] {
        PyObject* slots[P.names.size() > 0 ? P.names.size() : 1];
        match(matcher_for<P>(slots), args, nargs, kwnames);
        return detail::respond<typename Traits::Result>([&]() -> decltype(auto) {
            return detail::with_converted<P, Args>(
                slots, [&](auto&... a) -> decltype(auto) { return Fn(a...); },
                std::make_index_sequence<std::tuple_size_v<Args>>{});
        });
    });
}

// Static factory: like a function, but the body returns the state of a new object of
// the class wrapping that state.
template <const auto& P, auto Fn>
PyObject* factory(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    using Traits = detail::FnTraits<decltype(Fn)>;
    using Args = typename Traits::Args;
    using State = typename Traits::Result;
    return guarded<PyObject*>(nullptr, [&] {
        PyObject* slots[P.names.size() > 0 ? P.names.size() : 1];
        match(matcher_for<P>(slots), args, nargs, kwnames);
        return detail::with_converted<P, Args>(
            slots,
            [&](auto&... a) {
                return detail::build_instance<State>(ClassOf<State>::type, [&] { return Fn(a...); });
            },
            std::make_index_sequence<std::tuple_size_v<Args>>{});
    });
}

// tp_new: the body converts and checks its arguments and returns the new state.
template <const auto& P, auto Fn>
PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    using Traits = detail::FnTraits<decltype(Fn)>;
    using Args = typename Traits::Args;
    using State = typename Traits::Result;
    return guarded<PyObject*>(nullptr, [&] {
        PyObject* slots[P.names.size() > 0 ? P.names.size() : 1];
        match(matcher_for<P>(slots), args, kwargs);
        return detail::with_converted<P, Args>(
            slots,
            [&](auto&... a) {
                return detail::build_instance<State>(type, [&] { return Fn(a...); });
            },
            std::make_index_sequence<std::tuple_size_v<Args>>{});
    });
}

}  // namespace vorla::kit
