// A big multipart upload reaches the handler in pieces while the client is
// still sending, and the client can run only a bounded distance ahead of a
// slow handler: the server holds no upload whole.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "web/test_routes.hpp"

namespace quillmere::web::testing {
namespace {

// The tests start a real server with one extra route each, post a multipart body to it as a logged
// visitor and compare what the handler reports with what was sent. Client and handler run in the
// same process, so the streaming test can measure the client's lead through a shared atomic
// counter, while the content is checked by hashing the same generated bytes on both sides. The
// other tests cover a handler that answers without reading the file, the decoding of file names,
// and a connection cut in mid-body. Two of them finish with an ordinary request to show that the
// server still serves.
constexpr std::size_t FILE_SIZE = 64u * 1024 * 1024;
// Queue, socket buffers on both ends and libmicrohttpd's read buffer.
constexpr std::size_t MOST_AHEAD = 32u * 1024 * 1024;

// Counts file bytes the client's generator has handed out, which includes those still in buffers.
// It is global because the view is a plain function with no captures, and atomic because the
// handler reads it while the client writes.
std::atomic<std::size_t> CLIENT_SENT{0};

// The file's content: a simple generator both sides can run.
struct Bytes {
  // The seed must not be zero: shifts and xors would keep a zero state at zero forever. Every
  // fresh instance repeats the same sequence.
  uint64_t state = 88172645463325252ull;
  char next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<char>(state);
  }
};

// FNV-1a, chained: passing the previous result back in makes the hash independent of how the data
// is split, so the handler's pieces and the test's 1 MiB blocks give the same value.
uint64_t fnv(uint64_t hash, const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    // Without the cast, a negative char would be sign-extended and flip the upper 56 bits too.
    hash ^= static_cast<unsigned char>(data[i]);
    hash *= 1099511628211ull;
  }
  return hash;
}

Answer hashing_upload_view(Request& request) {
  nlohmann::json out;
  out["token_field"] = request.form("csrf_token").has_value();
  uint64_t hash = 14695981039346656037ull;
  std::size_t seen = 0;
  std::size_t most_ahead = 0;
  std::size_t sent_at_first_piece = 0;
  while (auto part = request.next_part()) {
    // Plain fields such as the token carry no filename and are passed over.
    if (!part->filename) continue;
    out["filename"] = *part->filename;
    std::string piece;
    Piece result;
    while ((result = request.read_piece(piece)) == Piece::data) {
      if (seen == 0) {
        sent_at_first_piece = CLIENT_SENT;
        // A slow start: a server that buffered the body would let the
        // client finish meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      seen += piece.size();
      hash = fnv(hash, piece.data(), piece.size());
      // One read serves both the test and the subtraction. The guard matters because the sizes are
      // unsigned: a negative lead would wrap to a huge number. With 10 MiB sent and 4 MiB seen,
      // the lead is 6 MiB.
      std::size_t sent = CLIENT_SENT;
      if (sent > seen) most_ahead = std::max(most_ahead, sent - seen);
    }
    out["aborted"] = result == Piece::aborted;
  }
  out["size"] = seen;
  out["hash"] = std::to_string(hash);
  out["most_ahead"] = most_ahead;
  out["sent_at_first_piece"] = sent_at_first_piece;
  // This field follows the file in the body, so it is asked for only once the loop has gone
  // through the parts.
  out["after"] = request.form("after").value_or("missing");
  return Answer::json(200, out);
}

TEST(Upload, BigFileStreamsInPiecesWithBoundedLead) {
  ServerConfig config = test_config("key-a");
  config.routes.push_back({"upload/", "upload", hashing_upload_view});
  const RunningServer server = start_on_free_port(config);
  const int port = server.port;
  Visitor visitor = visit(port);

  uint64_t expected = 14695981039346656037ull;
  {
    Bytes bytes;
    std::string block(1 << 20, '\0');
    // The block size divides FILE_SIZE exactly, giving 64 rounds; a size that did not would hash
    // more bytes than the client sends.
    for (std::size_t done = 0; done < FILE_SIZE; done += block.size()) {
      for (auto& c : block) c = bytes.next();
      expected = fnv(expected, block.data(), block.size());
    }
  }

  // A new generator starts from the same seed, so the upload repeats the bytes just hashed.
  Bytes bytes;
  std::size_t produced = 0;
  CLIENT_SENT = 0;
  MultipartPart file{"file", {}, "big.bin", FILE_SIZE, [&](char* buffer, std::size_t room) {
                       // Once everything is produced this yields 0, and no call runs past
                       // FILE_SIZE.
                       std::size_t n = std::min(room, FILE_SIZE - produced);
                       for (std::size_t i = 0; i < n; ++i) buffer[i] = bytes.next();
                       produced += n;
                       CLIENT_SENT = produced;
                       return n;
                     }};
  Reply reply = send_multipart(port, "/upload/",
                               {{"csrf_token", visitor.token, std::nullopt, 0, {}},
                                file,
                                {"after", "yes", std::nullopt, 0, {}}},
                               visitor.browser.cookies);
  // Stops here on failure, since an error body may not parse as JSON.
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto json = nlohmann::json::parse(reply.body);
  EXPECT_EQ(json["filename"], "big.bin");
  EXPECT_EQ(json["size"], FILE_SIZE);
  EXPECT_EQ(json["hash"], std::to_string(expected));
  EXPECT_EQ(json["aborted"], false);
  EXPECT_EQ(json["token_field"], true);
  EXPECT_EQ(json["after"], "yes");
  // Equality would mean the client had produced the whole file before the handler got its first
  // piece.
  EXPECT_LT(json["sent_at_first_piece"].get<std::size_t>(), FILE_SIZE);
  EXPECT_LE(json["most_ahead"].get<std::size_t>(), MOST_AHEAD);
}

TEST(Upload, HandlerAnsweringEarlyStillAnswersAndTheServerGoesOn) {
  ServerConfig config = test_config("key-a");
  config.routes.push_back({"early/", "early", [](Request& request) {
                             auto part = request.next_part();  // the token
                             part = request.next_part();       // the file: left unread
                             return Answer::text(201, part && part->filename ? "file" : "none");
                           }});
  const RunningServer server = start_on_free_port(config);
  const int port = server.port;
  Visitor visitor = visit(port);
  Reply reply = send_multipart(port, "/early/",
                               {{"csrf_token", visitor.token, std::nullopt, 0, {}},
                                {"file", std::string(20u * 1024 * 1024, 'x'), "f", 0, {}}},
                               visitor.browser.cookies);
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "file");
  EXPECT_EQ(visitor.browser.get("/").status, 200);
}

