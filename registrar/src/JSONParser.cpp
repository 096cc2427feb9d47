// JSON document over wide text; files are UTF-16LE with a byte-order mark.
#include "registrar/JSONParser.h"


#include "platform/Text.h"

namespace Orvex {
namespace {
// Chunk size handed to allocator_: 64 * 1024 = 65536 bytes.
constexpr std::size_t kChunkSize = 64 * 1024;
// Initial capacity handed to document_ for its parse stack.
constexpr std::size_t kStackCapacity = 1024;
// The iterative parser keeps nesting on its own stack instead of recursing, so deeply nested input
// cannot exhaust the call stack.
constexpr unsigned kParseFlags = rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag;
}  // namespace

// document_ receives allocator_'s address, so allocator_ has to be declared before document_ in
// the class to be built first.
JSONParser::JSONParser() : allocator_(kChunkSize), document_(&allocator_, kStackCapacity) {}

JSONParser::~JSONParser() = default;

// Parse reads a NUL-terminated string, so text such as L"{}\0x" would otherwise parse as just
// "{}". Rejecting it keeps the whole text under test.
bool JSONParser::parse(const std::wstring& text) {
  if (text.find(L'\0') != std::wstring::npos) {  // raw NUL is never valid JSON text
    document_.SetNull();
    parseError_ = rapidjson::kParseErrorValueInvalid;
    return false;
  }
  document_.Parse<kParseFlags>(text.c_str());
  parseError_ = document_.GetParseError();
  return parseError_ == rapidjson::kParseErrorNone;
}

// Reads the stream to its end in 256-byte pieces. A read error leaves the document as it was and
// reports kParseErrorTermination.
bool JSONParser::parse(FILE* file) {
  if (file == nullptr) return false;
  std::string bytes;
  char buffer[256];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
  if (std::ferror(file)) {
    parseError_ = rapidjson::kParseErrorTermination;
    return false;
  }
  // A leading FF FE byte-order mark is skipped, and text without it is still decoded as UTF-16LE.
  // For bytes FF FE 7B 00 7D 00, start is 2 and the text is "{}".
  std::size_t start = 0;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE)
    start = 2;
  auto text = plat::Utf16LeBytesToWide(bytes.data() + start, bytes.size() - start);
  if (!text) {
    document_.SetNull();
    parseError_ = rapidjson::kParseErrorStringInvalidEncoding;
    return false;
  }
  return parse(*text);
}

// Writes compact JSON without whitespace. GetSize counts bytes, so it is divided by
// sizeof(wchar_t) to give the character count.
std::wstring JSONParser::toString() {
  rapidjson::GenericStringBuffer<Encoding> buffer;
  rapidjson::Writer<rapidjson::GenericStringBuffer<Encoding>, Encoding, Encoding> writer(buffer);
  document_.Accept(writer);
  return std::wstring(buffer.GetString(), buffer.GetSize() / sizeof(wchar_t));
}

// Output is the FF FE mark followed by the UTF-16LE body, and the stream is neither flushed nor
// closed here. A 600-byte output goes out as 256, 256 and 88 bytes, and any short write stops with
// false.
bool JSONParser::write(FILE* file) {
  if (file == nullptr) return false;
  std::vector<std::uint8_t> bytes = {0xFF, 0xFE};
  const std::vector<std::uint8_t> body = plat::WideToUtf16LeBytes(toString());
  bytes.insert(bytes.end(), body.begin(), body.end());
  // Written in pieces of 256 bytes, as the stream buffer of the format does.
  for (std::size_t off = 0; off < bytes.size(); off += 256) {
    const std::size_t len = std::min<std::size_t>(256, bytes.size() - off);
    if (std::fwrite(bytes.data() + off, 1, len, file) != len) return false;
  }
  return std::ferror(file) == 0;
}

// Only an object root has members. The key refers to name without copying it, and the returned
// pointer stays valid only until the document changes.
const JSONParser::Value* JSONParser::member(const std::wstring& name) const {
  if (!document_.IsObject()) return nullptr;
  auto it = document_.FindMember(Value(rapidjson::StringRef(name.c_str(), name.size())));
  return it == document_.MemberEnd() ? nullptr : &it->value;
}

