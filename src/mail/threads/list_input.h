#pragma once
// Reading the page's thread-list request: the view, the tab filter, the
// cursor and the page size, with the strict reader's error texts.
#include "mail/store/list_query.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

[[nodiscard]] Result<ViewIn> read_view_in(const Json& value);
[[nodiscard]] Result<TabIn> read_tab_in(const Json& value);
[[nodiscard]] Result<ListCursor> read_list_cursor(const Json& value);
[[nodiscard]] Result<ListIn> read_list_in(const Json& value);

}  // namespace tevra
