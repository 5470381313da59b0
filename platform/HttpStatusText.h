#pragma once

#include <string>
#include <string_view>

namespace ondabar {

// The usual reason phrase of an HTTP status code ("Not Found" for 404); empty for codes not in
// the table. Servers and clients use the same table, so a status reads the same everywhere.
std::string_view httpReasonPhrase(int status);

// A status as a client tells it: "HTTP 404 Not Found", or "HTTP 599" for a code without a phrase.
std::string describeHttpStatus(int status);

} // namespace ondabar
