// Scan sessions the user made by mistake: a session that never ran (still "pending")
// may be dropped; one that ran stays on record with what it catalogued.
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
