// Fuzzes the JSON formatter with payloads as they cross the bus: parse, then write, copy and parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "modulesdk/JSONFormatter.h"
#include "platform/Text.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Wire payloads are UTF-16; UTF-8 input reaches the same wide text and keeps the corpus readable.
  const std::wstring text = plat::Utf8ToWideLossy(std::string_view(reinterpret_cast<const char*>(data), size));

  Orvex::JSONFormatter f;
  f.setString(L"before", L"x");
  const std::wstring before = f.toString();
  if (!f.parse(text)) {
    check(f.toString() == before);  // a refused text leaves the document alone
    return 0;
  }

  const std::wstring written = f.toString();
  check(plat::WideToUtf16(written).has_value());  // the text can cross the UTF-16 edge
  check(Orvex::JSONFormatter(f).toString() == written);

  Orvex::JSONFormatter again;
  check(again.parse(written));  // what was accepted is written back as acceptable text
  check(again.toString() == written);

  // The typed getters over whatever members arrived.
  std::wstring s;
  bool b;
  std::int32_t i;
  std::uint64_t u64;
  double d;
  std::vector<std::wstring> strings;
  std::vector<Orvex::JSONFormatter> objects;
  Orvex::JSONFormatter object;
  for (const wchar_t* key : {L"windowID", L"status", L"width", L"bundleID", L"progressValue", L"a", L"k"}) {
    f.getString(key, s);
    f.getBool(key, b);
    f.getInt(key, i);
    f.getUint64(key, u64);
    f.getDouble(key, d);
    f.getStringArray(key, strings);
    f.getObjectArray(key, objects);
    f.getObject(key, object);
    f.appendString(key, L"v");
  }
  return 0;
}
