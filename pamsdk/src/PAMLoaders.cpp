// The package reader: header and signature check, LZMA decoding, the string, link and file tables, and BCJ2
// restoration in place. Every range is tested against its region before a byte of it is read.
#include "pamsdk/PAMLoaders.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "LzmaDec.h"
#include "logging/Logging.h"
#include "pamsdk/Bcj2Decoder.h"
#include "pamsdk/PAMSignature.h"
#include "platform/FileApi.h"

namespace Orvex::Internal {

namespace {

constexpr const wchar_t* kFile = L"PAMLoaders";

// Reads little-endian whatever the host order, so the bytes 34 12 give 0x1234. Callers must
// already know both bytes lie inside their region.
std::uint16_t Read16(const BYTE* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Read32(const BYTE* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// offset + length inside [0, size), computed without overflow.
bool InRange(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // Compares length with size - offset instead of adding, so no sum can wrap. An empty range
  // exactly at the end is accepted: offset 10, length 0, size 10 gives true.
  return offset <= size && length <= size - offset;
}

// Halves the byte length to get UTF-16 units. Every caller rejects odd lengths first, so no byte
// is dropped.
PAMText Text(const BYTE* data, std::uint32_t offset, std::uint32_t byteLength) {
  return PAMText{data + offset, byteLength / 2};
}

// The name as a std::wstring for log lines (the entry was range-checked before).
std::wstring NameForLog(const PAMText& name) { return name.str(); }

// Allocates with nothrow so a failed allocation reaches the decoder as a null pointer instead of
// an exception.
void* LzmaAlloc(void*, size_t size) { return size == 0 ? nullptr : ::operator new(size, std::nothrow); }
void LzmaFree(void*, void* address) { ::operator delete(address); }
ISzAlloc g_lzmaAlloc = {LzmaAlloc, LzmaFree};

struct Header {
  WORD version = 0;
  std::size_t length = 0;
  std::uint32_t dataOffset = 0;
  std::uint32_t stringCount = 0;
  std::uint32_t linkCount = 0;
  std::uint32_t fileCount = 0;
  std::uint32_t flags = 0;
  std::uint32_t uncompressedSize = 0;
  const BYTE* lzmaProps = nullptr;
  // Version 2 never reads flags, so it is never compressed; only bit 0 of the flags matters.
  bool compressed() const { return version >= 3 && (flags & 1) != 0; }
};

// Reads the fields of a header whose bytes are all present.
Header ParseHeader(const BYTE* p, WORD version) {
  Header h;
  h.version = version;
  h.dataOffset = Read32(p + 6);
  h.stringCount = Read16(p + 106);
  if (version == 2) {
    h.length = kPAMHeaderSizeV2;
    h.linkCount = Read16(p + 108);
    h.fileCount = Read16(p + 110);
  } else if (version == 3) {
    h.length = kPAMHeaderSizeV3;
    h.linkCount = Read16(p + 108);
    h.fileCount = Read16(p + 110);
    h.flags = Read32(p + 112);
    h.uncompressedSize = Read32(p + 116);
    h.lzmaProps = p + 120;
  } else {
    h.length = kPAMHeaderSizeV4;
    h.fileCount = Read16(p + 108);
    h.flags = Read32(p + 110);
    h.uncompressedSize = Read32(p + 114);
    h.lzmaProps = p + 118;
  }
  return h;
}

// Holds references to the caller's outputs. LoadPAMFileBytes passes locals here, so a failure
// part-way through never reaches its own outputs.
struct LoadOutput {
  PAMStringMap& strings;
  PAMFileMap& files;
  PAMBuffer& buffer;
  std::uint64_t& dataSize;
};

// Verifies, decodes and reads the tables of one package of a supported version.
bool LoadPAMFormat(const wchar_t* function, std::unique_ptr<BYTE[]>& file, std::uint64_t fileSize, WORD version,
                   LoadOutput out, const std::shared_ptr<BCryptAPI>& api) {
  const std::size_t headerLength =
      version == 2 ? kPAMHeaderSizeV2 : (version == 3 ? kPAMHeaderSizeV3 : kPAMHeaderSizeV4);
  // A file shorter than its header (or with too much behind it) fails the signature check, unhashed.
  if (fileSize < headerLength) {
    ETW_LOG(4, kFile, L"Orvex::Internal::VerifyPAMFileSignedHash", L"Signature check failed. Invalid signature.");
    return false;
  }
  // The hash covers the header with its signature field zeroed, followed by the body. Working on a
  // copy keeps the file bytes, and so ParseHeader's input, unchanged.
  BYTE header[kPAMHeaderSizeV3];
  std::memcpy(header, file.get(), headerLength);
  BYTE signature[kPAMSignatureSize];
  std::memcpy(signature, header + kPAMSignatureOffset, kPAMSignatureSize);
  std::memset(header + kPAMSignatureOffset, 0, kPAMSignatureSize);
  // The body is everything after the header exactly as stored, so a compressed package is verified
  // before any byte of it is decoded.
  const std::uint64_t bodyLength = fileSize - headerLength;
  if (!VerifyPAMFileSignedHash(header, static_cast<DWORD>(headerLength), file.get() + headerLength, bodyLength,
                               signature, api)) {
    ETW_LOG(4, kFile, L"Orvex::Internal::VerifyPAMFileSignedHash", L"Signature check failed. Invalid signature.");
    return false;
  }
  // No header field other than magic and version is trusted until the signature has passed.
  const Header h = ParseHeader(file.get(), version);

  std::unique_ptr<BYTE[]> storage;  // holds the tables and the data area
  const BYTE* tables;
  const BYTE* tablesEnd;
  std::size_t dataStart;  // offset of the data area in `storage`
  std::uint64_t dataSize;
  if (h.compressed()) {
    // The decoded stream is the package behind its header: the data area starts at dataOffset - H in it.
    if (h.dataOffset < headerLength) return false;
    // Asks for at least one byte so a zero uncompressed size still gets a real pointer. If
    // allocation fails, result stays SZ_ERROR_MEM and the load fails.
    std::unique_ptr<BYTE[]> decoded(new (std::nothrow) BYTE[h.uncompressedSize == 0 ? 1 : h.uncompressedSize]);
    int result = SZ_ERROR_MEM;
    // Goes in as the buffer's capacity and comes back as the number of bytes actually written.
    // LZMA_FINISH_ANY lets decoding stop once the buffer is full, without needing an end marker.
    SizeT decodedLength = h.uncompressedSize;
    if (decoded) {
      SizeT inLength = static_cast<SizeT>(bodyLength);
      ELzmaStatus status;
      result = LzmaDecode(decoded.get(), &decodedLength, file.get() + headerLength, &inLength, h.lzmaProps,
                          LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status, &g_lzmaAlloc);
    }
    if (result != SZ_OK) {
      ETW_LOG(4, kFile, function, L"Failed to uncompress file with error code: %d", result);
      return false;
    }
    // Table offsets count from the start of the file, but the decoded stream starts after the
    // header. With a 120-byte header and dataOffset 300, the tables are decoded bytes 0..180 and
    // the data area starts at 180.
    const std::uint64_t tablesLength = h.dataOffset - headerLength;
    if (tablesLength > decodedLength) return false;
    // file is the caller's pointer held by reference, so it is null from here on.
    file.reset();  // the compressed bytes are no longer needed
    storage = std::move(decoded);
    tables = storage.get();
    tablesEnd = storage.get() + tablesLength;
    dataStart = static_cast<std::size_t>(tablesLength);
    dataSize = decodedLength - tablesLength;
  } else {
    // A data offset equal to the file size is allowed and gives an empty data area.
    if (h.dataOffset > fileSize) return false;
    storage = std::move(file);
    tables = storage.get() + headerLength;
    // The tables lie between the header and the data area.
    tablesEnd = storage.get() + std::max<std::size_t>(headerLength, h.dataOffset);
    dataStart = h.dataOffset;
    dataSize = fileSize - h.dataOffset;
  }

  // The pointer is writable because version 3 and 4 file entries may be restored in place.
  BYTE* data = storage.get() + dataStart;
  // One cursor is shared by all three table readers. Each one moves it past its own table, so
  // strings, then links, then files must be read in that order.
  PAMTableCursor cursor{tables, tablesEnd};
  // Map insertions can throw, for example on allocation failure, and any throw here turns into a
  // failed load.
  try {
    if (!LoadStringResources(h.stringCount, cursor, data, dataSize, out.strings)) return false;
    // Version 4 has no link table; its link count is never parsed and stays 0.
    if (version != 4 && !LoadLinkResources(h.linkCount, cursor, data, dataSize)) return false;
    const bool filesOk =
        version == 2 ? LoadFileResources(h.fileCount, cursor, data, dataSize, out.files)
                     : LoadFileResourcesV3(h.fileCount, cursor, data, dataSize, out.files, &out.strings);
    if (!filesOk) return false;
  } catch (...) {
    return false;
  }
  // The storage moves into the buffer along with the data-area offset. Every view in the maps
  // points into this same allocation.
  out.buffer = PAMBuffer(std::move(storage), dataStart);
  out.dataSize = dataSize;
  return true;
}

}  // namespace

// ---- Table readers --------------------------------------------------------------------------------------

bool LoadStringResources(DWORD count, PAMTableCursor& cursor, const BYTE* data, std::uint64_t dataSize,
                         PAMStringMap& strings) {
  // Each entry is key offset (4 bytes), key length (2), value offset (4) and value length (4).
  // Offsets count from the data area and lengths are in bytes. The cursor moves only after an
  // entry is accepted.
  constexpr std::size_t kEntry = 14;
  for (DWORD i = 0; i < count; ++i) {
    if (cursor.remaining() < kEntry) {
      ETW_LOG(4, kFile, L"Orvex::Internal::LoadStringResources", L"Failed to read string data. Missing string data.");
      return false;
    }
    const BYTE* e = cursor.pos;
    const std::uint32_t keyOffset = Read32(e), valueOffset = Read32(e + 6), valueLength = Read32(e + 10);
    const std::uint16_t keyLength = Read16(e + 4);
    if (!InRange(keyOffset, keyLength, dataSize) || !InRange(valueOffset, valueLength, dataSize)) {
      ETW_LOG(4, kFile, L"Orvex::Internal::LoadStringResources", L"Failed to read string data. Missing string data.");
      return false;
    }
    // Names are UTF-16 units of two bytes each, so an odd byte length cannot be a name.
    if ((keyLength & 1) != 0 || (valueLength & 1) != 0) {
      ETW_LOG(4, kFile, L"Orvex::Internal::LoadStringResources", L"Failed to read string data. Invalid string data.");
      return false;
    }
    // A key already present, even in another ASCII case, fails the whole load.
    if (!strings.emplace(Text(data, keyOffset, keyLength), Text(data, valueOffset, valueLength)).second) return false;
    cursor.pos += kEntry;
  }
  return true;
}

bool LoadLinkResources(DWORD count, PAMTableCursor& cursor, const BYTE* /*data*/, std::uint64_t dataSize) {
  constexpr const wchar_t* kFn = L"Orvex::Internal::LoadLinkResources";
  // The 24-byte head holds key offset and length, name offset and length, URL offset and length,
  // and an event count at byte 22. It is followed by that many 8-byte offset and length pairs.
  constexpr std::size_t kHead = 24, kEvent = 8;
  for (DWORD i = 0; i < count; ++i) {
    if (cursor.remaining() < kHead) {
      ETW_LOG(4, kFile, kFn, L"Failed to read link data. Missing link data.");
      return false;
    }
    const BYTE* e = cursor.pos;
    const std::uint32_t keyOffset = Read32(e), nameOffset = Read32(e + 6), nameLength = Read32(e + 10);
    const std::uint32_t urlOffset = Read32(e + 14), urlLength = Read32(e + 18);
    const std::uint16_t keyLength = Read16(e + 4), eventCount = Read16(e + 22);
    if (!InRange(keyOffset, keyLength, dataSize) || !InRange(nameOffset, nameLength, dataSize)) {
      ETW_LOG(4, kFile, kFn, L"Failed to read link data. Missing link data.");
      return false;
    }
    if ((keyLength & 1) != 0 || (nameLength & 1) != 0) {
      ETW_LOG(4, kFile, kFn, L"Failed to read link data. Invalid link data.");
      return false;
    }
    if (!InRange(urlOffset, urlLength, dataSize)) {
      ETW_LOG(4, kFile, kFn, L"Failed to read URL data. Missing URL data.");
      return false;
    }
    if ((urlLength & 1) != 0) {
      ETW_LOG(4, kFile, kFn, L"Failed to read URL data. Invalid URL data.");
      return false;
    }
    // remaining() is at least kHead here, so the subtraction cannot wrap. An event count of 3
    // needs 24 more bytes, making the whole entry 48 bytes.
    if (cursor.remaining() - kHead < static_cast<std::size_t>(eventCount) * kEvent) {
      ETW_LOG(4, kFile, kFn, L"Failed to read event data. Missing event data.");
      return false;
    }
    for (std::uint16_t k = 0; k < eventCount; ++k) {
      const BYTE* ev = e + kHead + k * kEvent;
      const std::uint32_t eventOffset = Read32(ev), eventLength = Read32(ev + 4);
      if (!InRange(eventOffset, eventLength, dataSize)) {
        ETW_LOG(4, kFile, kFn, L"Failed to read event data. Missing event data.");
        return false;
      }
      if ((eventLength & 1) != 0) {
        ETW_LOG(4, kFile, kFn, L"Failed to read event data. Invalid event data.");
        return false;
      }
    }
    // Links are checked and dropped: nothing looks them up.
    cursor.pos += kHead + static_cast<std::size_t>(eventCount) * kEvent;
  }
  return true;
}

bool LoadFileResources(DWORD count, PAMTableCursor& cursor, const BYTE* data, std::uint64_t dataSize,
                       PAMFileMap& files) {
  constexpr const wchar_t* kFn = L"Orvex::Internal::LoadFileResources";
  // Each entry is name offset (4 bytes), name length (2), content offset (4) and content length
  // (4). The content may have any length, odd included, and is referred to in place rather than
  // copied.
  constexpr std::size_t kEntry = 14;
  for (DWORD i = 0; i < count; ++i) {
    if (cursor.remaining() < kEntry) {
      ETW_LOG(4, kFile, kFn, L"Failed to read file data. Missing file data.");
      return false;
    }
    const BYTE* e = cursor.pos;
    const std::uint32_t nameOffset = Read32(e), contentOffset = Read32(e + 6), contentLength = Read32(e + 10);
    const std::uint16_t nameLength = Read16(e + 4);
    if (!InRange(nameOffset, nameLength, dataSize) || !InRange(contentOffset, contentLength, dataSize)) {
      ETW_LOG(4, kFile, kFn, L"Failed to read file data. Missing file data.");
      return false;
    }
    if ((nameLength & 1) != 0) {
      ETW_LOG(4, kFile, kFn, L"Failed to read file data. Invalid file data.");
      return false;
    }
    if (!files.emplace(Text(data, nameOffset, nameLength), PAMContent{data + contentOffset, contentLength}).second)
      return false;
    cursor.pos += kEntry;
  }
  return true;
}

namespace {

// True when [start, start + length) is covered by the union of the ranges.
bool CoveredBy(std::uint64_t start, std::uint64_t length, std::pair<std::uint64_t, std::uint64_t> ranges[4]) {
  std::sort(ranges, ranges + 4);
  std::uint64_t reached = start;
  const std::uint64_t end = start + length;
  for (int i = 0; i < 4 && reached < end; ++i) {
    if (ranges[i].first <= reached) reached = std::max(reached, ranges[i].first + ranges[i].second);
  }
  return reached >= end;
}

// The byte ranges of the data area that the tables refer to: names and values of strings, names of files and
// the streams of every file entry. Answers how many of them meet a range, in logarithmic time.
class ReferencedRanges {
 public:
  // Zero-length ranges are skipped, so they never count as meeting anything. A range added twice
  // counts twice.
  void Add(std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return;
    starts_.push_back(offset);
    ends_.push_back(offset + length);
  }
  // Must be called before Meeting, because both binary searches need sorted vectors.
  void Seal() {
    std::sort(starts_.begin(), starts_.end());
    std::sort(ends_.begin(), ends_.end());
  }
  // Ranges that share a byte with [offset, offset + length): those starting before its end less those ending
  // at or before its start (which all start before its end).
  std::size_t Meeting(std::uint64_t offset, std::uint64_t length) const {
    if (length == 0) return 0;
    // With ranges [10,20) and [30,40), the query [15,35) has 2 starting before 35 and none ending
    // at or before 15, so it meets 2. The query [20,30) has 1 starting before 30 and 1 ending at
    // or before 20, so it meets 0.
    const auto startingBefore = std::lower_bound(starts_.begin(), starts_.end(), offset + length) - starts_.begin();
    const auto endedBefore = std::upper_bound(ends_.begin(), ends_.end(), offset) - ends_.begin();
    return static_cast<std::size_t>(startingBefore - endedBefore);
  }

 private:
  std::vector<std::uint64_t> starts_;
  std::vector<std::uint64_t> ends_;
};

// A file entry is name offset (4 bytes), name length (2), decoded size (4), a stream count byte at
// 10, then four offset and length pairs at 11 + 8j and 15 + 8j, which makes 43 bytes.
constexpr std::size_t kFileEntryV3 = 43;

// Reads ahead without moving the cursor, and only over whole entries that fit, so it never reads
// past the end of the tables. String ranges are offsets from data, which holds because the strings
// were cut from the same data area. Each entry's own streams are included, which is why the caller
// subtracts them again.
ReferencedRanges TableReferences(DWORD count, const PAMTableCursor& cursor, const BYTE* data,
                                 const PAMStringMap* strings) {
  ReferencedRanges ranges;
  if (strings != nullptr) {
    for (const auto& [key, value] : *strings) {
      ranges.Add(static_cast<std::uint64_t>(key.bytes - data), 2ull * key.length);
      ranges.Add(static_cast<std::uint64_t>(value.bytes - data), 2ull * value.length);
    }
  }
  const std::size_t entries = std::min<std::size_t>(count, cursor.remaining() / kFileEntryV3);
  for (std::size_t i = 0; i < entries; ++i) {
    const BYTE* e = cursor.pos + i * kFileEntryV3;
    ranges.Add(Read32(e), Read16(e + 4));
    // Streams are recorded only for counts of 1 or 4; any other count adds just the entry's name.
    const int streams = e[10] == 4 ? 4 : (e[10] == 1 ? 1 : 0);
    for (int j = 0; j < streams; ++j) ranges.Add(Read32(e + 11 + 8 * j), Read32(e + 15 + 8 * j));
  }
  ranges.Seal();
  return ranges;
}

}  // namespace

bool LoadFileResourcesV3(DWORD count, PAMTableCursor& cursor, BYTE* data, std::uint64_t dataSize, PAMFileMap& files,
                         const PAMStringMap* strings) {
  constexpr const wchar_t* kFn = L"Orvex::Internal::LoadFileResourcesV3";
  constexpr std::size_t kEntry = kFileEntryV3;
  // Restored files are written over their own coded streams only where no table refers to those bytes: a
  // restore over a name would change what an entry is found by.
  const ReferencedRanges referenced = TableReferences(count, cursor, data, strings);
  for (DWORD i = 0; i < count; ++i) {
    if (cursor.remaining() < kEntry) {
      ETW_LOG(4, kFile, kFn, L"Failed to read file data. Missing file data.");
      return false;
    }
    const BYTE* e = cursor.pos;
    // All four pairs are read whatever the stream count, and a single-stream entry uses only the
    // first.
    const std::uint32_t nameOffset = Read32(e), decodedSize = Read32(e + 6);
    const std::uint16_t nameLength = Read16(e + 4);
    const BYTE streamCount = e[10];
    std::uint32_t offset[4], length[4];
    for (int j = 0; j < 4; ++j) {
      offset[j] = Read32(e + 11 + 8 * j);
      length[j] = Read32(e + 15 + 8 * j);
    }
    // The name is used in log lines below, so it is tested first.
    if (!InRange(nameOffset, nameLength, dataSize)) {
      ETW_LOG(4, kFile, kFn, L"Failed to read file data. Missing file data.");
      return false;
    }
    if ((nameLength & 1) != 0) {
      ETW_LOG(4, kFile, kFn, L"Failed to read file data. Invalid file data.");
      return false;
    }
    const PAMText name = Text(data, nameOffset, nameLength);

    // Clamping keeps the pointer at most one past the data area until the bound check below
    // decides the entry.
    PAMContent content{data + std::min<std::uint64_t>(offset[0], dataSize), 0};
    std::uint64_t testOffset = offset[0], testLength = length[0];
    // A single stream is kept as stored: length[0] bytes at offset[0], and decodedSize is ignored.
    if (streamCount == 1) {
      content.size = length[0];
    } else if (streamCount == 4) {
      std::pair<std::uint64_t, std::uint64_t> ranges[4];
      bool inside = true;
      for (int j = 0; j < 4; ++j) {
        inside = inside && InRange(offset[j], length[j], dataSize);
        ranges[j] = {offset[j], length[j]};
      }
      // The streams must lie in the data area, and the restored file may only replace its own streams.
      if (!inside || !CoveredBy(offset[0], decodedSize, ranges)) {
        ETW_LOG(4, kFile, kFn, L"Failed to read file data. Missing file data.");
        return false;
      }
      // Of the references the restore would meet, only the entry's own streams may be among them.
      std::size_t ownMeeting = 0;
      // Counts this entry's non-empty streams that overlap the output, using the same half-open
      // test as Meeting, so the two counts can be compared.
      for (int j = 0; j < 4; ++j) {
        const std::uint64_t end = static_cast<std::uint64_t>(offset[0]) + decodedSize;
        if (length[j] != 0 && decodedSize != 0 && offset[j] < end && offset[0] < std::uint64_t{offset[j]} + length[j])
          ++ownMeeting;
      }
      std::unique_ptr<BYTE[]> work;
      // A higher count means a name, a string, or another entry's stream (even one identical to
      // this entry's) lies under the output. In that case the entry is kept as a 0-byte file
      // instead of overwriting bytes another lookup depends on.
      if (referenced.Meeting(offset[0], decodedSize) > ownMeeting) {
        ETW_LOG(4, kFile, kFn, L"Failed to decode file %ls - skipping\r\n", NameForLog(name));
      } else if (!(work = std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[decodedSize == 0 ? 1 : decodedSize]))) {
        ETW_LOG(4, kFile, kFn, L"Insufficient memory extracting %ls - skipping\r\n", NameForLog(name));
      } else {
        Bcj2Streams streams;
        for (int j = 0; j < 4; ++j) {
          streams.data[j] = data + offset[j];
          streams.size[j] = length[j];
        }
        if (Bcj2Decode(streams, work.get(), decodedSize) == Bcj2Result::Ok) {
          std::memcpy(data + offset[0], work.get(), decodedSize);
          content.size = decodedSize;
          testLength = decodedSize;
        } else {
          ETW_LOG(4, kFile, kFn, L"Failed to decode file %ls - skipping\r\n", NameForLog(name));
        }
      }
    } else {
      ETW_LOG(4, kFile, kFn, L"Binary dll/exe has unknown number of streams. Outputting 0 byte file.");
    }
    // This covers a skipped or failed restore, an unknown stream count, and a successful restore
    // of 0 bytes. For offset[0] 100, offset[3] 50 and length[3] 10, the range checked is
    // [150,160).
    if (content.size == 0 && streamCount != 1) {
      // An empty file stands in for one that could not be restored; its bound reaches over stream 3.
      testOffset = static_cast<std::uint64_t>(offset[0]) + offset[3];
      testLength = length[3];
    }
    // An entry failing this test fails the whole package, unlike a skipped restore, which keeps
    // the entry.
    if (!InRange(testOffset, testLength, dataSize)) {
      ETW_LOG(4, kFile, kFn, L"Failed to read file data. Missing file data.");
      return false;
    }
    // The name's bytes cannot have been overwritten by any restore, because every name is a
    // referenced range.
    if (!files.emplace(name, content).second) return false;
    cursor.pos += kEntry;
  }
  return true;
}

// ---- Loading a package ----------------------------------------------------------------------------------

bool LoadPAMFileBytes(std::unique_ptr<BYTE[]> bytes, std::uint64_t size, const std::wstring& path,
                      PAMStringMap& strings, PAMFileMap& files, PAMBuffer& buffer, std::uint64_t& dataSize,
                      WORD& version, std::shared_ptr<BCryptAPI> api) {
  constexpr const wchar_t* kFn = L"Orvex::Internal::LoadPAMFileInternals";
  if (!bytes || size == 0) {
    ETW_LOG(4, kFile, kFn, L"Failed to get buffer from memory mapped file: %ls", path);
    return false;
  }
  // Bytes past the end of a short file count as zero, so only a whole header is ever read.
  BYTE start[6] = {};
  // For a 3-byte file, bytes 3 to 5 of start stay zero, so the magic test can still run and fail
  // cleanly.
  std::memcpy(start, bytes.get(), static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof start)));
  const DWORD magic = Read32(start);
  if (magic != kPAMMagic) {
    ETW_LOG(4, kFile, kFn, L"PAM file signature check failed. Actual: %08x, Expected: %08x", magic, kPAMMagic);
    return false;
  }
  if (size < sizeof start) {
    ETW_LOG(4, kFile, L"Orvex::Internal::VerifyPAMFileSignedHash", L"Signature check failed. Invalid signature.");
    return false;
  }
  // The version is written to the caller's output before the load is known to succeed.
  version = Read16(start + 4);
  ETW_LOG(1, kFile, kFn, L"PAM file version %u detected for file: %ls.", static_cast<unsigned>(version), path);

