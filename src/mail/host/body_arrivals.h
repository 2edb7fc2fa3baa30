#pragma once
// Bodies stored that the reader said are missing. The page reads an open conversation again only
// when an event names it, and a message's own fetch failing never takes its account offline, so
// nothing else would bring a body stored later (by the prefetch, a retry, another opening) into a
// reader still open on it. Every body fetch tells this what it stored; bodies the reader never said
// were missing send nothing, so a prefetch of thousands of bodies costs no event.
#include <cstdint>
#include <vector>

#include "mail/host/host_state.h"

namespace tevra {

// The bodies `stored` came: those the reader said were missing lose their reason, and their threads
// are named in one threads_changed (as an opening's own fetch names its thread). Nothing when none was.
void tell_bodies_stored(MailHostState& host, const std::vector<std::int64_t>& stored);

}  // namespace tevra
