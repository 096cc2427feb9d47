// Fuzzes the reader behind the signature check: header, LZMA, tables and BCJ2 restoration.
#include <cstring>

#include "pamsdk/PAMLoaders.h"

namespace {
// Hashes for real but accepts every signature, so that inputs reach the decoders and table readers. No key is
// imported (the costly step); the verifier goes on without one and asks this object to verify.
class AcceptingBCrypt : public Orvex::BCryptAPI {
 public:
  NTSTATUS importKeyPair(BCRYPT_ALG_HANDLE, BCRYPT_KEY_HANDLE, LPCWSTR, BCRYPT_KEY_HANDLE*, PUCHAR, ULONG,
                         ULONG) override {
    return STATUS_NOT_SUPPORTED;
  }
  NTSTATUS verifySignature(BCRYPT_KEY_HANDLE, void*, PUCHAR, ULONG, PUCHAR, ULONG, ULONG) override {
    return STATUS_SUCCESS;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto api = std::make_shared<AcceptingBCrypt>();
  if (size == 0) return 0;
  std::unique_ptr<BYTE[]> bytes(new BYTE[size]);
  std::memcpy(bytes.get(), data, size);
  // Keep the claimed decoded size small: a signed package may ask for up to 4 GiB, which only slows fuzzing.
  if (size >= 120 && bytes[4] == 3 && bytes[5] == 0) bytes[118] = bytes[119] = 0;
  if (size >= 118 && bytes[4] == 4 && bytes[5] == 0) bytes[116] = bytes[117] = 0;
  Orvex::Internal::PAMStringMap strings;
  Orvex::Internal::PAMFileMap files;
  Orvex::Internal::PAMBuffer buffer;
  std::uint64_t dataSize = 0;
  WORD version = 0;
  if (Orvex::Internal::LoadPAMFileBytes(std::move(bytes), size, L"fuzz", strings, files, buffer, dataSize, version,
                                        api)) {
    Orvex::Internal::v2::PAMFile pam(std::move(strings), std::move(files), std::move(buffer), dataSize, version);
    std::wstring value;
    pam.getString(L"key", value);
    for (auto it = pam.filesBegin(); it != pam.filesEnd(); ++it) {
      volatile std::uint8_t sink = 0;
      for (std::uint32_t i = 0; i < it->second.size; ++i) sink = sink ^ it->second.data[i];
      (void)it->first.str();
    }
  }
  return 0;
}
