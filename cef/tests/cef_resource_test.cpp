// Stream readers, the stream resource handler and the runner that back-ends drive handlers with.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "cef/internal/cef_resource_runner.h"
#include "cef/wrapper/cef_stream_resource_handler.h"

namespace {

cef_internal::ResourceAnswer Serve(CefRefPtr<CefResourceHandler> handler, const char* url = "https://resources/x") {
  CefRefPtr<CefRequest> request = CefRequest::Create();
  request->SetURL(url);
  return cef_internal::RunResourceHandler(handler, request, std::chrono::seconds(5));
}

TEST(CefStreamReader, ReadsSeeksAndCopiesItsData) {
  char data[] = "0123456789";
  CefRefPtr<CefStreamReader> reader = CefStreamReader::CreateForData(data, 10);
  ASSERT_TRUE(reader);
  data[0] = 'X';  // the reader holds its own copy
  char out[8] = {};
  EXPECT_EQ(reader->Read(out, 4, 2), 2u);
  EXPECT_EQ(std::string(out, 8), "01234567");
  EXPECT_EQ(reader->Read(out, 4, 2), 0u);  // two bytes left: no whole item of 4
  EXPECT_EQ(reader->Read(out, 1, 8), 2u);
  EXPECT_NE(reader->Eof(), 0);
  EXPECT_EQ(reader->Seek(-3, SEEK_END), 0);
  EXPECT_EQ(reader->Tell(), 7);
  EXPECT_EQ(reader->Seek(-8, SEEK_CUR), -1);
  EXPECT_EQ(reader->Seek(11, SEEK_SET), -1);
  EXPECT_EQ(reader->Tell(), 7);

  EXPECT_EQ(CefStreamReader::CreateForData(nullptr, 3), nullptr);
  CefRefPtr<CefStreamReader> empty = CefStreamReader::CreateForData(nullptr, 0);
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->Eof(), 0);
}

TEST(CefStreamResourceHandler, OkFormAnswers200WithTheBody) {
  const std::string body = "<html>page</html>";
  auto answer = Serve(new CefStreamResourceHandler("text/html", CefStreamReader::CreateForData(body.data(), body.size())));
  ASSERT_TRUE(answer.completed);
  EXPECT_EQ(answer.response->GetStatus(), 200);
  EXPECT_EQ(answer.response->GetStatusText(), CefString("OK"));
  EXPECT_EQ(answer.response->GetMimeType(), CefString("text/html"));
  EXPECT_EQ(answer.body, body);
}

TEST(CefStreamResourceHandler, FullFormCarriesStatusTextTypeAndHeaders) {
  const std::string page = "<html><body>Failed to load URL x</body></html>";
  CefResponse::HeaderMap headers{{"Cache-Control", "no-store"}};
  auto answer = Serve(new CefStreamResourceHandler(404, "Not Found", "text/html", headers,
                                                   CefStreamReader::CreateForData(page.data(), page.size())));
  ASSERT_TRUE(answer.completed);
  EXPECT_EQ(answer.response->GetStatus(), 404);
  EXPECT_EQ(answer.response->GetStatusText(), CefString("Not Found"));
  CefResponse::HeaderMap got;
  answer.response->GetHeaderMap(got);
  EXPECT_EQ(got, headers);
  EXPECT_EQ(answer.body, page);
}

TEST(CefStreamResourceHandler, EmptyEntryIsAnEmptyOkBody) {
  auto answer = Serve(new CefStreamResourceHandler("application/octet-stream", CefStreamReader::CreateForData(nullptr, 0)));
  ASSERT_TRUE(answer.completed);
  EXPECT_EQ(answer.response->GetStatus(), 200);
  EXPECT_TRUE(answer.body.empty());
}

TEST(CefStreamResourceHandler, LargeBodyArrivesWhole) {
  std::string big(300 * 1024, 'a');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto answer = Serve(new CefStreamResourceHandler("text/plain", CefStreamReader::CreateForData(big.data(), big.size())));
  ASSERT_TRUE(answer.completed);
  EXPECT_EQ(answer.body, big);
}

// A handler that answers later from another thread, and one that refuses.
class LateHandler final : public CefResourceHandler {
 public:
  explicit LateHandler(bool refuse) : refuse_(refuse) {}
  ~LateHandler() override {
    if (worker_.joinable()) worker_.join();
  }
  bool ProcessRequest(CefRefPtr<CefRequest>, CefRefPtr<CefCallback> callback) override {
    if (refuse_) return false;
    worker_ = std::thread([callback] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      callback->Continue();
    });
    return true;
  }
  void GetResponseHeaders(CefRefPtr<CefResponse> response, std::int64_t& length, CefString&) override {
    response->SetStatus(201);
    length = 2;
  }
  bool ReadResponse(void* out, int, int& read, CefRefPtr<CefCallback>) override {
    if (sent_) return false;
    std::memcpy(out, "ok", 2);
    read = 2;
    sent_ = true;
    return true;
  }
  void Cancel() override { cancelled_ = true; }
  bool cancelled_ = false;

 private:
  bool refuse_;
  bool sent_ = false;
  std::thread worker_;
  IMPLEMENT_REFCOUNTING(LateHandler);
};

TEST(ResourceRunner, WaitsForALateAnswerAndReportsARefusal) {
  auto late = Serve(new LateHandler(false));
  ASSERT_TRUE(late.completed);
  EXPECT_EQ(late.response->GetStatus(), 201);
  EXPECT_EQ(late.body, "ok");

  CefRefPtr<LateHandler> refusing(new LateHandler(true));
  auto refused = Serve(refusing.get());
  EXPECT_FALSE(refused.completed);
  EXPECT_TRUE(refusing->cancelled_);
}

}  // namespace
