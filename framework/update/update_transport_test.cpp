#include "framework/update/update_transport.h"

#include <gtest/gtest.h>

namespace tolvane::framework {
namespace {

// Refused before any connection is made: nothing listens on these, and none is waited for.
TEST(UpdateTransport, AnAddressThatIsNotHttpsIsRefused) {
  struct Case {
    std::string_view name;
    std::string url;
  } cases[] = {
      {"plain http", "http://127.0.0.1:9/manifest.json"},
      {"ftp", "ftp://127.0.0.1:9/manifest.json"},
      {"no scheme", "127.0.0.1:9/manifest.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FetchRequest request;
    request.url = c.url;
    const auto got = https_get(request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FetchFailure::Failed);
    EXPECT_FALSE(got.error().text.empty());
  }
}

}  // namespace
}  // namespace tolvane::framework
