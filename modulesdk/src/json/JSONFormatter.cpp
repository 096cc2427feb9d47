// Orvex::JSONFormatter over a RapidJSON document of wide characters. Parsing, copying and writing walk the
// tree with explicit stacks: payloads come from any bus participant and must not exhaust the call stack.
#include "modulesdk/JSONFormatter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cwchar>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

namespace Orvex {
namespace {

using Encoding = JSONFormatter::Encoding;
using Document = JSONFormatter::Document;
using Value = JSONFormatter::Value;
using Allocator = JSONFormatter::Allocator;
using rapidjson::SizeType;

// Strict JSON without recursion. Numbers reach the handler as text and are converted by the standard library
// (exact, no undefined behaviour on long or extreme inputs). The text is read in place, from a copy: only then
// does RapidJSON hand a number's text over intact in wide characters.
constexpr unsigned kParseFlags =
    rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;

// Whether a number text that does not fit a double lies below the smallest one (it then rounds to zero)
// rather than beyond the largest. The text follows the JSON grammar.
bool belowSmallestDouble(std::string_view text) {
  std::size_t i = text.front() == '-' ? 1 : 0;
  long long magnitude = 0;  // decimal position of the first significant digit
  if (text[i] != '0') {
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) ++magnitude;
  } else {
    ++i;
    if (i < text.size() && text[i] == '.')
      for (++i; i < text.size() && text[i] == '0'; ++i) --magnitude;
  }
  const std::size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::size_t d = e + 1;
    const bool negative = text[d] == '-';
    if (text[d] == '-' || text[d] == '+') ++d;
    long long exponent = 0;
    for (; d < text.size() && exponent < 1000000000; ++d) exponent = exponent * 10 + (text[d] - '0');
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude < 0;
}

// Forwards the reader's events to the document, converts numbers and stops the parse beyond the nesting limit.
// Numbers keep RapidJSON's kinds: an integer that fits 64 bits is an integer, any other number a double.
// Strings point into the text being parsed and are copied into the document.
class DepthLimitedHandler {
 public:
  explicit DepthLimitedHandler(Document& document) : document_(document) {}

  bool Null() { return document_.Null(); }
  bool Bool(bool b) { return document_.Bool(b); }
  bool Int(int i) { return document_.Int(i); }
  bool Uint(unsigned u) { return document_.Uint(u); }
  bool Int64(std::int64_t i) { return document_.Int64(i); }
  bool Uint64(std::uint64_t u) { return document_.Uint64(u); }
  bool Double(double d) { return document_.Double(d); }
  bool RawNumber(const wchar_t* s, SizeType length, bool) {
    if (length == 0) return false;
    std::string text(length, '\0');  // ASCII: the reader checked the grammar
    for (SizeType i = 0; i < length; ++i) text[i] = static_cast<char>(s[i]);
    const char* first = text.data();
    const char* last = first + text.size();
    if (text.find_first_of(".eE") == std::string::npos) {
      if (text.front() == '-') {
        std::int64_t i = 0;
        if (std::from_chars(first, last, i).ec == std::errc()) return document_.Int64(i);
      } else {
        std::uint64_t u = 0;
        if (std::from_chars(first, last, u).ec == std::errc()) return document_.Uint64(u);
      }
    }
    double d = 0;
    const std::from_chars_result r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range && belowSmallestDouble(text))
      return document_.Double(text.front() == '-' ? -0.0 : 0.0);
    if (r.ec != std::errc() || r.ptr != last) return false;
    return document_.Double(d);
  }
  bool String(const wchar_t* s, SizeType length, bool) { return document_.String(s, length, true); }
  bool Key(const wchar_t* s, SizeType length, bool) { return document_.Key(s, length, true); }
  bool StartObject() { return enter() && document_.StartObject(); }
  bool EndObject(SizeType count) {
    --depth_;
    return document_.EndObject(count);
  }
  bool StartArray() { return enter() && document_.StartArray(); }
  bool EndArray(SizeType count) {
    --depth_;
    return document_.EndArray(count);
  }

 private:
  bool enter() { return ++depth_ <= JSONFormatter::kMaxDepth; }

  Document& document_;
  unsigned depth_ = 0;
};

