// Package layout, table serialization, LZMA compression and byte mutators of the package writer.
#include "pamwriter/PAMWriter.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "LzmaEnc.h"
#include "platform/Files.h"
#include "platform/Text.h"

namespace pamwriter {

namespace {

// Writes the low byte first, so every record field below is little-endian; Add32 does the same for
// four bytes.
void Add16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Add32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Text is stored as UTF-16LE bytes, and every length recorded for it counts bytes, not characters.
Bytes Utf16(const std::wstring& text) { return plat::WideToUtf16LeBytes(text); }

// Allocator handed to the LZMA encoder: a zero-byte request yields nullptr without allocating, and
// ::operator new throws std::bad_alloc rather than returning nullptr when memory runs out.
void* EncAlloc(void*, size_t size) { return size == 0 ? nullptr : ::operator new(size); }
void EncFree(void*, void* address) { ::operator delete(address); }
ISzAlloc g_alloc = {EncAlloc, EncFree};

// Appends bytes to the data area and returns their offset.
std::uint32_t Append(Bytes& data, const Bytes& bytes) {
  // Offsets are relative to the start of the data area, which DecodedBody places after all tables;
  // the cast truncates once the area passes 4 GiB.
  const auto offset = static_cast<std::uint32_t>(data.size());
  data.insert(data.end(), bytes.begin(), bytes.end());
  return offset;
}

}  // namespace

// Every version writes magic, version, data offset, signature area and counts; versions 3 and 4
// add 4 flag bytes, 4 size bytes and 5 props bytes, so 125 = 112 + 13, and version 4 has no link
// count and so 2 bytes fewer. Any other version gets 112.
std::size_t HeaderLength(std::uint16_t version) { return version == 3 ? 125 : (version == 4 ? 123 : 112); }

// Encodes in as one raw LZMA stream and fills props with the five property bytes; throws
// std::runtime_error when encoding fails or the encoder reports a properties length other than 5.
Bytes LzmaCompress(const Bytes& in, const LzmaOptions& options, std::array<std::uint8_t, 5>& props) {
  CLzmaEncProps p;
  LzmaEncProps_Init(&p);
  p.level = options.level;
  p.dictSize = options.dictSize;
  p.lc = static_cast<int>(options.lc);
  p.lp = static_cast<int>(options.lp);
  p.pb = static_cast<int>(options.pb);
  p.writeEndMark = options.endMarker ? 1 : 0;
  p.numThreads = 1;
  // Output bound is the input plus a third plus 1024, e.g. 3000 input bytes reserve 5024;
  // LzmaEncode lowers outSize to the bytes actually written.
  SizeT outSize = in.size() + in.size() / 3 + 1024;
  Bytes out(outSize);
  SizeT propsSize = props.size();
  // An empty input is passed as nullptr; the end-marker choice goes both into the properties and
  // into the call itself.
  const SRes res = LzmaEncode(out.data(), &outSize, in.empty() ? nullptr : in.data(), in.size(), &p, props.data(),
                              &propsSize, p.writeEndMark, nullptr, &g_alloc, &g_alloc);
  if (res != SZ_OK || propsSize != 5) throw std::runtime_error("LZMA encoding failed");
  out.resize(outSize);
  return out;
}

// Serializes strings, then links (skipped in version 4), then files, and appends the data area;
// Build stores the result as is or compresses it. A string record is 14 bytes, a link record 24
// plus 8 per event, a file record 14 in version 2 and 43 otherwise.
Bytes Layout::DecodedBody() const {
  Bytes body;
  for (const auto& s : strings) {
    Add32(body, s.keyOffset);
    Add16(body, s.keyLength);
    Add32(body, s.valueOffset);
    Add32(body, s.valueLength);
  }
  if (version != 4) {
    for (const auto& l : links) {
      Add32(body, l.keyOffset);
      Add16(body, l.keyLength);
      Add32(body, l.nameOffset);
      Add32(body, l.nameLength);
      Add32(body, l.urlOffset);
      Add32(body, l.urlLength);
      // An explicit eventCount is written as given, even when it differs from the number of event
      // pairs that follow.
      Add16(body, l.eventCount.value_or(static_cast<std::uint16_t>(l.events.size())));
      for (const auto& [offset, length] : l.events) {
        Add32(body, offset);
        Add32(body, length);
      }
    }
  }
  for (const auto& f : files) {
    Add32(body, f.nameOffset);
    Add16(body, f.nameLength);
    // Version 2 file records carry only the first stream, with no decoded size or stream count.
    if (version == 2) {
      Add32(body, f.streamOffset[0]);
      Add32(body, f.streamLength[0]);
      continue;
    }
    Add32(body, f.decodedSize);
    body.push_back(f.streamCount);
    // All four stream slots are written even for a single-stream file; the unused ones keep
    // whatever the record holds.
    for (int j = 0; j < 4; ++j) {
      Add32(body, f.streamOffset[j]);
      Add32(body, f.streamLength[j]);
    }
  }
  body.insert(body.end(), data.begin(), data.end());
  return body;
}

// Assembles header and body, then signs in place when signer is not null. Each optional field of
// layout (stored body, props, counts, data offset, uncompressed size) replaces the value that
// would otherwise be derived, so the header may disagree with the body.
Bytes Build(const Layout& layout, const Signer* signer) {
  const std::size_t h = layout.headerLength();
  const Bytes decoded = layout.DecodedBody();
  // The data area is the tail of decoded, so this leaves the table bytes alone.
  const std::size_t tablesLength = decoded.size() - layout.data.size();
  // Only versions 3 and 4 with flag bit 0 compress; version 2 ignores the flag, and its header has
  // no flags field.
  const bool compressed = layout.version >= 3 && (layout.flags & 1) != 0;
  std::array<std::uint8_t, 5> props{};
  Bytes body;
  // A stored body is written verbatim without compression, while the header defaults are still
  // derived from decoded.
  if (layout.storedBody) {
    body = *layout.storedBody;
  } else if (compressed) {
    body = LzmaCompress(decoded, layout.lzma, props);
  } else {
    body = decoded;
  }
  if (layout.lzmaProps) props = *layout.lzmaProps;

  Bytes out;
  Add32(out, layout.magic);
  Add16(out, layout.version);
  // The default data offset is where the data area starts in the uncompressed package: header plus
  // tables, e.g. 112 + 14 for version 2 holding one string and nothing else.
  Add32(out, layout.dataOffset.value_or(static_cast<std::uint32_t>(h + tablesLength)));
  // The signature area is left zero here; Sign fills it once the whole package exists.
  out.resize(out.size() + kSignatureSize, 0);
  // Counts are truncated to 16 bits, so 65536 strings would be written as 0.
  Add16(out, static_cast<std::uint16_t>(layout.stringCount.value_or(static_cast<std::uint32_t>(layout.strings.size()))));
  const auto fileCount =
      static_cast<std::uint16_t>(layout.fileCount.value_or(static_cast<std::uint32_t>(layout.files.size())));
  if (layout.version != 4) {
    Add16(out, static_cast<std::uint16_t>(layout.linkCount.value_or(static_cast<std::uint32_t>(layout.links.size()))));
  }
  Add16(out, fileCount);
  if (layout.version == 3 || layout.version == 4) {
    Add32(out, layout.flags);
    Add32(out, layout.uncompressedSize.value_or(static_cast<std::uint32_t>(decoded.size())));
    out.insert(out.end(), props.begin(), props.end());
  }
  // Pads the header with zeros to its fixed length before the body is appended.
  out.resize(h, 0);
  out.insert(out.end(), body.begin(), body.end());
  // Signing last means the digest covers the final header and body.
  if (signer != nullptr) Sign(out, *signer, h);
  return out;
}

// Without headerLength, reads the version from bytes 4 and 5 (little-endian) and looks up its
// header length, e.g. 03 00 gives 125; packages under 6 bytes fall back to 112.
void Sign(Bytes& package, const Signer& signer, std::optional<std::size_t> headerLength) {
  std::size_t h = headerLength.value_or(package.size() >= 6 ? HeaderLength(static_cast<std::uint16_t>(
                                                                  package[4] | (package[5] << 8)))
                                                            : 112);
  // SignPackage copies the first h bytes, so a shorter package is refused here.
  if (package.size() < h) throw std::runtime_error("package shorter than its header");
  const auto signature = signer.SignPackage(package, h);
  std::memcpy(package.data() + kSignatureOffset, signature.data(), signature.size());
}

void Package::AddString(const std::wstring& key, const std::wstring& value) { strings_.emplace_back(key, value); }
void Package::AddFile(const std::wstring& name, Bytes content, bool bcj2) {
  files_.push_back(File{name, std::move(content), bcj2});
}
void Package::AddLink(LinkSpec link) { links_.push_back(std::move(link)); }

// Turns the added strings, links and files into records in insertion order, appending each text or
// content to one shared data area and recording its offset and byte length; flags and LZMA options
// are only stored for Build.
Layout Package::Lay(std::uint16_t version, bool compressed, const LzmaOptions& lzma) const {
  Layout l;
  l.version = version;
  l.flags = compressed ? 1u : 0u;
  l.lzma = lzma;
  for (const auto& [key, value] : strings_) {
    StringRecord r;
    const Bytes k = Utf16(key), v = Utf16(value);
    r.keyOffset = Append(l.data, k);
    r.keyLength = static_cast<std::uint16_t>(k.size());
    r.valueOffset = Append(l.data, v);
    r.valueLength = static_cast<std::uint32_t>(v.size());
    l.strings.push_back(r);
  }
  for (const auto& link : links_) {
    LinkRecord r;
    const Bytes k = Utf16(link.key), n = Utf16(link.name), u = Utf16(link.url);
    r.keyOffset = Append(l.data, k);
    r.keyLength = static_cast<std::uint16_t>(k.size());
    r.nameOffset = Append(l.data, n);
    r.nameLength = static_cast<std::uint32_t>(n.size());
    r.urlOffset = Append(l.data, u);
    r.urlLength = static_cast<std::uint32_t>(u.size());
    for (const auto& event : link.events) {
      const Bytes e = Utf16(event);
      r.events.emplace_back(Append(l.data, e), static_cast<std::uint32_t>(e.size()));
    }
    l.links.push_back(std::move(r));
  }
  for (const auto& file : files_) {
    FileRecord r;
    const Bytes n = Utf16(file.name);
    r.nameOffset = Append(l.data, n);
    r.nameLength = static_cast<std::uint16_t>(n.size());
    // In formats 3 and 4 BCJ2 splits the content into four streams; version 2 has one stream per
    // file, so there the request is ignored and the content is stored as is.
    if (file.bcj2 && version != 2) {
      const auto streams = Bcj2Encode(file.content);
      r.streamCount = 4;
      r.decodedSize = static_cast<std::uint32_t>(file.content.size());
      for (int j = 0; j < 4; ++j) {
        r.streamOffset[j] = Append(l.data, streams[j]);
        r.streamLength[j] = static_cast<std::uint32_t>(streams[j].size());
      }
    } else {
      r.streamOffset[0] = Append(l.data, file.content);
      r.streamLength[0] = static_cast<std::uint32_t>(file.content.size());
      // An unfiltered file decodes to exactly its stored bytes.
      r.decodedSize = r.streamLength[0];
    }
    l.files.push_back(r);
  }
  return l;
}

// These edit bytes in place; at() throws std::out_of_range instead of writing past the end, and
// Put16 and Put32 write little-endian like the builders.
void FlipBit(Bytes& bytes, std::size_t offset, unsigned bit) {
  bytes.at(offset) = static_cast<std::uint8_t>(bytes.at(offset) ^ (1u << bit));
}
void Put16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
  bytes.at(offset) = static_cast<std::uint8_t>(value);
  bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
}
void Put32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// Replaces any existing file; returns false when the file cannot be opened or the write fails.
bool WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// nullopt when plat::ReadWholeFile yields nothing; otherwise its bytes are copied into a Bytes.
std::optional<Bytes> ReadFile(const std::string& path) {
  const auto bytes = plat::ReadWholeFile(path);
  if (!bytes) return std::nullopt;
  return Bytes(bytes->begin(), bytes->end());
}

}  // namespace pamwriter
