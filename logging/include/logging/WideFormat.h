// Typed expansion of Windows wide printf formats (the system's log texts are used verbatim).
// Rules as the Windows wide functions apply them: %s and %ls a wide string, %S and %hs a narrow one, %c a
// character, %d %i %u %x %X %o with h/hh/l (32-bit)/ll/I64/I32/I/z sizes, %p as 16 upper-case hex digits,
// %e %f %g %a, flags "-+ #0", width and precision (also '*'), %%. Arguments are typed values, so no format
// can read past them: a missing argument, a wrong kind (a string for %d) or %n makes the whole expansion fail.
// Threads: pure functions, safe from any thread.
#pragma once
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace ETWLogging {

class FormatArg {
 public:
  enum class Kind { None, WideString, NarrowString, Signed, Unsigned, Double, Pointer };

  FormatArg() = default;
  FormatArg(const wchar_t* s) : kind_(Kind::WideString), wide_(s ? std::wstring_view(s) : std::wstring_view()), null_(s == nullptr) {}
  FormatArg(wchar_t* s) : FormatArg(static_cast<const wchar_t*>(s)) {}
  FormatArg(const std::wstring& s) : kind_(Kind::WideString), wide_(s) {}
  FormatArg(std::wstring_view s) : kind_(Kind::WideString), wide_(s) {}
  FormatArg(const char* s) : kind_(Kind::NarrowString), narrow_(s ? std::string_view(s) : std::string_view()), null_(s == nullptr) {}
  FormatArg(char* s) : FormatArg(static_cast<const char*>(s)) {}
  FormatArg(const std::string& s) : kind_(Kind::NarrowString), narrow_(s) {}
  FormatArg(std::string_view s) : kind_(Kind::NarrowString), narrow_(s) {}
  template <std::integral T>
  FormatArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Signed;
      bits_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
      kind_ = Kind::Unsigned;
      bits_ = static_cast<std::uint64_t>(v);
    }
  }
  template <class E>
    requires std::is_enum_v<E>
  FormatArg(E v) : FormatArg(static_cast<std::underlying_type_t<E>>(v)) {}
  FormatArg(double v) : kind_(Kind::Double), real_(v) {}
  FormatArg(float v) : kind_(Kind::Double), real_(v) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cv_t<T>, wchar_t> && !std::is_same_v<std::remove_cv_t<T>, char>)
  FormatArg(T* p) : kind_(Kind::Pointer), bits_(reinterpret_cast<std::uintptr_t>(p)) {}
  FormatArg(std::nullptr_t) : kind_(Kind::Pointer) {}

  Kind kind() const { return kind_; }
  std::wstring_view wide() const { return wide_; }
  std::string_view narrow() const { return narrow_; }
  bool isNull() const { return null_; }
  std::uint64_t bits() const { return bits_; }
  double real() const { return real_; }

 private:
  Kind kind_ = Kind::None;
  std::wstring_view wide_;
  std::string_view narrow_;
  bool null_ = false;
  std::uint64_t bits_ = 0;
  double real_ = 0.0;
};

using FormatArgs = std::span<const FormatArg>;

// Expands format with args; nullopt when the format is malformed or does not match the arguments.
std::optional<std::wstring> FormatWide(const wchar_t* format, FormatArgs args);

template <class... A>
std::optional<std::wstring> Format(const wchar_t* format, const A&... args) {
  const FormatArg packed[] = {FormatArg(args)..., FormatArg()};
  return FormatWide(format, FormatArgs(packed, sizeof...(A)));
}

}  // namespace ETWLogging
