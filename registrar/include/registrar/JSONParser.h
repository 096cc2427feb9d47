// A JSON document over wide text, read from and written to UTF-16LE files (the reference list's format).
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "modulesdk/RapidJson.h"

namespace Orvex {

class JSONParser {
 public:
  using Encoding = rapidjson::UTF32<wchar_t>;
  using Allocator = rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;
  using Document = rapidjson::GenericDocument<Encoding, Allocator, rapidjson::CrtAllocator>;
  using Value = rapidjson::GenericValue<Encoding, Allocator>;

  JSONParser();
  JSONParser(const JSONParser&) = delete;
  JSONParser& operator=(const JSONParser&) = delete;
  virtual ~JSONParser();

  // True when the text parsed; on a parse error the document holds nothing usable and the error is kept.
  virtual bool parse(const std::wstring& text);
  // Reads a UTF-16LE stream (a leading byte-order mark is skipped) to its end and parses it.
  virtual bool parse(FILE* file);
  virtual std::wstring toString();
  // Writes the byte-order mark and the compact text in UTF-16LE; false when a write failed.
  virtual bool write(FILE* file);
  virtual bool getBool(const std::wstring& name, bool& out);
  virtual bool getString(const std::wstring& name, std::wstring& out);
  virtual bool getInt(const std::wstring& name, std::int32_t& out);
  virtual bool getInt64(const std::wstring& name, std::int64_t& out);
  virtual bool getUint(const std::wstring& name, std::uint32_t& out);
  virtual bool getUint64(const std::wstring& name, std::uint64_t& out);
  virtual bool getDouble(const std::wstring& name, double& out);
  virtual bool getArrayStrings(const std::wstring& arrayName, std::vector<std::wstring>& out,
                               const std::wstring& memberName);
  virtual void setBool(const std::wstring& name, bool value);
  virtual void setString(const std::wstring& name, const std::wstring& value);
  virtual void setInt(const std::wstring& name, std::int32_t value);
  virtual void setInt64(const std::wstring& name, std::int64_t value);
  virtual void setUint(const std::wstring& name, std::uint32_t value);
  virtual void setUint64(const std::wstring& name, std::uint64_t value);
  virtual void setDouble(const std::wstring& name, double value);
  virtual void appendToArray(const std::wstring& arrayName, const std::wstring& value, const std::wstring& memberName);
  virtual void clear();
  virtual bool isEmpty();
  virtual void setMember(const std::wstring& name, Value& value);

  bool hasParseError() const { return parseError_ != rapidjson::kParseErrorNone; }

 private:
  const Value* member(const std::wstring& name) const;

  Allocator allocator_;
  Document document_;
  rapidjson::ParseErrorCode parseError_ = rapidjson::kParseErrorNone;
};

}  // namespace Orvex
