#include "kit/sequence.hpp"

#include "kit/limits.hpp"

namespace vorla::kit {

namespace {

// The bound on all the lists together: the outer list's own length keeps the
// usual "must have at most ... elements".
[[noreturn, gnu::cold]] void too_many_in_total(const char* name) {
    raise_value_error(format("{} must hold at most {} indices in total", name, kMaxSize));
}

// Appends the `n` items of `seq` (n read by the caller), each an unsigned integer.
void append_unsigned(PyObject* seq, std::size_t n, std::uint64_t max, std::vector<std::uint64_t>& out) {
    for (std::size_t i = 0; i < n; ++i) {
        Object item = Object::steal(check(PySequence_GetItem(seq, static_cast<Py_ssize_t>(i))));
        out.push_back(to_unsigned(item.get(), max));
    }
}

}  // namespace

std::vector<std::uint64_t> to_unsigned_sequence(PyObject* obj, const char* name, std::uint64_t max) {
    const std::size_t n = sequence_length(obj, name);
    std::vector<std::uint64_t> values;
    values.reserve(n);
    append_unsigned(obj, n, max, values);
    return values;
}

std::vector<std::vector<std::uint64_t>> to_unsigned_lists(PyObject* obj, const char* name, std::uint64_t max) {
    const std::size_t n = sequence_length(obj, name);
    // First the lengths alone, so an oversized total is refused before any integer
    // is read.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Object inner = Object::steal(check(PySequence_GetItem(obj, static_cast<Py_ssize_t>(i))));
        total += sequence_size(inner.get());
        if (total > kMaxSize) too_many_in_total(name);
    }
    // Then the values. An item's __index__ may have changed the lists meanwhile,
    // so the lengths are read again and the total bound kept.
    std::vector<std::vector<std::uint64_t>> lists;
    lists.reserve(n);
    total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Object inner = Object::steal(check(PySequence_GetItem(obj, static_cast<Py_ssize_t>(i))));
        const std::size_t m = sequence_size(inner.get());
        total += m;
        if (total > kMaxSize) too_many_in_total(name);
        std::vector<std::uint64_t>& values = lists.emplace_back();
        values.reserve(m);
        append_unsigned(inner.get(), m, max, values);
    }
    return lists;
}

}  // namespace vorla::kit
