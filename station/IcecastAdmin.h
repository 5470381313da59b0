#pragma once

#include "station/IcecastTarget.h"

#include <functional>
#include <string>

// The title of an Icecast mount, set through Icecast's admin metadata call with the source's
// account, the way source clients set it. The station makes the call itself rather than through
// libshout, whose call waits without end for a server that accepts the connection and never
// answers (a hung Icecast would hold the station's stop): here every step has a deadline and
// ends early when `isStopping` says so.

namespace ondabar::station {

// Sets `title` (UTF-8) on `mount`; false, with `error` set (never with the password), when
// Icecast did not accept it within `timeoutMs` or the stop came first.
bool updateIcecastTitle(const IcecastTarget& target, const std::string& mount, const std::string& title,
                        int timeoutMs, const std::function<bool()>& isStopping, std::string* error);

// The request line's target and header fields of that call, for the tests: the query with
// every value percent-encoded, and the Basic authorization of the source account.
std::string icecastTitleRequest(const IcecastTarget& target, const std::string& mount,
                                const std::string& title);

} // namespace ondabar::station
