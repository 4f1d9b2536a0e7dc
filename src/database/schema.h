// The shape of the catalogue file and how an older file is brought up to it.
//
// A catalogue records its version in SQLite's user_version: version n is what the first
// n steps of migrations() make of a file, and a file made before versions existed reads
// as 0. migrate() runs the steps a file has not had yet, in order, inside the caller's
// write transaction together with the new version number, so a step is applied once
// and a failing one leaves the file as it was.
//
// To change the schema, append a step; never edit one that has shipped, since files
// made by it exist. A step works on a file of the version before it and keeps its rows.
#pragma once

#include <vector>

#include "database/connection.h"

namespace nimbrel {

// The creation script of the first release's five tables and their indexes.
extern const char* const SCHEMA;

struct Migration {
  const char* summary;  // what the step changes, for errors and for readers of the code
  void (*apply)(Connection&);
};

// The steps in order; step i makes version i + 1.
const std::vector<Migration>& migrations();

// The version a catalogue has once every step has run.
int latest_schema_version();

// The file's user_version.
int schema_version(Connection& c);

// Refuses (DatabaseError) a file of a version newer than this program knows, which it
// must leave as it is.
void refuse_newer_schema(Connection& c);

// Runs, inside the write transaction `c` holds, every step the file lacks and stamps the
// version; refuses a newer file first.
void migrate(Connection& c);

}  // namespace nimbrel
