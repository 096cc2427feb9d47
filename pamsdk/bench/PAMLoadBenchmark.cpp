// Loading a compressed package of about 20 MB (read, verify, decode, tables) against decoding its raw LZMA
// stream alone with the same decoder. Prints both times and their ratio (the target is at most 1.15).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "LzmaDec.h"
#include "pamsdk/PAMLoaders.h"
#include "pamwriter/PAMWriter.h"
#include "platform/testing/BenchmarkProgram.h"

namespace {

// The key path is spliced into the help text by string-literal concatenation, so
// PAM_TEST_SIGNING_KEY has to expand to a string literal.
constexpr char kHelp[] =
    "usage: pam_load_benchmark [benchmark options]\n"
    "Loads a compressed package of about 20 MB (read, signature check, LZMA decode, tables) and decodes its raw\n"
    "LZMA stream alone with the same decoder; prints both times and their ratio (the target is at most 1.15).\n"
    "The package is made with the build's private signing key (" PAM_TEST_SIGNING_KEY ")\n"
    "in a private folder under the temporary folder ($TMPDIR, else /tmp), removed at the end; nothing else is\n"
    "written. Exit code 0, 1 when the package cannot be made, 2 on bad arguments.\n";

// Built once by Get and shared by both benchmarks: stream and props feed the raw decoder,
// decodedSize sizes and checks its output, and path names the written package.
struct Fixture {
  std::string folder;
  std::string path;
  pamwriter::Bytes stream;  // the raw LZMA stream behind the header
  std::array<std::uint8_t, 5> props{};
  std::uint32_t decodedSize = 0;
};

// The static local's initializer runs on the first call only, and main calls Get before timing, so
// building the package is never measured; any failure prints why and exits with 1.
Fixture& Get() {
  static Fixture f = [] {
    Fixture x;
    auto signer = pamwriter::Signer::FromPemFile(PAM_TEST_SIGNING_KEY);
    if (!signer) {
      std::fprintf(stderr, "cannot read a P-384 private key from \"%s\" (a build with the maker's public key has none)\n",
                   PAM_TEST_SIGNING_KEY);
      std::exit(1);
    }
    // Page-like text files and already compressed media, as a product's package holds them.
    std::mt19937 rng(42);
    pamwriter::Package p;
    const char* words[] = {"function ", "return ", "var ", "<div class=\"", "\">", "</div>\n", "window.", "bus.",
                           "publish(", "subscribe(", "0x", "});\n", "if (", "else ", "style=\"", "color:"};
    // There are 600 text files of slightly over 20000 bytes each (a word plus one letter is added
    // until the size reaches 20000), which compress well, and 160 random files of 100000 bytes,
    // which barely compress.
    for (int i = 0; i < 600; ++i) {
      pamwriter::Bytes text;
      while (text.size() < 20000) {
        const char* w = words[rng() % 16];
        text.insert(text.end(), w, w + std::char_traits<char>::length(w));
        text.push_back(static_cast<std::uint8_t>('a' + rng() % 26));
      }
      p.AddFile(L"pages\\page" + std::to_wstring(i) + L".html", std::move(text));
      p.AddString(L"string." + std::to_wstring(i), L"Localised text number " + std::to_wstring(i));
    }
    for (int i = 0; i < 160; ++i) {
      pamwriter::Bytes media(100000);
      for (auto& b : media) b = static_cast<std::uint8_t>(rng());
      p.AddFile(L"media\\image" + std::to_wstring(i) + L".png", std::move(media));
    }
    pamwriter::LzmaOptions lzma;
    lzma.level = 1;
    auto layout = p.Lay(4, true, lzma);
    // The decoded body's size is what the raw decode must reproduce exactly.
    x.decodedSize = static_cast<std::uint32_t>(layout.DecodedBody().size());
    const auto bytes = pamwriter::Build(layout, signer.get());
    // The raw stream is every byte from offset 123 on, and the five bytes just before it (118 to
    // 122) serve as the decoder properties; if these offsets miss the stream, BM_DecodeRawLzma
    // reports "decoding failed".
    x.stream.assign(bytes.begin() + 123, bytes.end());
    std::copy(bytes.begin() + 118, bytes.begin() + 123, x.props.begin());
    // mkdtemp requires the trailing XXXXXX and replaces it in place in folder's buffer, so the
    // package path is built from the name it chose.
    x.folder = (std::filesystem::temp_directory_path() / "pam_load_benchmark-XXXXXX").string();
    if (::mkdtemp(x.folder.data()) == nullptr) {
      std::fprintf(stderr, "cannot create a folder like %s: %s\n", x.folder.c_str(), std::strerror(errno));
      std::exit(1);
    }
    x.path = x.folder + "/package.pam";
    // The new folder is removed before exiting, because the cleanup at the end of main never runs
    // after exit.
    if (!pamwriter::WriteFile(x.path, bytes)) {
      std::fprintf(stderr, "cannot write %s: %s\n", x.path.c_str(), std::strerror(errno));
      std::filesystem::remove_all(x.folder);
      std::exit(1);
    }
    std::fprintf(stderr, "package: %zu bytes stored, %u bytes decoded\n", bytes.size(), x.decodedSize);
    return x;
  }();
  return f;
}

// These adapt operator new and delete to the decoder's ISzAlloc callbacks; the allocator pointer
// passed first is ignored.
void* Alloc(void*, size_t size) { return ::operator new(size); }
void Free(void*, void* address) { ::operator delete(address); }
ISzAlloc g_alloc = {Alloc, Free};

void BM_DecodeRawLzma(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    // The output buffer is allocated inside the loop, so every timed iteration includes that
    // allocation.
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[f.decodedSize]);
    SizeT outSize = f.decodedSize, inSize = f.stream.size();
    ELzmaStatus status;
    // With outSize set to the exact decoded size, LZMA_FINISH_ANY stops once that many bytes are
    // written; an error or a short output marks the benchmark failed instead of ending the
    // program.
    const SRes res = LzmaDecode(out.get(), &outSize, f.stream.data(), &inSize, f.props.data(), 5, LZMA_FINISH_ANY,
                                &status, &g_alloc);
    if (res != SZ_OK || outSize != f.decodedSize) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(out.get());
  }
}