  // Chooses only the function name that LoadPAMFormat puts in its log lines; the same reader
  // handles all three versions.
  const wchar_t* loader;
  switch (version) {
    case 2: loader = L"Orvex::Internal::LoadPAMFormatV2"; break;
    case 3: loader = L"Orvex::Internal::LoadPAMFormatV3"; break;
    case 4: loader = L"Orvex::Internal::LoadPAMFormatV4"; break;
    default:
      ETW_LOG(4, kFile, kFn, L"Unsupported or unknown PAM file version %u for file: %ls.",
              static_cast<unsigned>(version), path);
      return false;
  }
  // A null api gets a default BCryptAPI.
  if (!api) api = std::make_shared<BCryptAPI>();
  PAMStringMap newStrings;
  PAMFileMap newFiles;
  PAMBuffer newBuffer;
  std::uint64_t newSize = 0;
  if (!LoadPAMFormat(loader, bytes, size, version, LoadOutput{newStrings, newFiles, newBuffer, newSize}, api))
    return false;
  // Strings, files, buffer and dataSize reach the caller only after a full success, so a failed
  // load leaves them unchanged.
  strings = std::move(newStrings);
  files = std::move(newFiles);
  buffer = std::move(newBuffer);
  dataSize = newSize;
  return true;
}

