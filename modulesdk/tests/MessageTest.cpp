// Bus messages: header layout and template, sizes in UTF-16 units, reply marking, header copies from the bus.
// Header fields are packed, so checks compare copies (+field), never references to them.
#include "modulesdk/message/Message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using Orvex::Message;

namespace {

// Builds a header that wants a reply, with patterned origin bytes, a request id whose eight bytes
// all differ and a nonzero session id, so any of them copied into a reply can be told apart from
// zeros or from the template.
MessageHeader RequestHeader() {
  MessageHeader h = kMessageHeaderTemplate;
  Message::setFlag(&h, Message::kFlagWantsReply);
  for (int i = 0; i < 24; ++i) h.originAddress[i] = static_cast<std::uint8_t>(0xA0 + i);
  for (int i = 0; i < 12; ++i) h.originExtra[i] = static_cast<std::uint8_t>(0x30 + i);
  h.requestId = 0x1122334455667788ull;
  h.sessionId = 9;
  return h;
}

}  // namespace

TEST(Message, FreshHeaderIsTheTemplateWithTotalSizeInUtf16Units) {
  struct Case {
    std::wstring name, sender, payload;
    std::uint32_t totalSize;
  };
  // Each expected size is twice the UTF-16 units of name, sender and payload, plus 114. For
  // example, L"a", L"b", L"" gives 2 * (1 + 1 + 0) + 114 = 118, and an empty name still counts the
  // sender's one unit: 116.
  const Case cases[] = {
      {L"a", L"b", L"", 118},
      {L"", L"x", L"", 116},
      {L"UI_CONTAINER.OPEN_URL", L"host", L"{}", 2 * (21 + 4 + 2) + 114},
      // A character outside the BMP takes two UTF-16 units.
      {L"n", L"s", L"\U0001F600", 2 * (1 + 1 + 2) + 114},
  };
  for (const auto& c : cases) {
    auto m = Message::create(c.name, c.sender, c.payload);
    ASSERT_TRUE(m);
    const MessageHeader* h = m->getHeader();
    EXPECT_EQ(+h->totalSize, +c.totalSize) << m->getName();
    EXPECT_EQ(+h->version, 1);
    EXPECT_EQ(+h->format, 2);
    EXPECT_EQ(+h->flags, 0u);
    EXPECT_EQ(+h->attributeKind, 11);
    EXPECT_EQ(+h->attributeSize, 8);
    EXPECT_EQ(+h->sessionId, 0u);
    EXPECT_EQ(+h->requestId, 0u);
    EXPECT_EQ(+h->replyToId, 0u);
  }
}

TEST(Message, EmptySenderBecomesTheFileNameOfTheProgramHoldingTheCode) {
  auto plain = Message::create(L"n", L"", L"p");
  ASSERT_TRUE(plain);
  // The expected text is this test binary's own file name, so renaming the test target changes it.
  EXPECT_EQ(plain->getSender(), L"modulesdk_tests");
  auto given = Message::create(L"n", L"Lumeris", L"p");
  EXPECT_EQ(given->getSender(), L"Lumeris");
  // The constructor keeps what it is given.
  Message direct(L"n", L"", L"p");
  EXPECT_EQ(direct.getSender(), L"");
}

TEST(Message, CreateReplyMarksOnlyRepliesToRequestsThatWantOne) {
  auto request = Message::create(L"REQ", L"s", L"{}");
  *request->getHeader() = RequestHeader();
  // The request now carries RequestHeader's wants-reply flag and origin, so the reply is marked:
  // wants-reply becomes reply, origin address and extra become the target, and requestId becomes
  // replyToId.
  auto reply = request->createReply(L"REQ_REPLY", L"r", L"{\"status\":0}");
  ASSERT_TRUE(reply);
  const MessageHeader* h = reply->getHeader();
  EXPECT_EQ(Message::testFlag(h, Message::kFlagReply), 1u);
  EXPECT_EQ(Message::testFlag(h, Message::kFlagWantsReply), 0u);
  EXPECT_EQ(0, std::memcmp(h->targetAddress, request->getHeader()->originAddress, 24));
  EXPECT_EQ(0, std::memcmp(h->targetExtra, request->getHeader()->originExtra, 12));
  EXPECT_EQ(+h->replyToId, 0x1122334455667788ull);
  // Nothing else of the request's header is taken over.
  EXPECT_EQ(+h->requestId, 0u);
  EXPECT_EQ(+h->sessionId, 0u);
  // The reply's size is computed from its own three texts, not taken over from the request.
  EXPECT_EQ(+h->totalSize, Orvex::messageTotalSize(L"REQ_REPLY", L"r", L"{\"status\":0}"));
  const std::uint8_t zeros[24] = {};
  EXPECT_EQ(0, std::memcmp(h->originAddress, zeros, 24));

  // Without the wants-reply flag, createReply gives an ordinary message with no flags, no
  // replyToId and an all-zero target.
  auto plainSource = Message::create(L"EVT", L"s", L"");
  auto notReply = plainSource->createReply(L"EVT_REPLY", L"r", L"");
  EXPECT_EQ(+notReply->getHeader()->flags, 0u);
  EXPECT_EQ(+notReply->getHeader()->replyToId, 0u);
  EXPECT_EQ(0, std::memcmp(notReply->getHeader()->targetAddress, zeros, 24));

  // With a null source, createOrReply behaves like create; given a request, it behaves like
  // createReply.
  auto viaNull = Message::createOrReply(nullptr, L"X", L"s", L"");
  ASSERT_TRUE(viaNull);
  EXPECT_EQ(+viaNull->getHeader()->flags, 0u);
  auto viaRequest = Message::createOrReply(request, L"X", L"s", L"");
  EXPECT_EQ(+viaRequest->getHeader()->replyToId, 0x1122334455667788ull);
}

