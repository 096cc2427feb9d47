// Orvex::JSONFormatter: the JSON object with typed getters and setters by key through which the system
// builds and reads the payloads of its own bus messages. One RapidJSON document of wide characters each.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "modulesdk/RapidJson.h"

namespace Orvex {

// A formatter is a value: copying it copies the whole document; formatters share nothing. A formatter is
// used by one thread at a time.
//
// The root is always an object. Members keep their order of insertion, except that setting a key again
// removes the old member (the last member moves into its place) and appends the new one at the end. Keys
// are compared exactly, up to their first NUL; the first member of a name is the one found. Every string
// stored is a copy owned by the document.
//
// Getters return false for a missing member or a value of another kind and then leave their output as it
// was; the array getters return true for a missing member and append to their output.
//
// Outside text is bounded: parse refuses nesting deeper than kMaxDepth. Nothing here recurses over the
// document, so deep documents built through the setters are copied and written safely too.
class JSONFormatter {
 public:
  using Encoding = rapidjson::UTF32<wchar_t>;
  using Document = rapidjson::GenericDocument<Encoding>;
  using Value = Document::ValueType;
  using Allocator = Document::AllocatorType;

  // Deepest nesting of objects and arrays that parse accepts; the root object is level 1.
  static constexpr unsigned kMaxDepth = 512;

  JSONFormatter();
  JSONFormatter(const JSONFormatter& other);
  JSONFormatter(JSONFormatter&& other) noexcept;  // leaves other an empty object
  JSONFormatter& operator=(const JSONFormatter& other);
  JSONFormatter& operator=(JSONFormatter&& other) noexcept;
  virtual ~JSONFormatter();

  // Strict JSON (no comments), read up to the text's first NUL. True only for a well-formed text whose
  // root is an object and whose objects name each member once, which then replaces the document; any other
  // text leaves the document as it was. Never throws. Numbers are converted exactly; one beyond the range of
  // a double is refused, one below it becomes zero.
  virtual bool parse(const std::wstring& text);
  // Compact text, members in their order. A number that is not finite is written as null.
  virtual std::wstring toString() const;

  virtual bool getString(const std::wstring& key, std::wstring& out) const;
  virtual bool getBool(const std::wstring& key, bool& out) const;
  // An integer that fits the type: 3000000000 is a Uint, Int64 and Uint64 but no Int; 1.5 is none.
  virtual bool getInt(const std::wstring& key, std::int32_t& out) const;
  virtual bool getUint(const std::wstring& key, std::uint32_t& out) const;
  virtual bool getInt64(const std::wstring& key, std::int64_t& out) const;
  virtual bool getUint64(const std::wstring& key, std::uint64_t& out) const;
  // Only a number stored as floating point (written with a fraction or exponent, or set by setDouble).
  virtual bool getDouble(const std::wstring& key, double& out) const;
  // Missing member: true, out untouched. Not an array: false. Otherwise appends elements in order (strings
  // up to their first NUL) and stops with false at the first element of another kind.
  virtual bool getStringArray(const std::wstring& key, std::vector<std::wstring>& out) const;
  // The out-formatter's root becomes a deep copy of the member object.
  virtual bool getObject(const std::wstring& key, JSONFormatter& out) const;
  virtual bool getObjectArray(const std::wstring& key, std::vector<JSONFormatter>& out) const;

  virtual void setString(const std::wstring& key, const std::wstring& value);
  virtual void setBool(const std::wstring& key, bool value);
  virtual void setInt(const std::wstring& key, std::int32_t value);
  virtual void setUint(const std::wstring& key, std::uint32_t value);
  virtual void setInt64(const std::wstring& key, std::int64_t value);
  virtual void setUint64(const std::wstring& key, std::uint64_t value);
  virtual void setDouble(const std::wstring& key, double value);
  // Each string is stored up to its first NUL.
  virtual void setStringArray(const std::wstring& key, const std::vector<std::wstring>& values);
  // Appends to the array member of that name, which is created at the end when missing. A member of that
  // name that is not an array is replaced, in its place, by a fresh array.
  virtual void appendString(const std::wstring& key, const std::wstring& value);
  virtual void setObject(const std::wstring& key, const JSONFormatter& value);
  virtual void setObjectArray(const std::wstring& key, const std::vector<JSONFormatter>& values);
  virtual void appendObject(const std::wstring& key, const JSONFormatter& value);
  // Removes the first member named like name (the last member moves into its place), then appends the new
  // member. REQUIRES: name is a string; both values belong to this document's allocator. Both are moved from.
  virtual void setMember(Value&& name, Value&& value);

 protected:
  Document& document() { return document_; }
  const Document& document() const { return document_; }

 private:
  const Value* findMember(const std::wstring& key) const;
  Value* findMember(const std::wstring& key);
  Value keyValue(const std::wstring& key);

  Document document_;
};

}  // namespace Orvex
