#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace kelvarin {

// A UTF-8 text field of a protocol record. Two texts are equal when they are canonically
// equivalent: a precomposed and a decomposed accent compare equal.
class Text {
 public:
  Text() = default;
  Text(std::string value) : value_(std::move(value)) {}                 // NOLINT(google-explicit-constructor)
  Text(std::string_view value) : value_(value) {}                       // NOLINT(google-explicit-constructor)
  Text(const char* value) : value_(value) {}                            // NOLINT(google-explicit-constructor)

  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }
  operator std::string_view() const { return value_; }                  // NOLINT(google-explicit-constructor)

  // The NFC form, which canonically equivalent texts share.
  std::string normalized() const;

  friend bool operator==(const Text& a, const Text& b);
  friend bool operator==(const Text& a, std::string_view b) { return a == Text(b); }
  friend bool operator==(const Text& a, const char* b) { return a == Text(b); }

 private:
  std::string value_;
};

inline std::ostream& operator<<(std::ostream& out, const Text& text) { return out << text.str(); }

// Whether `bytes` is well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);

// `text` without the Unicode white space and line breaks at either end (tabs, no-break and
// ideographic spaces included).
std::string_view trimmedWhitespace(std::string_view text);
// The same, but line breaks are kept (a line break at an end stops the trim there).
std::string_view trimmedSpaces(std::string_view text);

}  // namespace kelvarin

template <>
struct std::hash<kelvarin::Text> {
  std::size_t operator()(const kelvarin::Text& text) const noexcept;
};