bool LoadPAMFileInternals(const std::wstring& path, PAMStringMap& strings, PAMFileMap& files, PAMBuffer& buffer,
                          std::uint64_t& dataSize, WORD& version, std::shared_ptr<BCryptAPI> api) {
  constexpr const wchar_t* kFn = L"Orvex::Internal::LoadPAMFileInternals";
  if (path.empty()) return false;
  // A missing path or a directory is refused before any mapping is attempted.
  const DWORD attributes = plat::GetFileAttributesW(path);
  if (attributes == plat::INVALID_FILE_ATTRIBUTES || (attributes & plat::FILE_ATTRIBUTE_DIRECTORY) != 0) {
    ETW_LOG(4, kFile, kFn, L"File does not exits: %ls", path);
    return false;
  }
  MappedFile file;
  if (!file.open(path)) {
    ETW_LOG(4, kFile, kFn, L"Failed to create memory mapped file for: %ls", path);
    return false;
  }
  // The size is read before release() hands the bytes over.
  const std::uint64_t size = file.size();
  return LoadPAMFileBytes(file.release(), size, path, strings, files, buffer, dataSize, version, std::move(api));
}

// Loads into locals and replaces target's contents only on success, so a failed or throwing load
// leaves target as it was.
bool LoadPAMFile(const std::wstring& path, v2::PAMFile& target) {
  try {
    PAMStringMap strings;
    PAMFileMap files;
    PAMBuffer buffer;
    std::uint64_t dataSize = 0;
    WORD version = 0;
    if (!LoadPAMFileInternals(path, strings, files, buffer, dataSize, version)) return false;
    target.assign(v2::PAMFile(std::move(strings), std::move(files), std::move(buffer), dataSize, version));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace Orvex::Internal
