// UTC times as the page and the API write them: milliseconds since 1970, or
// ISO 8601 ("2026-12-31T14:33:15.250Z", a zone offset "+01:00", or none for
// UTC). No C runtime zone is involved, so the answers do not depend on TZ.
#pragma once

#include <cstdint>
#include <string>

namespace zrserve {

bool ParseUtcTime(const std::string& text, int64_t& ms);
std::string FormatUtcTime(int64_t ms);  // "2026-12-31T14:33:15.250Z"

}  // namespace zrserve
