// The parts of libc++'s string support that the headers leave to the library,
// without its floating-point conversions (no FPU use in the kernel).
#include <new>
#include <string>

_LIBCPP_BEGIN_NAMESPACE_STD

template <bool>
struct __basic_string_common;

template <>
struct __basic_string_common<true> {
    _LIBCPP_NORETURN _LIBCPP_EXPORTED_FROM_ABI void __throw_length_error() const;
    _LIBCPP_NORETURN _LIBCPP_EXPORTED_FROM_ABI void __throw_out_of_range() const;
};

void __basic_string_common<true>::__throw_length_error() const { std::__throw_length_error("basic_string"); }
void __basic_string_common<true>::__throw_out_of_range() const { std::__throw_out_of_range("basic_string"); }

#define GAZO_EXTERN_TEMPLATE_DEFINE(...) template __VA_ARGS__;
_LIBCPP_STRING_V1_EXTERN_TEMPLATE_LIST(GAZO_EXTERN_TEMPLATE_DEFINE, char)
#undef GAZO_EXTERN_TEMPLATE_DEFINE

template string operator+<char, char_traits<char>, allocator<char> >(char const*, string const&);

namespace {
template <typename Unsigned>
string UnsignedToString(Unsigned value, bool negative) {
    char digits[24];
    char* end = digits + sizeof(digits);
    char* p = end;
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    if (negative) *--p = '-';
    return string(p, end);
}

template <typename Signed, typename Unsigned>
string SignedToString(Signed value) {
    const bool negative = value < 0;
    const Unsigned magnitude = negative ? Unsigned(0) - static_cast<Unsigned>(value) : static_cast<Unsigned>(value);
    return UnsignedToString(magnitude, negative);
}
}  // namespace

string to_string(int value) { return SignedToString<int, unsigned>(value); }
string to_string(long value) { return SignedToString<long, unsigned long>(value); }
string to_string(long long value) { return SignedToString<long long, unsigned long long>(value); }
string to_string(unsigned value) { return UnsignedToString(value, false); }
string to_string(unsigned long value) { return UnsignedToString(value, false); }
string to_string(unsigned long long value) { return UnsignedToString(value, false); }

const nothrow_t nothrow{};

void __throw_bad_alloc() { throw bad_alloc(); }

_LIBCPP_END_NAMESPACE_STD
