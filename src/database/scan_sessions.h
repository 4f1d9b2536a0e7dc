// Scan sessions the user made by mistake: a session that never ran (still "pending") or
// that failed ("error") may be dropped; one that ran or runs stays on record. Dropping a
// session removes only its record: what it catalogued stays.
//
// Call from the loop.
#pragma once

#include <cstdint>

#include "common/async.h"
#include "database/catalogue.h"

namespace nimbrel {

enum class SessionDrop { dropped, not_found, has_run };

Task<SessionDrop> drop_unstarted_session(Catalogue& catalogue, std::int64_t session_id);

}  // namespace nimbrel