// Whether any object in the tree names a member twice (names compared whole, code unit by code unit). Such a
// text is refused: readers that take the first and the last of the two would see different payloads.
bool hasRepeatedMemberName(const Value& root) {
  std::vector<const Value*> pending{&root};
  std::vector<std::wstring_view> names;
  while (!pending.empty()) {
    const Value& v = *pending.back();
    pending.pop_back();
    if (v.IsObject()) {
      names.clear();
      for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) {
        names.emplace_back(m->name.GetString(), m->name.GetStringLength());
        if (m->value.IsObject() || m->value.IsArray()) pending.push_back(&m->value);
      }
      std::sort(names.begin(), names.end());
      if (std::adjacent_find(names.begin(), names.end()) != names.end()) return true;
    } else if (v.IsArray()) {
      for (const Value& element : v.GetArray())
        if (element.IsObject() || element.IsArray()) pending.push_back(&element);
    }
  }
  return false;
}

// dst becomes a deep copy of src, every string copied into allocator. dst may not lie inside src.
void deepCopy(const Value& src, Value& dst, Allocator& allocator) {
  struct Pending {
    const Value* src;
    Value* dst;
  };
  std::vector<Pending> pending{{&src, &dst}};
  while (!pending.empty()) {
    const Pending item = pending.back();
    pending.pop_back();
    const Value& s = *item.src;
    Value& d = *item.dst;
    if (s.IsObject()) {
      d.SetObject();
      for (auto m = s.MemberBegin(); m != s.MemberEnd(); ++m) {
        Value name(m->name.GetString(), m->name.GetStringLength(), allocator);
        Value placeholder;
        d.AddMember(name, placeholder, allocator);
      }
      // Only after every member is in place: adding members may move the member array.
      auto out = d.MemberBegin();
      for (auto m = s.MemberBegin(); m != s.MemberEnd(); ++m, ++out) pending.push_back({&m->value, &out->value});
    } else if (s.IsArray()) {
      d.SetArray();
      d.Reserve(s.Size(), allocator);
      for (SizeType i = 0; i < s.Size(); ++i) d.PushBack(Value(), allocator);
      for (SizeType i = 0; i < s.Size(); ++i) pending.push_back({&s[i], &d[i]});
    } else if (s.IsString()) {
      d.SetString(s.GetString(), s.GetStringLength(), allocator);
    } else {
      d.CopyFrom(s, allocator);  // null, bool or number: no allocation, no recursion
    }
  }
}

using StringBuffer = rapidjson::GenericStringBuffer<Encoding>;
using Writer = rapidjson::Writer<StringBuffer, Encoding, Encoding>;

void writeScalar(Writer& writer, const Value& v) {
  if (v.IsString()) {
    writer.String(v.GetString(), v.GetStringLength());
  } else if (v.IsDouble()) {
    const double d = v.GetDouble();
    if (std::isfinite(d))
      writer.Double(d);
    else
      writer.Null();  // JSON has no NaN or infinity; the writer would stop in the middle of the text
  } else {
    // Null, bool and integers: no nesting, no recursion.
    v.Accept(writer);
  }
}

// Drives RapidJSON's writer over the tree without recursion.
void writeTree(Writer& writer, const Value& root) {
  struct Frame {
    const Value* container;
    SizeType next;
  };
  std::vector<Frame> stack;
  auto open = [&](const Value& v) {
    if (v.IsObject()) {
      writer.StartObject();
      stack.push_back({&v, 0});
    } else if (v.IsArray()) {
      writer.StartArray();
      stack.push_back({&v, 0});
    } else {
      writeScalar(writer, v);
    }
  };
  open(root);
  while (!stack.empty()) {
    const Value& container = *stack.back().container;
    const SizeType index = stack.back().next;
    if (container.IsObject()) {
      if (index == container.MemberCount()) {
        writer.EndObject(index);
        stack.pop_back();
        continue;
      }
      ++stack.back().next;
      const auto member = container.MemberBegin() + index;
      writer.Key(member->name.GetString(), member->name.GetStringLength());
      open(member->value);
    } else {
      if (index == container.Size()) {
        writer.EndArray(index);
        stack.pop_back();
        continue;
      }
      ++stack.back().next;
      open(container[index]);
    }
  }
}

bool isSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The value into out when there is one of the type `is` checks; out unchanged otherwise.
template <class T>
bool readAs(const Value* v, bool (Value::*is)() const, T (Value::*get)() const, T& out) {
  if (!v || !(v->*is)()) return false;
  out = (v->*get)();
  return true;
}

// A lone surrogate (only a \u escape can bring one in) is written back as its escape, so that the text stays
// valid Unicode at the UTF-16 and UTF-8 edges. Outside strings the text is ASCII.
std::wstring escapeSurrogates(const wchar_t* text, std::size_t length) {
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring out;
  out.reserve(length + 16);
  for (std::size_t i = 0; i < length; ++i) {
    const wchar_t c = text[i];
    if (!isSurrogate(c)) {
      out.push_back(c);
      continue;
    }
    const auto u = static_cast<unsigned>(c);
    out += L"\\u";
    out.push_back(kHex[(u >> 12) & 0xF]);
    out.push_back(kHex[(u >> 8) & 0xF]);
    out.push_back(kHex[(u >> 4) & 0xF]);
    out.push_back(kHex[u & 0xF]);
  }
  return out;
}

}  // namespace

