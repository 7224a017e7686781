// Which addresses the window keeps and which go to the system browser.

#include "app/addresses.hpp"

#include <gtest/gtest.h>

namespace quillmere::app {
namespace {

TEST(StaysInWindow, OnlyOurServerAndInternalPages) {
  struct Case {
    const char* uri;
    bool stays;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8765/", true},
      {"http://127.0.0.1:8765/explorer/?path=%2Fetc", true},
      {"http://localhost:8765/edit/", true},
      {"HTTP://LocalHost:8765/", true},
      {"http://user@127.0.0.1:8765/", true},
      {"about:blank", true},
      // A download the page made from bytes it fetched: our origin's blob.
      {"blob:http://127.0.0.1:8765/0b6f3e54-8f3c-4f7c-9a55-5c1d2e0f9a11", true},
      {"BLOB:http://localhost:8765/0b6f3e54", true},
      {"http://127.0.0.1/", false},                   // port 80
      {"http://127.0.0.1:8766/", false},              // another port
      {"https://127.0.0.1:8765/", false},             // another scheme
      {"http://127.0.0.2:8765/", false},              // another host
      {"http://[::1]:8765/", false},                  // the server listens on IPv4 only
      {"http://127.0.0.1:8765@example.com/", false},  // the host is example.com
      {"http://localhost.:8765/", false},
      {"http://example.com/?u=http://127.0.0.1:8765/", false},
      {"https://example.com/", false},
      {"mailto:someone@example.com", false},
      {"file:///etc/passwd", false},
      {"data:text/html,hello", false},
      {"", false},
      {"127.0.0.1:8765/", false},                      // not an absolute URI with our scheme
      {"blob:https://example.com/0b6f3e54", false},    // another site's bytes
      {"blob:http://127.0.0.1:8766/0b6f3e54", false},  // another port's
      {"blob:null/0b6f3e54", false},                   // an opaque origin's
      {"blob:", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stays_in_window(c.uri), c.stays) << c.uri;
  }
}

TEST(OwnDownloadAddress, OnlyOurServersDownloadPath) {
  struct Case {
    const char* reference;
    const char* address;  // null: not one of our downloads
  };
  const Case cases[] = {
      {"/download/?path=/home/u/a.txt", "http://127.0.0.1:8765/download/?path=/home/u/a.txt"},
      {"/download/?path=%E2%80%9Cq%E2%80%9D%20b",
       "http://127.0.0.1:8765/download/?path=%E2%80%9Cq%E2%80%9D%20b"},
      {"http://localhost:8765/download/?path=/a", "http://localhost:8765/download/?path=/a"},
      {"/download/../explorer/?path=/a", nullptr},  // resolves to the listing
      {"/download", nullptr},
      {"/downloads/?path=/a", nullptr},
      {"/explorer/?path=/a", nullptr},
      {"https://example.com/download/?path=/a", nullptr},
      {"//example.com/download/?path=/a", nullptr},
      {"blob:http://127.0.0.1:8765/0b6f3e54", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto address = own_download_address(c.reference);
    if (c.address == nullptr) {
      EXPECT_EQ(address, std::nullopt) << c.reference;
    } else {
      EXPECT_EQ(address, std::optional<std::string>(c.address)) << c.reference;
    }
  }
}

}  // namespace
}  // namespace quillmere::app