// Each getter leaves out untouched and returns false when the member is missing or of another
// type.
bool JSONParser::getBool(const std::wstring& name, bool& out) {
  const Value* v = member(name);
  if (!v || !v->IsBool()) return false;
  out = v->GetBool();
  return true;
}
bool JSONParser::getString(const std::wstring& name, std::wstring& out) {
  const Value* v = member(name);
  if (!v || !v->IsString()) return false;
  out.assign(v->GetString(), v->GetStringLength());
  return true;
}
// IsInt holds only for integers that fit in 32 signed bits: 3000000000 fails here but succeeds
// with getInt64 or getUint.
bool JSONParser::getInt(const std::wstring& name, std::int32_t& out) {
  const Value* v = member(name);
  if (!v || !v->IsInt()) return false;
  out = v->GetInt();
  return true;
}
bool JSONParser::getInt64(const std::wstring& name, std::int64_t& out) {
  const Value* v = member(name);
  if (!v || !v->IsInt64()) return false;
  out = v->GetInt64();
  return true;
}
bool JSONParser::getUint(const std::wstring& name, std::uint32_t& out) {
  const Value* v = member(name);
  if (!v || !v->IsUint()) return false;
  out = v->GetUint();
  return true;
}
bool JSONParser::getUint64(const std::wstring& name, std::uint64_t& out) {
  const Value* v = member(name);
  if (!v || !v->IsUint64()) return false;
  out = v->GetUint64();
  return true;
}
// IsDouble is false for numbers written without fraction or exponent, so a member holding 5 fails
// here while 5.0 succeeds.
bool JSONParser::getDouble(const std::wstring& name, double& out) {
  const Value* v = member(name);
  if (!v || !v->IsDouble()) return false;
  out = v->GetDouble();
  return true;
}

// With memberName empty, every element has to be a string; otherwise each has to be an object
// whose memberName member is a string. Results are appended to out, which is not cleared first. A
// bad element returns false after earlier ones were added: for [{"appcode":"A"},7], out gains "A"
// and the call fails.
bool JSONParser::getArrayStrings(const std::wstring& arrayName, std::vector<std::wstring>& out,
                                 const std::wstring& memberName) {
  const Value* array = member(arrayName);
  if (!array || !array->IsArray()) return false;
  for (const Value& element : array->GetArray()) {
    const Value* text = &element;
    if (!memberName.empty()) {
      if (!element.IsObject()) return false;
      auto it = element.FindMember(Value(rapidjson::StringRef(memberName.c_str(), memberName.size())));
      if (it == element.MemberEnd()) return false;
      text = &it->value;
    }
    if (!text->IsString()) return false;
    out.emplace_back(text->GetString(), text->GetStringLength());
  }
  return true;
}

void JSONParser::setBool(const std::wstring& name, bool value) {
  Value v(value);
  setMember(name, v);
}
// The text is copied into the document's allocator, so value need not outlive the call.
void JSONParser::setString(const std::wstring& name, const std::wstring& value) {
  Value v(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), document_.GetAllocator());
  setMember(name, v);
}
void JSONParser::setInt(const std::wstring& name, std::int32_t value) {
  Value v(value);
  setMember(name, v);
}
void JSONParser::setInt64(const std::wstring& name, std::int64_t value) {
  Value v(value);
  setMember(name, v);
}
void JSONParser::setUint(const std::wstring& name, std::uint32_t value) {
  Value v(value);
  setMember(name, v);
}
void JSONParser::setUint64(const std::wstring& name, std::uint64_t value) {
  Value v(value);
  setMember(name, v);
}
void JSONParser::setDouble(const std::wstring& name, double value) {
  Value v(value);
  setMember(name, v);
}

// A non-object root is replaced by an empty object. RemoveMember moves the last member into the
// freed slot and the new member goes last. Setting "a" to 9 in {"a":1,"b":2,"c":3} gives
// {"c":3,"b":2,"a":9}. AddMember moves value out of the caller's Value.
void JSONParser::setMember(const std::wstring& name, Value& value) {
  auto& alloc = document_.GetAllocator();
  if (!document_.IsObject()) document_.SetObject();
  Value key(rapidjson::StringRef(name.c_str(), name.size()));
  if (document_.HasMember(key)) document_.RemoveMember(key);  // moves the last member into its place
  document_.AddMember(Value(name.c_str(), static_cast<rapidjson::SizeType>(name.size()), alloc), value, alloc);
}

// A missing member is created as an empty array. Each element goes at its end, either as a bare
// string or as a one-member object { memberName: value }.
void JSONParser::appendToArray(const std::wstring& arrayName, const std::wstring& value,
                               const std::wstring& memberName) {
  auto& alloc = document_.GetAllocator();
  if (!document_.IsObject()) document_.SetObject();
  const Value key(rapidjson::StringRef(arrayName.c_str(), arrayName.size()));
  if (!document_.HasMember(key)) {
    document_.AddMember(Value(arrayName.c_str(), static_cast<rapidjson::SizeType>(arrayName.size()), alloc),
                        Value(rapidjson::kArrayType), alloc);
  }
  Value& array = document_[key];
  if (!array.IsArray()) array.SetArray();  // a member of another type is replaced, so the document stays valid
  Value text(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), alloc);
  if (memberName.empty()) {
    array.PushBack(text, alloc);
  } else {
    Value object(rapidjson::kObjectType);
    object.AddMember(Value(memberName.c_str(), static_cast<rapidjson::SizeType>(memberName.size()), alloc), text, alloc);
    array.PushBack(object, alloc);
  }
}

// Keeps the object root, so isEmpty is true afterwards; a root of another type is left unchanged.
void JSONParser::clear() {
  if (document_.IsObject()) document_.RemoveAllMembers();
}

// A fresh or null document counts as empty, and so does an object without members.
bool JSONParser::isEmpty() { return !document_.IsObject() || document_.MemberCount() == 0; }

}  // namespace Orvex