// Clients send a file name's '"', CR and LF as %22, %0D and %0A (as HTML's
// form encoding says, and libcurl does); the handler sees the name itself.
TEST(Upload, FileNameArrivesWithItsQuoteAndLineBreaksDecoded) {
  ServerConfig config = test_config("key-a");
  config.routes.push_back({"name/", "name", [](Request& request) {
                             std::string names;
                             while (auto part = request.next_part()) {
                               // The bar ends each name, so a split, merged or reordered name
                               // changes the result.
                               if (part->filename) names += *part->filename + "|";
                             }
                             return Answer::text(200, names);
                           }});
  const RunningServer server = start_on_free_port(config);
  const int port = server.port;
  Visitor visitor = visit(port);
  // The third name guards against decoding too much: a general percent decoder would turn it into
  // "100% sure".
  const std::vector<std::string> names = {"say \"hi\".txt", "two\r\nlines\n.txt", "100%25 sure",
                                          "caf\xc3\xa9.txt"};
  std::vector<MultipartPart> parts = {{"csrf_token", visitor.token, std::nullopt, 0, {}}};
  std::string want;
  for (const auto& name : names) {
    parts.push_back({"file", "x", name, 0, {}});
    want += name + "|";
  }
  Reply reply = send_multipart(port, "/name/", parts, visitor.browser.cookies);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, want);
}

TEST(Upload, ClientBreakingOffMidBodyShowsTheHandlerAnAbortedPiece) {
  // Both are written on the server's side and read here. They are declared before the server, so
  // they outlive it.
  std::atomic<int> result{-1};
  std::atomic<bool> finished{false};
  ServerConfig config = test_config("key-a");
  config.routes.push_back({"cut/", "cut", [&](Request& request) {
                             Piece last = Piece::end;
                             while (auto part = request.next_part()) {
                               std::string piece;
                               while ((last = request.read_piece(piece)) == Piece::data) {
                               }
                               // Leaving the outer loop keeps the aborted value from being
                               // overwritten by a later part.
                               if (last == Piece::aborted) break;
                             }
                             // Stored before the flag, so whoever sees finished as true also sees
                             // the result.
                             result = static_cast<int>(last);
                             finished = true;
                             return Answer::text(200, "ok");
                           }});
  const RunningServer server = start_on_free_port(config);
  const int port = server.port;
  Visitor visitor = visit(port);
  std::string cookies;
  for (const auto& [name, value] : visitor.browser.cookies) cookies += name + "=" + value + "; ";
  // Written by hand to promise 100000 body bytes but deliver only a little over 5000, with no
  // closing boundary. The token travels in a header here, not in a form field.
  std::string head = "POST /cut/ HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookies +
                     "\r\nX-CSRF-Token: " + visitor.token +
                     "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                     "Content-Length: 100000\r\n\r\n"
                     "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n" +
                     std::string(5000, 'd');
  // send_raw closes after the server stops answering; the server sees the
  // connection end with most of the body missing.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // Gives the handler time to start on the part before the connection goes away.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::close(fd);
  // Waits at most about 5 seconds, 100 rounds of 50 ms, and leaves as soon as the handler is done.
  for (int i = 0; i < 100 && !finished; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(finished);
  EXPECT_EQ(result, static_cast<int>(Piece::aborted));
  EXPECT_EQ(visitor.browser.get("/").status, 200);
}

}  // namespace
}  // namespace quillmere::web::testing