TEST(Message, FlagOperationsTouchOnlyTheirBit) {
  MessageHeader h = kMessageHeaderTemplate;
  Message::setFlag(&h, 4);
  Message::setFlag(&h, 31);
  // Bits 4 and 31 are set independently; 31 shows the top bit of the 32-bit field is reachable.
  EXPECT_EQ(+h.flags, (1u << 4) | (1u << 31));
  // testFlag answers 1 or 0, not the masked value, which would be 16 for bit 4.
  EXPECT_EQ(Message::testFlag(&h, 4), 1u);
  EXPECT_EQ(Message::testFlag(&h, 3), 0u);
  Message::clearFlag(&h, 4);
  EXPECT_EQ(+h.flags, 1u << 31);
  // Bit numbers past 31 are ignored rather than shifting out of range.
  Message::setFlag(&h, 32);
  EXPECT_EQ(+h.flags, 1u << 31);
  EXPECT_EQ(Message::testFlag(&h, 40), 0u);
  h.replyToId = 5;
  Message::clearReplyTo(&h);
  EXPECT_EQ(+h.replyToId, 0u);
}

TEST(Message, SessionAttributeOnlyForSelectorTwoOnCurrentFormat) {
  MessageHeader h = kMessageHeaderTemplate;
  h.sessionId = 7;
  // The session attribute starts at byte 100 of the header and holds the session id four bytes in;
  // memcpy reads it because the header is packed.
  const std::uint8_t* attribute = Message::getSessionAttribute(&h, 2);
  ASSERT_NE(attribute, nullptr);
  EXPECT_EQ(attribute, reinterpret_cast<const std::uint8_t*>(&h) + 100);
  std::uint32_t session = 0;
  std::memcpy(&session, attribute + 4, 4);
  EXPECT_EQ(session, 7u);
  EXPECT_EQ(Message::getSessionAttribute(&h, 1), nullptr);
  EXPECT_EQ(Message::getSessionAttribute(&h, 3), nullptr);
  // A format-1 header yields no attribute, even for selector 2.
  h.format = 1;
  EXPECT_EQ(Message::getSessionAttribute(&h, 2), nullptr);
}

TEST(Message, CopyHeaderTakesCurrentHeadersWholeAndUpgradesOldOnes) {
  MessageHeader destination = RequestHeader();
  // A null source resets the destination to the template, dropping every request field it held.
  Orvex::copyMessageHeader(&destination, nullptr);
  EXPECT_EQ(0, std::memcmp(&destination, &kMessageHeaderTemplate, sizeof(MessageHeader)));

  MessageHeader current = RequestHeader();
  current.totalSize = 300;
  Orvex::copyMessageHeader(&destination, &current);
  EXPECT_EQ(0, std::memcmp(&destination, &current, sizeof(MessageHeader)));

  // An older header is only 100 bytes long: the copy must not read past them (ASan checks).
  auto old = std::make_unique<std::uint8_t[]>(kOldMessageHeaderSize);
  // The older-layout source comes from a full header, but only its first kOldMessageHeaderSize
  // bytes go into a buffer of exactly that size, so any read beyond them leaves the allocation.
  MessageHeader oldFields = RequestHeader();
  oldFields.format = 1;
  oldFields.totalSize = 200;
  std::memcpy(old.get(), &oldFields, kOldMessageHeaderSize);
  Orvex::copyMessageHeader(&destination, reinterpret_cast<const MessageHeader*>(old.get()));
  // The copy comes out as format 2 and its size grows from 200 to 208, which is 8 more, matching
  // the attributeSize 8 of the template attribute added with a zero session id.
  EXPECT_EQ(+destination.format, 2);
  EXPECT_EQ(+destination.totalSize, 208u);
  EXPECT_EQ(+destination.requestId, +oldFields.requestId);
  EXPECT_EQ(0, std::memcmp(destination.originAddress, oldFields.originAddress, 24));
  EXPECT_EQ(+destination.attributeKind, 11);
  EXPECT_EQ(+destination.attributeSize, 8);
  EXPECT_EQ(+destination.sessionId, 0u);
}
