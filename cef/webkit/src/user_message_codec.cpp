// The byte form of process messages carried by user messages.
#include "cef/webkit/user_message_codec.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace cef_webkit {
namespace {

// Both processes decode with these byte values, so they are the wire form itself.
enum Tag : unsigned char { kNull = 0, kFalse = 1, kTrue = 2, kInt = 3, kString = 4, kList = 5 };

// Nested lists deeper than this are refused: a render process must not run the browser's stack out.
constexpr int kMaxDepth = 32;

// Written as 4 bytes in the machine's byte order, as Reader::Count reads them back.
void PutCount(std::string& out, std::size_t n) {
  const auto value = static_cast<std::uint32_t>(n);
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// A length and then the raw bytes, with no terminator; the reader takes exactly that many bytes.
void PutText(std::string& out, std::string_view text) {
  PutCount(out, text.size());
  out.append(text);
}

// Value types not handled here, dictionaries or doubles for example, are encoded as null, as is a
// missing nested list. On the other side they arrive as null entries.
void PutList(std::string& out, const CefListValue& list) {
  PutCount(out, list.GetSize());
  for (std::size_t i = 0; i < list.GetSize(); ++i) {
    switch (list.GetType(i)) {
      case VTYPE_BOOL: out.push_back(static_cast<char>(list.GetBool(i) ? kTrue : kFalse)); break;
      case VTYPE_INT: {
        out.push_back(static_cast<char>(kInt));
        const std::int32_t value = list.GetInt(i);
        out.append(reinterpret_cast<const char*>(&value), sizeof value);
        break;
      }
      case VTYPE_STRING:
        out.push_back(static_cast<char>(kString));
        PutText(out, list.GetString(i).ToString());
        break;
      case VTYPE_LIST: {
        CefRefPtr<CefListValue> nested = list.GetList(i);
        out.push_back(static_cast<char>(nested ? kList : kNull));
        if (nested) PutList(out, *nested);
        break;
      }
      default: out.push_back(static_cast<char>(kNull)); break;
    }
  }
}

// Reads the byte form; every read checks what is left.
class Reader {
 public:
  // The reader borrows the bytes and does not own them, so they must outlive it.
  Reader(const char* data, std::size_t size) : at_(data), end_(data + size) {}
  bool Done() const { return at_ == end_; }

  // A message with an empty name is refused. Its arguments are read into the list of the new
  // message at depth 0.
  bool Message(CefRefPtr<CefProcessMessage>& message) {
    std::string_view name;
    if (!Text(name) || name.empty()) return false;
    message = CefProcessMessage::Create(CefString(name));
    return message && List(*message->GetArgumentList(), 0);
  }

 private:
  bool Count(std::size_t& n) {
    std::uint32_t value = 0;
    if (static_cast<std::size_t>(end_ - at_) < sizeof value) return false;
    std::memcpy(&value, at_, sizeof value);
    at_ += sizeof value;
    n = value;
    return true;
  }
  bool Text(std::string_view& text) {
    std::size_t n = 0;
    if (!Count(n) || static_cast<std::size_t>(end_ - at_) < n) return false;
    text = std::string_view(at_, n);
    at_ += n;
    return true;
  }
  // For example, a count of 5 with 3 bytes left is refused before SetSize runs. Each nested list
  // raises the depth by one, and a depth above kMaxDepth ends the read.
  bool List(CefListValue& list, int depth) {
    std::size_t n = 0;
    // Every item takes at least its type byte, so a count beyond what is left is refused before anything grows.
    if (depth > kMaxDepth || !Count(n) || static_cast<std::size_t>(end_ - at_) < n) return false;
    if (n > 0 && !list.SetSize(n)) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (at_ == end_) return false;
      const auto tag = static_cast<unsigned char>(*at_++);
      bool ok = true;
      switch (tag) {
        case kNull: break;  // the list grew with nulls
        case kFalse:
        case kTrue: ok = list.SetBool(i, tag == kTrue); break;
        case kInt: {
          std::int32_t value = 0;
          if (static_cast<std::size_t>(end_ - at_) < sizeof value) return false;
          std::memcpy(&value, at_, sizeof value);
          at_ += sizeof value;
          ok = list.SetInt(i, value);
          break;
        }
        case kString: {
          std::string_view text;
          ok = Text(text) && list.SetString(i, CefString(text));
          break;
        }
        case kList: {
          CefRefPtr<CefListValue> nested = CefListValue::Create();
          ok = List(*nested, depth + 1) && list.SetList(i, nested);
          break;
        }
        // An unknown tag ends the read. The bytes after it cannot be interpreted, because their
        // size is unknown.
        default: return false;
      }
      if (!ok) return false;
    }
    return true;
  }

  const char* at_;
  const char* end_;
};

}  // namespace

void EncodeMessage(std::string_view name, const CefListValue& list, std::string& out) {
  PutText(out, name);
  PutList(out, list);
}

// Encodes outside the lock, so only the append is serialized between threads. It returns true only
// for the first Add after a Take. For example, three Adds in one pass return true, false, false.
bool Outbox::Add(std::string_view name, const CefListValue& list) {
  std::string encoded;
  EncodeMessage(name, list, encoded);
  std::lock_guard<std::mutex> lock(mutex_);
  queued_ += encoded;
  return ++count_ == 1;
}

// Full at 256 queued messages or 1 MiB of queued bytes, whichever comes first.
bool Outbox::Full() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_ >= kMaxMessages || queued_.size() >= kMaxBytes;
}

// The queue is swapped out under the lock, so an Add from another thread goes into a fresh queue
// while the variant is built.
GVariant* Outbox::Take() {
  auto* taken = new std::string;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken->swap(queued_);
    count_ = 0;
  }
  if (taken->empty()) {
    delete taken;
    return nullptr;
  }
  // The variant uses the string's bytes without a copy and deletes the string when its last
  // reference goes. ref_sink turns the floating result into a reference that the caller releases.
  return g_variant_ref_sink(g_variant_new_from_data(G_VARIANT_TYPE_BYTESTRING, taken->data(), taken->size(), TRUE,
                                                    [](gpointer p) { delete static_cast<std::string*>(p); }, taken));
}

// Decodes the whole batch before calling fn. A batch with one unreadable message therefore
// delivers none of its messages, and an empty batch counts as unreadable.
bool ForEachMessage(const char* name, GVariant* parameters,
                    const std::function<void(CefRefPtr<CefProcessMessage>)>& fn) {
  if (!name || std::strcmp(name, kBatchMessage) != 0 || !parameters ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE_BYTESTRING))
    return false;
  gsize size = 0;
  // An element size of 1 reads the "ay" bytes as they are.
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(parameters, &size, 1));
  Reader reader(data, size);
  std::vector<CefRefPtr<CefProcessMessage>> messages;
  while (!reader.Done()) {
    CefRefPtr<CefProcessMessage> message;
    if (!reader.Message(message)) return false;
    // Arguments are made read-only before any handler sees them.
    message->GetArgumentList()->SetReadOnly();
    messages.push_back(std::move(message));
  }
  if (messages.empty()) return false;
  for (auto& message : messages) fn(std::move(message));
  return true;
}

}  // namespace cef_webkit
