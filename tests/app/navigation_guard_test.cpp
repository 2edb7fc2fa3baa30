/*
 * Pins down which URLs may be navigated to. A table runs decide_navigation over own, non-web and
 * foreign addresses, and a separate test runs navigation_decision, which returns a verdict and
 * also reports a denial on stderr.
 */
#include "app/navigation_guard.h"

#include <gtest/gtest.h>

namespace tevra {
namespace {

struct NavCase {
  const char* url;
  Navigation expected;
};

class NavigationGuard : public ::testing::TestWithParam<NavCase> {};

TEST_P(NavigationGuard, decides) {
  EXPECT_EQ(decide_navigation(GetParam().url), GetParam().expected) << GetParam().url;
}

// For http and https the parsed host decides, not text found somewhere in the URL: with
// tevra.localhost before an @ and evil.com after it, the first is mere user info and the second is
// the host, so that case is denied. An empty host is denied too, whereas a string with no scheme
// passes.
INSTANTIATE_TEST_SUITE_P(
    Table, NavigationGuard,
    ::testing::Values(
        // The page's own scheme and other non-web schemes pass.
        NavCase{"tevra://localhost/index.html", Navigation::Allow}, NavCase{"about:blank", Navigation::Allow},
        NavCase{"about:srcdoc", Navigation::Allow}, NavCase{"mailto:a@example.com", Navigation::Allow},
        NavCase{"data:text/html,hi", Navigation::Allow}, NavCase{"blob:tevra://localhost/x", Navigation::Allow},
        NavCase{"file:///etc/passwd", Navigation::Allow}, NavCase{"", Navigation::Allow},
        NavCase{"no-scheme-here", Navigation::Allow},
        // The own host with any port or path, in any letter case.
        NavCase{"http://tevra.localhost/", Navigation::Allow}, NavCase{"https://tevra.localhost:8443/a/b", Navigation::Allow},
        NavCase{"HTTPS://TEVRA.LOCALHOST/settings", Navigation::Allow},
        NavCase{"https://user:pw@tevra.localhost/", Navigation::Allow},
        // Anything else on the web is denied: other hosts, extra labels, addresses.
        NavCase{"https://example.com/", Navigation::Deny}, NavCase{"https://x.tevra.localhost/", Navigation::Deny},
        NavCase{"https://tevra.localhost.evil.com/", Navigation::Deny},
        NavCase{"https://tevra.localhost@evil.com/", Navigation::Deny},
        NavCase{"http://127.0.0.1:8080/", Navigation::Deny}, NavCase{"http://[::1]/", Navigation::Deny},
        NavCase{"http://0x7f.1/", Navigation::Deny}, NavCase{"https://10.0.0.1/", Navigation::Deny},
        NavCase{"http:///path-only", Navigation::Deny}));

TEST(NavigationGuard, denial_is_logged_without_query_or_fragment) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(navigation_decision("https://Evil.example/cb?code=SECRET123#token=abc"), Navigation::Deny);
  EXPECT_EQ(navigation_decision("https://tevra.localhost/ok?x=1"), Navigation::Allow);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Comparing the whole output also proves that the allowed URL logged nothing. The denied one is
  // cut at the ?, which keeps the code and token values out of the log, and its host keeps the
  // case it was given in.
  EXPECT_EQ(err, "[navigation-guard] blocked https://Evil.example/cb\n");
}

}  // namespace
}  // namespace tevra
