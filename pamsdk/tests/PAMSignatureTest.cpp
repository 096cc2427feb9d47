// The signature check through Orvex::BCryptAPI: what is hashed, the 32-bit length limit, and every failing step.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "PAMTestSupport.h"
#include "pamsdk/PAMSignature.h"

namespace {

// Forwards to the real API, records what is hashed and can fail one operation.
class RecordingBCrypt : public Orvex::BCryptAPI {
 public:
  // failing picks the one step that returns an error status instead of forwarding to BCryptAPI;
  // None forwards every step.
  enum Op { None, Open, Import, Property, Create, Hash, Finish, Verify };
  Op failing = None;
  // hashed copies each buffer passed to hashData; hashedLengths keeps every length, including
  // those recorded without reading.
  std::vector<std::vector<BYTE>> hashed;
  std::vector<ULONG> hashedLengths;
  bool touchData = true;  // false: record only lengths (for lengths no buffer holds)

  NTSTATUS openAlgorithmProvider(BCRYPT_ALG_HANDLE* h, LPCWSTR a, LPCWSTR i, ULONG f) override {
    return failing == Open ? STATUS_NOT_FOUND : BCryptAPI::openAlgorithmProvider(h, a, i, f);
  }
  NTSTATUS importKeyPair(BCRYPT_ALG_HANDLE a, BCRYPT_KEY_HANDLE i, LPCWSTR t, BCRYPT_KEY_HANDLE* k, PUCHAR in,
                         ULONG n, ULONG f) override {
    return failing == Import ? STATUS_INVALID_PARAMETER : BCryptAPI::importKeyPair(a, i, t, k, in, n, f);
  }
  NTSTATUS getProperty(BCRYPT_HANDLE h, LPCWSTR p, PUCHAR o, ULONG n, ULONG* r, ULONG f) override {
    return failing == Property ? STATUS_NOT_SUPPORTED : BCryptAPI::getProperty(h, p, o, n, r, f);
  }
  NTSTATUS createHash(BCRYPT_ALG_HANDLE a, BCRYPT_HASH_HANDLE* h, PUCHAR o, ULONG n, PUCHAR s, ULONG sn,
                      ULONG f) override {
    return failing == Create ? STATUS_NO_MEMORY : BCryptAPI::createHash(a, h, o, n, s, sn, f);
  }
  // The length is recorded first, so it is kept even when touchData is false. In that mode the
  // buffer is never read or forwarded, so the real hash never sees the body.
  NTSTATUS hashData(BCRYPT_HASH_HANDLE h, PUCHAR in, ULONG n, ULONG f) override {
    hashedLengths.push_back(n);
    if (!touchData) return STATUS_SUCCESS;
    hashed.emplace_back(in, in + n);
    return failing == Hash ? STATUS_UNSUCCESSFUL : BCryptAPI::hashData(h, in, n, f);
  }
  NTSTATUS finishHash(BCRYPT_HASH_HANDLE h, PUCHAR o, ULONG n, ULONG f) override {
    return failing == Finish ? STATUS_UNSUCCESSFUL : BCryptAPI::finishHash(h, o, n, f);
  }
  NTSTATUS verifySignature(BCRYPT_KEY_HANDLE k, void* p, PUCHAR d, ULONG dn, PUCHAR s, ULONG sn, ULONG f) override {
    return failing == Verify ? STATUS_INVALID_SIGNATURE : BCryptAPI::verifySignature(k, p, d, dn, s, sn, f);
  }
};

// header is the first 125 bytes with the 96 signature bytes at offset 10 zeroed. signature holds
// those 96 bytes as stored.
struct Signed {
  pamwriter::Bytes bytes;
  BYTE header[125];
  BYTE signature[96];
};

Signed SignedPackage() {
  pamwriter::Package p;
  p.AddFile(L"a.txt", pamwriter::Bytes(300, 'a'));
  Signed s;
  s.bytes = pamwriter::Build(p.Lay(3, false), pamtest::BuildSigner());
  std::memcpy(s.header, s.bytes.data(), 125);
  std::memcpy(s.signature, s.bytes.data() + 10, 96);
  std::memset(s.header + 10, 0, 96);
  return s;
}

bool Verify(const Signed& s, std::shared_ptr<Orvex::BCryptAPI> api) {
  return Orvex::Internal::VerifyPAMFileSignedHash(s.header, 125, s.bytes.data() + 125, s.bytes.size() - 125,
                                                  s.signature, std::move(api));
}

// The check must hash exactly two buffers: the 125-byte header with its signature zeroed, then
// everything after it.
TEST(PAMSignature, HashesTheZeroedHeaderThenTheRest) {
  SKIP_WITHOUT_BUILD_KEY();
  const Signed s = SignedPackage();
  auto api = std::make_shared<RecordingBCrypt>();
  ASSERT_TRUE(Verify(s, api));
  ASSERT_EQ(api->hashed.size(), 2u);
  EXPECT_EQ(api->hashed[0], std::vector<BYTE>(s.header, s.header + 125));
  EXPECT_EQ(api->hashed[1], std::vector<BYTE>(s.bytes.begin() + 125, s.bytes.end()));
  // Hashing the signature bytes as stored, instead of zeros, does not verify.
  Signed unzeroed = s;
  std::memcpy(unzeroed.header + 10, s.signature, 96);
  EXPECT_FALSE(Verify(unzeroed, nullptr));
}

TEST(PAMSignature, EveryFailingStepRefuses) {
  SKIP_WITHOUT_BUILD_KEY();
  const Signed s = SignedPackage();
  using Op = RecordingBCrypt::Op;
  // Each step fails in its own fresh API object, and every one must make the check refuse.
  for (Op op : {Op::Open, Op::Import, Op::Property, Op::Create, Op::Hash, Op::Finish, Op::Verify}) {
    auto api = std::make_shared<RecordingBCrypt>();
    api->failing = op;
    EXPECT_FALSE(Verify(s, api)) << "failing operation " << op;
  }
}

// 0xFFFFFFFF still fits a ULONG, so it reaches hashData right after the header. 2^32 and larger
// are refused before anything is hashed, even the header.
TEST(PAMSignature, BodyLengthMustFitThirtyTwoBits) {
  SKIP_WITHOUT_BUILD_KEY();
  const Signed s = SignedPackage();
  // Lengths no buffer here holds: the recording API takes note without reading.
  for (std::uint64_t length : {0xFFFFFFFFull, 0x100000000ull, ~0ull - 100}) {
    auto api = std::make_shared<RecordingBCrypt>();
    api->touchData = false;
    EXPECT_FALSE(Orvex::Internal::VerifyPAMFileSignedHash(s.header, 125, s.bytes.data() + 125, length, s.signature,
                                                          api));
    if (length == 0xFFFFFFFFull) {
      EXPECT_EQ(api->hashedLengths, (std::vector<ULONG>{125, 0xFFFFFFFFu}));
    } else {
      EXPECT_TRUE(api->hashedLengths.empty()) << length;
    }
  }
}

TEST(PAMSignature, BuiltInKeyIsTheBuildKey) {
  SKIP_WITHOUT_BUILD_KEY();
  const auto blob = pamtest::BuildSigner()->PublicBlob();
  // The first 104 bytes of the signer's public blob must match the key compiled into the reader.
  EXPECT_EQ(std::memcmp(blob.data(), Orvex::Internal::kPAMPublicKeyBlob, 104), 0);
}

}  // namespace
