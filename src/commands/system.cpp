// System commands: the user's browser and the default mail application.
#include <unicode/unistr.h>

#include <boost/asio/awaitable.hpp>

#include "ipc/invocation.h"
#include "platform/app_handle.h"
#include "util/json.h"
#include "util/result.h"
#include "util/text.h"

namespace tevra::commands {

// Hands a web address to the platform's browser. Surrounding Unicode whitespace is removed first,
// so an argument of nothing but blanks counts as empty.
boost::asio::awaitable<Result<Json>> open_external_url(ipc::Invocation inv) {
  const std::string url = CO_TRY(inv.text("url"));
  const std::string trimmed(trim_unicode_whitespace(url));
  if (trimmed.empty()) co_return fail("empty_url");
  std::string lower;
  icu::UnicodeString::fromUTF8(trimmed).toLower().toUTF8String(lower);
  // The slashes are part of the test, so "mailto:" and a bare "http:" are both refused.
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) co_return fail("unsupported_url_scheme");
  if (auto opened = inv.app().open_url(trimmed); !opened) co_return fail("open_external_url_failed: " + opened.error());
  co_return Json(nullptr);
}

// No default mail application is reported on this platform.
boost::asio::awaitable<Result<Json>> default_mail_app(ipc::Invocation) { co_return Json(nullptr); }

// Asking for the application gives null, but trying to open it must fail, so the page learns that
// nothing happened.
boost::asio::awaitable<Result<Json>> open_default_mail_app(ipc::Invocation) { co_return fail("unsupported_platform"); }

}  // namespace tevra::commands
