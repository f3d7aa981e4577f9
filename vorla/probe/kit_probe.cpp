// A test-only extension that exposes each binding-kit converter, the matcher with
// defaults, the number styles and the internal-error path directly, so the test
// suite can pin their exact behaviour independently of any one class. Built only
// with -DVORLA_KIT_PROBE=ON; never part of the vorla module.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kit/coerce.hpp"
#include "kit/either.hpp"
#include "kit/format.hpp"
#include "kit/method.hpp"
#include "kit/type.hpp"

namespace vorla::probe {

namespace {

// Passes Python arguments through one converter at a time and hands back something simple to
// compare: the value itself, a size, a sum or a copy. Each entry of kFunctions joins a parameter
// record to a small C++ function whose argument type selects the converter. Counter adds an object
// with state, so that changing one instance while reading another can be exercised. The init
// function at the end imports NumPy, creates the module and attaches the class, in that order.
template <class T>
T identity(T v) {
    return v;
}

std::size_t sequence_length(const std::vector<float>& v) { return v.size(); }
double sequence_sum(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s;
}

// Returns the length with the sum, so a view with the wrong extent shows up even when the extra
// elements are zero. The sum is kept in double to avoid float rounding as it grows.
std::tuple<std::size_t, double> vector_f32(const kit::Vector<float>& v) {
    double s = 0.0;
    for (float x : v) s += static_cast<double>(x);
    return {v.size, s};
}

std::tuple<std::size_t, double> vector_f64(const kit::Vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return {v.size, s};
}

// Copies a strided (any layout) block into a new C-ordered array.
kit::NewArray<float> strided_copy(const kit::Strided<float>& b) {
    kit::NewArray<float> out = kit::new_array<float>(b.rows, b.cols);
    // Elements are fetched through b(r, c), which leaves the strides to the view, while the output
    // index r * cols + c is packed. For 3 columns, element (1, 2) lands at 5.
    for (std::size_t r = 0; r < b.rows; ++r)
        for (std::size_t c = 0; c < b.cols; ++c) out.data[r * b.cols + c] = b(r, c);
    return out;
}

kit::NewArray<float> block_copy(const kit::Block<float>& b) {
    kit::NewArray<float> out = kit::new_array<float>(b.rows, b.cols);
    // Walks the data as one flat run and ignores strides, so unlike strided_copy it depends on the
    // rows lying back to back.
    for (std::size_t i = 0; i < b.rows * b.cols; ++i) out.data[i] = b.data[i];
    return out;
}

// A stack of matrices copied through the 3-D result builder.
kit::NewArray<double> stack_copy(const kit::Stack<double>& s) {
    kit::NewArray<double> out = kit::new_array<double>(s.count, s.rows, s.cols);
    // One flat index covers all three dimensions because source and result share the same packed
    // order.
    for (std::size_t i = 0; i < s.count * s.rows * s.cols; ++i) out.data[i] = s.data[i];
    return out;
}

// An array-like as float64: its shape as text and its values in C order.
std::tuple<std::string, std::size_t> coerced_shape(const kit::Coerced<double>& a) {
    return {kit::shape_text(a.ndim, a.dims), a.size()};
}
kit::NewArray<double> coerced_values(const kit::Coerced<double>& a) {
    // The result is flat whatever the input's shape: a 2 by 3 input gives 6 values, and the shape
    // has to be read through coerced_shape.
    kit::NewArray<double> out = kit::new_array<double>(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out.data[i] = a.data[i];
    return out;
}

std::tuple<double, double> pair(const std::array<double, 2>& p) { return {p[0], p[1]}; }

// Which form a one-or-many argument took, and its value (One) or its sum (Many).
std::tuple<std::string, double> real_or_array(const kit::OneOrMany<double, kit::Vector<float>>& v) {
    // Alternative 0 is the single value. It must be ruled out before std::get<1> below, which
    // throws when the variant holds the other form.
    if (v.value.index() == 0) return {"one", std::get<0>(v.value)};
    double s = 0.0;
    for (float x : std::get<1>(v.value)) s += static_cast<double>(x);
    return {"many", s};
}
std::tuple<std::string, double> real_or_pair(const kit::OneOrMany<double, std::array<double, 2>>& v) {
    if (v.value.index() == 0) return {"one", std::get<0>(v.value)};
    const auto& p = std::get<1>(v.value);
    return {"many", p[0] + p[1]};
}

// Returns the arguments untouched, so a caller can see what an omitted c or d became: an empty
// optional.
std::tuple<double, double, std::optional<double>, std::optional<std::string>> defaults(
    double a, double b, std::optional<double> c, std::optional<std::string> d) {
    return {a, b, c, d};
}

std::string real32(float v) { return kit::real(v); }
std::string real64(double v) { return kit::real(v); }
std::string fixed(double v, std::uint32_t decimals) { return kit::fixed(v, static_cast<int>(decimals)); }
std::string exponent(double v, std::uint32_t digits) { return kit::exponent(v, static_cast<int>(digits)); }

// Takes no input and produces no result; its whole purpose is to leave through the kit's
// internal-error path with a known message.
void internal_check() { kit::raise_internal("probe", "probe internal check failed: value 3"); }

// A stateful class to exercise borrows and the instance converter.
struct Counter {
    double total = 0.0;  // sum of everything added
};

Counter make_counter() { return Counter{}; }
void add(Counter& c, double v) { c.total += v; }
// One call needs one Counter to change and another only to read, so passing the same object twice
// makes the two borrows meet. With totals 2 and 5 it returns 7 and leaves the second at 5.
double absorb(Counter& c, const kit::Shared<Counter>& other) {
    c.total += other->total;
    return c.total;
}
double total(const Counter& c) { return c.total; }
std::string counter_repr(const Counter& c) { return kit::format("Counter(total={})", c.total); }

// The records are constexpr objects at namespace scope because they are passed as template
// arguments to kit::function and kit::method.
constexpr kit::Params<1> kValue{"take()", {"value"}};
constexpr kit::Params<1> kInput{"take_array()", {"input"}};
// The trailing 2 matches the two leading parameters that are not std::optional.
constexpr kit::Params<4> kDefaults{"defaults()", {"a", "b", "c", "d"}, 2};
constexpr kit::Params<2> kStyle{"style()", {"value", "digits"}};
constexpr kit::Params<0> kNone{"internal_check()", {}};
constexpr kit::Params<0> kNew{"Counter.__new__()", {}};
constexpr kit::Params<1> kAdd{"Counter.add()", {"value"}};
constexpr kit::Params<1> kAbsorb{"Counter.absorb()", {"other"}};

// The name is joined to the signature text by literal concatenation, so it must be a string
// literal. A function whose template arguments contain a bare comma would be split into two macro
// arguments.
#define PROBE_FN(name, params, fn) kit::fastcall_def(name, kit::function<params, fn>, name "()\n--\n\n")

// The interpreter walks this table until it meets the null entry, so new rows go above it.
PyMethodDef kFunctions[] = {
    PROBE_FN("f32", kValue, identity<float>),
    PROBE_FN("f64", kValue, identity<double>),
    PROBE_FN("u64", kValue, identity<std::uint64_t>),
    PROBE_FN("u32", kValue, identity<std::uint32_t>),
    PROBE_FN("u8", kValue, identity<std::uint8_t>),
    PROBE_FN("i64", kValue, identity<std::int64_t>),
    PROBE_FN("i32", kValue, identity<std::int32_t>),
    PROBE_FN("i8", kValue, identity<std::int8_t>),
    PROBE_FN("string", kValue, identity<std::string>),
    PROBE_FN("sequence_f32", kValue, sequence_length),
    PROBE_FN("sequence_f64", kValue, sequence_sum),
    PROBE_FN("vector_f32", kInput, vector_f32),
    PROBE_FN("vector_f64", kInput, vector_f64),
    PROBE_FN("strided_f32", kInput, strided_copy),
    PROBE_FN("block_f32", kInput, block_copy),
    PROBE_FN("stack_f64", kInput, stack_copy),
    PROBE_FN("coerced_shape", kValue, coerced_shape),
    PROBE_FN("coerced_values", kValue, coerced_values),
    PROBE_FN("pair", kValue, pair),
    PROBE_FN("real_or_array", kValue, real_or_array),
    PROBE_FN("real_or_pair", kValue, real_or_pair),
    PROBE_FN("defaults", kDefaults, defaults),
    PROBE_FN("real32", kValue, real32),
    PROBE_FN("real64", kValue, real64),
    PROBE_FN("fixed", kStyle, fixed),
    PROBE_FN("exponent", kStyle, exponent),
    PROBE_FN("internal_check", kNone, internal_check),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kCounterMethods[] = {
    kit::fastcall_def("add", kit::method<kAdd, add>, "add($self, value)\n--\n\n"),
    kit::fastcall_def("absorb", kit::method<kAbsorb, absorb>, "absorb($self, other)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kCounterProperties[] = {
    kit::property_def("total", kit::getter<total>, "Get the total."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The 0 declares that the module keeps no state of its own. The slots pointer must stay null,
// because PyModule_Create rejects a definition with slots.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_vorla_kit_probe", "Binding-kit probe for the test suite.", 0, kFunctions,
    nullptr,               nullptr,            nullptr,                                 nullptr,
};

}  // namespace

}  // namespace vorla::probe

// The import system looks this symbol up by name, so the part after PyInit_ has to equal the
// module's name.
PyMODINIT_FUNC PyInit__vorla_kit_probe(void) {
    using namespace vorla;
    // Comes before anything that could touch an array; on failure the null return tells the
    // interpreter that an error is set.
    if (kit::import_numpy() < 0) return nullptr;
    // The wrapper owns the new reference from here on, so the early returns below release the
    // module.
    kit::Object module = kit::Object::steal(PyModule_Create(&probe::module_def));
    if (!module) return nullptr;
    kit::Object counter = kit::Object::steal(kit::make_class<probe::Counter>(
        {.name = "builtins.Counter",
         .doc = "Counter()\n--\n\nAdds numbers.",
         .constructor = kit::constructor<probe::kNew, probe::make_counter>,
         .repr = kit::repr<probe::counter_repr>,
         .methods = probe::kCounterMethods,
         .properties = probe::kCounterProperties}));
    // PyModule_AddObjectRef takes its own reference instead of stealing one, so `counter` still
    // drops its own at the end of the scope.
    if (!counter || PyModule_AddObjectRef(module.get(), "Counter", counter.get()) < 0) return nullptr;
    // Gives the reference up to the interpreter; returning get() would let the wrapper destroy the
    // module on the way out.
    return module.release();
}