JSONFormatter::JSONFormatter() { document_.SetObject(); }

JSONFormatter::JSONFormatter(const JSONFormatter& other) {
  Value copy;
  deepCopy(other.document_, copy, document_.GetAllocator());
  static_cast<Value&>(document_) = copy;
}

JSONFormatter::JSONFormatter(JSONFormatter&& other) noexcept : JSONFormatter() { document_.Swap(other.document_); }

JSONFormatter& JSONFormatter::operator=(const JSONFormatter& other) {
  if (this != &other) {
    JSONFormatter copy(other);
    document_.Swap(copy.document_);
  }
  return *this;
}

JSONFormatter& JSONFormatter::operator=(JSONFormatter&& other) noexcept {
  if (this != &other) document_.Swap(other.document_);
  return *this;
}

JSONFormatter::~JSONFormatter() = default;

bool JSONFormatter::parse(const std::wstring& text) {
  // Outside text: any failure, even a broken RapidJSON precondition or exhausted memory, is a refusal.
  try {
    Document parsed;
    rapidjson::GenericReader<Encoding, Encoding> reader;
    std::wstring buffer(text.c_str());  // up to the first NUL
    rapidjson::GenericInsituStringStream<Encoding> stream(buffer.data());
    bool ok = false;
    auto generate = [&](Document& target) {
      DepthLimitedHandler handler(target);
      ok = !reader.Parse<kParseFlags>(stream, handler).IsError();
      return ok;
    };
    parsed.Populate(generate);
    if (!ok || !parsed.IsObject() || hasRepeatedMemberName(parsed)) return false;
    document_.Swap(parsed);
    return true;
  } catch (...) {
    return false;
  }
}

std::wstring JSONFormatter::toString() const {
  StringBuffer buffer;
  Writer writer(buffer);
  writeTree(writer, document_);
  const wchar_t* text = buffer.GetString();
  const std::size_t length = std::wcslen(text);
  for (std::size_t i = 0; i < length; ++i)
    if (isSurrogate(text[i])) return escapeSurrogates(text, length);
  return std::wstring(text, length);
}

const Value* JSONFormatter::findMember(const std::wstring& key) const {
  const auto it = document_.FindMember(key.c_str());  // compares up to the key's first NUL
  return it == document_.MemberEnd() ? nullptr : &it->value;
}

Value* JSONFormatter::findMember(const std::wstring& key) {
  return const_cast<Value*>(std::as_const(*this).findMember(key));
}

Value JSONFormatter::keyValue(const std::wstring& key) { return Value(key.c_str(), document_.GetAllocator()); }

bool JSONFormatter::getString(const std::wstring& key, std::wstring& out) const {
  const Value* v = findMember(key);
  if (!v || !v->IsString()) return false;
  out.assign(v->GetString(), v->GetStringLength());
  return true;
}

bool JSONFormatter::getBool(const std::wstring& key, bool& out) const {
  return readAs(findMember(key), &Value::IsBool, &Value::GetBool, out);
}

bool JSONFormatter::getInt(const std::wstring& key, std::int32_t& out) const {
  return readAs(findMember(key), &Value::IsInt, &Value::GetInt, out);
}

bool JSONFormatter::getUint(const std::wstring& key, std::uint32_t& out) const {
  return readAs(findMember(key), &Value::IsUint, &Value::GetUint, out);
}

bool JSONFormatter::getInt64(const std::wstring& key, std::int64_t& out) const {
  return readAs(findMember(key), &Value::IsInt64, &Value::GetInt64, out);
}

bool JSONFormatter::getUint64(const std::wstring& key, std::uint64_t& out) const {
  return readAs(findMember(key), &Value::IsUint64, &Value::GetUint64, out);
}

bool JSONFormatter::getDouble(const std::wstring& key, double& out) const {
  return readAs(findMember(key), &Value::IsDouble, &Value::GetDouble, out);
}

bool JSONFormatter::getStringArray(const std::wstring& key, std::vector<std::wstring>& out) const {
  const Value* v = findMember(key);
  if (!v) return true;
  if (!v->IsArray()) return false;
  for (const Value& element : v->GetArray()) {
    if (!element.IsString()) return false;
    out.emplace_back(element.GetString());  // up to the first NUL
  }
  return true;
}

