/*
 * Creates the status_counts table and the triggers that keep its seven rows in step with photos,
 * faces, face_embeddings, people and events. The script drops what an earlier run left, seeds each
 * count from the rows, then creates the triggers, which carry on from the seeded numbers. Plain
 * totals move by one for each row added or removed. The counts of duplicate groups and of photos
 * searched for faces are counts of distinct values, so they move only when the first row with a
 * value appears or the last one goes: in a group of three photos, two deletions change nothing and
 * the third takes one away.
 */
#include "database/status_counts.h"

namespace nimbrel {

namespace {

// A photo "searched for faces" has at least one faces row (a placeholder included); a
// "face" is a row with an embedding, which lies in face_embeddings. A duplicate group counts while
// one photo carries its number. Each trigger asks about the row's neighbours through
// an index (photo_id on faces, the partial duplicate_group index on photos), so a
// write costs a few index probes whatever the library's size.
//
// A file that had the step already (its version set back by hand, or a copy restored
// over it) gets everything afresh: counts taken from the rows are exact whatever the
// table held before.
const char* const COUNTS_SCRIPT = R"SQL(
DROP TRIGGER IF EXISTS status_counts_photo_added;
DROP TRIGGER IF EXISTS status_counts_photo_removed;
DROP TRIGGER IF EXISTS status_counts_photo_analysed;
DROP TRIGGER IF EXISTS status_counts_photo_regrouped;
DROP TRIGGER IF EXISTS status_counts_face_added;
DROP TRIGGER IF EXISTS status_counts_face_removed;
DROP TRIGGER IF EXISTS status_counts_face_changed;
DROP TRIGGER IF EXISTS status_counts_embedding_added;
DROP TRIGGER IF EXISTS status_counts_embedding_removed;
DROP TRIGGER IF EXISTS status_counts_person_added;
DROP TRIGGER IF EXISTS status_counts_person_removed;
DROP TRIGGER IF EXISTS status_counts_event_added;
DROP TRIGGER IF EXISTS status_counts_event_removed;
DROP TABLE IF EXISTS status_counts;

CREATE TABLE status_counts (
    name TEXT PRIMARY KEY,
    n INTEGER NOT NULL
);

INSERT INTO status_counts (name, n) VALUES
    ('photos', (SELECT COUNT(*) FROM photos)),
    ('analysed', (SELECT COUNT(*) FROM photos WHERE processed_at IS NOT NULL)),
    ('searched_for_faces', (SELECT COUNT(DISTINCT photo_id) FROM faces)),
    ('faces', (SELECT COUNT(*) FROM face_embeddings)),
    ('people', (SELECT COUNT(*) FROM people)),
    ('events', (SELECT COUNT(*) FROM events)),
    ('duplicate_groups', (SELECT COUNT(DISTINCT duplicate_group) FROM photos
                          WHERE duplicate_group IS NOT NULL));

CREATE TRIGGER status_counts_photo_added AFTER INSERT ON photos BEGIN
    UPDATE status_counts SET n = n + 1 WHERE name = 'photos';
    UPDATE status_counts SET n = n + 1
        WHERE name = 'analysed' AND NEW.processed_at IS NOT NULL;
    UPDATE status_counts SET n = n + 1
        WHERE name = 'duplicate_groups' AND NEW.duplicate_group IS NOT NULL
          AND NOT EXISTS (SELECT 1 FROM photos
                          WHERE duplicate_group = NEW.duplicate_group AND id != NEW.id);
END;

CREATE TRIGGER status_counts_photo_removed AFTER DELETE ON photos BEGIN
    UPDATE status_counts SET n = n - 1 WHERE name = 'photos';
    UPDATE status_counts SET n = n - 1
        WHERE name = 'analysed' AND OLD.processed_at IS NOT NULL;
    UPDATE status_counts SET n = n - 1
        WHERE name = 'duplicate_groups' AND OLD.duplicate_group IS NOT NULL
          AND NOT EXISTS (SELECT 1 FROM photos WHERE duplicate_group = OLD.duplicate_group);
END;

CREATE TRIGGER status_counts_photo_analysed AFTER UPDATE OF processed_at ON photos
    WHEN (OLD.processed_at IS NULL) != (NEW.processed_at IS NULL) BEGIN
    UPDATE status_counts SET n = n + IIF(NEW.processed_at IS NULL, -1, 1)
        WHERE name = 'analysed';
END;

CREATE TRIGGER status_counts_photo_regrouped AFTER UPDATE OF duplicate_group ON photos
    WHEN OLD.duplicate_group IS NOT NEW.duplicate_group BEGIN
    UPDATE status_counts SET n = n - 1
        WHERE name = 'duplicate_groups' AND OLD.duplicate_group IS NOT NULL
          AND NOT EXISTS (SELECT 1 FROM photos WHERE duplicate_group = OLD.duplicate_group);
    UPDATE status_counts SET n = n + 1
        WHERE name = 'duplicate_groups' AND NEW.duplicate_group IS NOT NULL
          AND NOT EXISTS (SELECT 1 FROM photos
                          WHERE duplicate_group = NEW.duplicate_group AND id != NEW.id);
END;

CREATE TRIGGER status_counts_face_added AFTER INSERT ON faces BEGIN
    UPDATE status_counts SET n = n + 1
        WHERE name = 'searched_for_faces'
          AND NOT EXISTS (SELECT 1 FROM faces WHERE photo_id = NEW.photo_id AND id != NEW.id);
END;

CREATE TRIGGER status_counts_face_removed AFTER DELETE ON faces BEGIN
    UPDATE status_counts SET n = n - 1
        WHERE name = 'searched_for_faces'
          AND NOT EXISTS (SELECT 1 FROM faces WHERE photo_id = OLD.photo_id);
END;

CREATE TRIGGER status_counts_face_changed AFTER UPDATE OF photo_id ON faces
    WHEN OLD.photo_id IS NOT NEW.photo_id BEGIN
    UPDATE status_counts SET n = n - 1
        WHERE name = 'searched_for_faces'
          AND NOT EXISTS (SELECT 1 FROM faces WHERE photo_id = OLD.photo_id);
    UPDATE status_counts SET n = n + 1
        WHERE name = 'searched_for_faces'
          AND NOT EXISTS (SELECT 1 FROM faces WHERE photo_id = NEW.photo_id AND id != NEW.id);
END;

-- A face's embedding row goes with its face through the foreign key's cascade, which
-- fires this table's own triggers.
CREATE TRIGGER status_counts_embedding_added AFTER INSERT ON face_embeddings BEGIN
    UPDATE status_counts SET n = n + 1 WHERE name = 'faces';
END;
CREATE TRIGGER status_counts_embedding_removed AFTER DELETE ON face_embeddings BEGIN
    UPDATE status_counts SET n = n - 1 WHERE name = 'faces';
END;

CREATE TRIGGER status_counts_person_added AFTER INSERT ON people BEGIN
    UPDATE status_counts SET n = n + 1 WHERE name = 'people';
END;
CREATE TRIGGER status_counts_person_removed AFTER DELETE ON people BEGIN
    UPDATE status_counts SET n = n - 1 WHERE name = 'people';
END;
CREATE TRIGGER status_counts_event_added AFTER INSERT ON events BEGIN
    UPDATE status_counts SET n = n + 1 WHERE name = 'events';
END;
CREATE TRIGGER status_counts_event_removed AFTER DELETE ON events BEGIN
    UPDATE status_counts SET n = n - 1 WHERE name = 'events';
END;
)SQL";

}  // namespace

// Needs face_embeddings to exist, so in migrations() this step comes after move_face_embeddings.
// The triggers run after the change, so the changed row is already in the table: a test for a new
// value leaves that row out by id, while a test for an old value needs no such exception. Moving
// the only photo of group 4 into an existing group 7 takes one away for group 4 and adds nothing
// for group 7. A further count needs its seeded row as well as its triggers, because an UPDATE
// that matches no name changes nothing, and a matching DROP so that the script can run again.
void add_status_counts(Connection& c) { c.execute_script(COUNTS_SCRIPT); }

}  // namespace nimbrel
