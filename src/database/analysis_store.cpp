#include "database/analysis_store.h"

namespace nimbrel {

Task<std::int64_t> count_unprocessed_photos(Catalogue& catalogue) {
  co_return co_await catalogue.run_read([](Connection& c) {
    return c.integer_of("SELECT COUNT(*) FROM photos WHERE processed_at IS NULL");
  });
}

}  // namespace nimbrel