bool JSONFormatter::getObject(const std::wstring& key, JSONFormatter& out) const {
  const Value* v = findMember(key);
  if (!v || !v->IsObject()) return false;
  // Copy first: out may be this formatter.
  Value copy;
  deepCopy(*v, copy, out.document_.GetAllocator());
  static_cast<Value&>(out.document_) = copy;
  return true;
}

bool JSONFormatter::getObjectArray(const std::wstring& key, std::vector<JSONFormatter>& out) const {
  const Value* v = findMember(key);
  if (!v) return true;
  if (!v->IsArray()) return false;
  // Collected apart and appended at the end: this formatter may itself be an element of out.
  std::vector<JSONFormatter> found;
  bool ok = true;
  for (const Value& element : v->GetArray()) {
    if (!element.IsObject()) {
      ok = false;
      break;
    }
    JSONFormatter& f = found.emplace_back();
    Value copy;
    deepCopy(element, copy, f.document_.GetAllocator());
    static_cast<Value&>(f.document_) = copy;
  }
  out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return ok;
}

void JSONFormatter::setString(const std::wstring& key, const std::wstring& value) {
  setMember(keyValue(key), Value(value.data(), static_cast<SizeType>(value.size()), document_.GetAllocator()));
}

void JSONFormatter::setBool(const std::wstring& key, bool value) { setMember(keyValue(key), Value(value)); }

void JSONFormatter::setInt(const std::wstring& key, std::int32_t value) { setMember(keyValue(key), Value(value)); }

void JSONFormatter::setUint(const std::wstring& key, std::uint32_t value) { setMember(keyValue(key), Value(value)); }

void JSONFormatter::setInt64(const std::wstring& key, std::int64_t value) { setMember(keyValue(key), Value(value)); }

void JSONFormatter::setUint64(const std::wstring& key, std::uint64_t value) {
  setMember(keyValue(key), Value(value));
}

void JSONFormatter::setDouble(const std::wstring& key, double value) { setMember(keyValue(key), Value(value)); }

void JSONFormatter::setStringArray(const std::wstring& key, const std::vector<std::wstring>& values) {
  Allocator& allocator = document_.GetAllocator();
  Value array(rapidjson::kArrayType);
  array.Reserve(static_cast<SizeType>(values.size()), allocator);
  for (const std::wstring& s : values) array.PushBack(Value(s.c_str(), allocator), allocator);
  setMember(keyValue(key), std::move(array));
}

void JSONFormatter::appendString(const std::wstring& key, const std::wstring& value) {
  Allocator& allocator = document_.GetAllocator();
  Value element(value.data(), static_cast<SizeType>(value.size()), allocator);
  Value* member = findMember(key);
  if (!member) {
    Value name = keyValue(key);
    Value array(rapidjson::kArrayType);
    document_.AddMember(name, array, allocator);
    member = &(document_.MemberEnd() - 1)->value;
  } else if (!member->IsArray()) {
    member->SetArray();
  }
  member->PushBack(element, allocator);
}

void JSONFormatter::setObject(const std::wstring& key, const JSONFormatter& value) {
  Value copy;
  deepCopy(value.document_, copy, document_.GetAllocator());
  setMember(keyValue(key), std::move(copy));
}

void JSONFormatter::setObjectArray(const std::wstring& key, const std::vector<JSONFormatter>& values) {
  Allocator& allocator = document_.GetAllocator();
  Value array(rapidjson::kArrayType);
  array.Reserve(static_cast<SizeType>(values.size()), allocator);
  for (const JSONFormatter& f : values) {
    Value copy;
    deepCopy(f.document_, copy, allocator);
    array.PushBack(copy, allocator);
  }
  setMember(keyValue(key), std::move(array));
}

void JSONFormatter::appendObject(const std::wstring& key, const JSONFormatter& value) {
  Allocator& allocator = document_.GetAllocator();
  // Copy first: value may be this formatter.
  Value element;
  deepCopy(value.document_, element, allocator);
  Value* member = findMember(key);
  if (!member) {
    Value name = keyValue(key);
    Value array(rapidjson::kArrayType);
    document_.AddMember(name, array, allocator);
    member = &(document_.MemberEnd() - 1)->value;
  } else if (!member->IsArray()) {
    member->SetArray();
  }
  member->PushBack(element, allocator);
}

void JSONFormatter::setMember(Value&& name, Value&& value) {
  // Compared as const iterators: RapidJSON's mutable iterator comparison is ambiguous in C++20.
  const Document& current = document_;
  const auto existing = current.FindMember(name);
  if (existing != current.MemberEnd()) document_.RemoveMember(document_.MemberBegin() + (existing - current.MemberBegin()));
  document_.AddMember(name, value, document_.GetAllocator());
}

}  // namespace Orvex
