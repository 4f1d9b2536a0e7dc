#include "database/scan_sessions.h"

namespace nimbrel {

Task<SessionDrop> drop_unstarted_session(Catalogue& catalogue, std::int64_t session_id) {
  co_return co_await catalogue.run_write([session_id](Connection& c) {
    const Json row = c.query_one("SELECT status FROM scan_sessions WHERE id = ?", {session_id});
    if (row.is_null()) return SessionDrop::not_found;
    if (row["status"] != "pending" && row["status"] != "error") return SessionDrop::has_run;
    c.execute("DELETE FROM scan_sessions WHERE id = ?", {session_id});
    return SessionDrop::dropped;
  });
}

}  // namespace nimbrel