void BM_LoadPackage(benchmark::State& state) {
  Fixture& f = Get();
  // Each char becomes one wchar_t, which keeps the path as it is only while it is ASCII.
  const std::wstring path(f.path.begin(), f.path.end());
  for (auto _ : state) {
    // A fresh PAMFile in each iteration makes every load start from the file on disk.
    Orvex::Internal::v2::PAMFile pam;
    if (!Orvex::Internal::LoadPAMFile(path, pam)) state.SkipWithError("loading failed");
    benchmark::DoNotOptimize(pam.getData());
  }
}

// UseRealTime measures wall-clock time, so work the loader does on other threads counts too; each
// benchmark runs for at least three seconds.
BENCHMARK(BM_DecodeRawLzma)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_LoadPackage)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!plat::testing::InitializeBenchmarks(&argc, argv, kHelp)) return 2;
  Get();
  plat::testing::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratio is printed only when both times are known, for example 100 ms decode and 110 ms load
  // print ratio 1.100, which is within the target.
  const double decode = reporter.time("BM_DecodeRawLzma"), load = reporter.time("BM_LoadPackage");
  if (decode > 0 && load > 0)
    std::printf("raw LZMA decode: %.1f ms, package load: %.1f ms, ratio %.3f (target <= 1.15)\n", decode, load,
                load / decode);
  std::error_code ignored;
  // Get returns the fixture already built, and a failed removal is ignored, so the exit code stays
  // 0.
  std::filesystem::remove_all(Get().folder, ignored);
  return 0;
}
