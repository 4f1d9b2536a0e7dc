#include "face_engine/people.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <regex>
#include <stdexcept>
#include <unordered_map>

#include "common/json_text.h"
#include "face_engine/dbscan.h"

namespace nimbrel {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the JSON number at the start of `s`, or 0 when there is none.
std::size_t json_number_length(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return 0;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return 0;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return 0;
  }
  return i;
}

// The flat array of numbers, read directly: a generic JSON parser costs several times
// more on thousands of 512-number embeddings. Returns false on anything else.
bool parse_number_array(std::string_view s, std::vector<double>& out, std::size_t& count) {
  std::size_t i = 0;
  const auto skip = [&] {
    while (i < s.size() && is_space(s[i])) ++i;
  };
  skip();
  if (i >= s.size() || s[i] != '[') return false;
  ++i;
  skip();
  count = 0;
  if (i < s.size() && s[i] == ']') {
    ++i;
  } else {
    for (;;) {
      skip();
      const std::size_t len = json_number_length(s.substr(i));
      if (len == 0) return false;
      double v = 0;
      const auto r = std::from_chars(s.data() + i, s.data() + i + len, v);
      // Out of range (1e400) is valid JSON whose value no double holds: not a usable vector.
      if (r.ec != std::errc() || r.ptr != s.data() + i + len) return false;
      out.push_back(v);
      ++count;
      i += len;
      skip();
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == ']') {
        ++i;
        break;
      }
      return false;
    }
  }
  skip();
  return i == s.size();
}

bool system_name(const std::optional<std::string>& name) {
  static const std::regex pattern("Person [0-9]+");
  return !name || std::regex_match(*name, pattern);
}

// Embeddings as read from the catalogue: one row of `dim` values per face with a
// non-empty list, and the number of rows read in all (placeholders included).
struct Embeddings {
  std::vector<std::int64_t> face_ids;
  std::vector<double> values;
  std::size_t dim = 0;
  std::int64_t rows = 0;
};

Embeddings read_embeddings(Connection& c) {
  Embeddings e;
  const std::int64_t expected = count_face_embeddings(c);
  for_each_face_embedding(c, [&](std::int64_t id, std::string_view text) {
    ++e.rows;
    const std::size_t before = e.values.size();
    std::size_t n = 0;
    try {
      n = parse_embedding(text, e.values);
    } catch (const std::invalid_argument& err) {
      throw std::invalid_argument("Face " + std::to_string(id) + ": " + err.what());
    }
    if (n == 0) return;  // a photo searched without faces
    if (e.face_ids.empty()) {
      e.dim = n;
      e.values.reserve(static_cast<std::size_t>(std::max<std::int64_t>(expected, 1)) * n);
    } else if (n != e.dim) {
      e.values.resize(before);
      throw std::invalid_argument("Face embeddings differ in length (" + std::to_string(e.dim) +
                                  " and " + std::to_string(n) + " values, face " +
                                  std::to_string(id) + ")");
    }
    e.face_ids.push_back(id);
  });
  return e;
}

}  // namespace

void append_summary(Json& event, const ClusterSummary& s) {
  event["people_found"] = s.people_found;
  event["faces_clustered"] = s.faces_clustered;
  if (s.faces_total) event["faces_total"] = *s.faces_total;
  if (s.outliers) event["outliers"] = *s.outliers;
}

std::size_t parse_embedding(std::string_view text, std::vector<double>& out) {
  const std::size_t start = out.size();
  std::size_t count = 0;
  if (parse_number_array(text, out, count)) return count;
  out.resize(start);
  try {
    json_parse(text);
  } catch (const std::exception&) {
    throw std::invalid_argument("embedding is not valid JSON");
  }
  throw std::invalid_argument("embedding is not a list of numbers");
}

std::vector<NewPerson> name_people(const std::vector<std::int64_t>& face_ids,
                                   const std::vector<int>& labels,
                                   const std::vector<FacePerson>& before) {
  int clusters = 0;
  for (int l : labels) clusters = std::max(clusters, l + 1);
  std::vector<NewPerson> people(static_cast<std::size_t>(clusters));
  for (std::size_t i = 0; i < face_ids.size(); ++i)
    if (labels[i] >= 0) people[labels[i]].face_ids.push_back(face_ids[i]);

  std::unordered_map<std::int64_t, std::int64_t> person_of;  // face -> earlier person
  std::map<std::int64_t, std::int64_t> faces_of;             // earlier person -> face count
  std::map<std::int64_t, std::optional<std::string>> name_of;
  for (const FacePerson& f : before) {
    person_of[f.face_id] = f.person_id;
    ++faces_of[f.person_id];
    name_of[f.person_id] = f.name;
  }
  for (int c = 0; c < clusters; ++c) {
    NewPerson& p = people[c];
    p.name = "Person " + std::to_string(c + 1);
    std::map<std::int64_t, std::int64_t> share;
    for (const std::int64_t face : p.face_ids) {
      const auto it = person_of.find(face);
      if (it != person_of.end()) ++share[it->second];
    }
    std::int64_t best = -1, best_count = 0;
    bool tie = false;
    for (const auto& [person, count] : share) {
      if (count > best_count) {
        best = person, best_count = count, tie = false;
      } else if (count == best_count) {
        tie = true;
      }
    }
    if (best < 0 || tie || system_name(name_of[best])) continue;
    if (2 * best_count > faces_of[best]) p.name = *name_of[best];
  }
  return people;
}

Task<ClusterSummary> cluster_faces(Catalogue& catalogue, asio::thread_pool& pool) {
  Embeddings e = co_await catalogue.run_read([](Connection& c) { return read_embeddings(c); });
  ClusterSummary summary;
  const std::size_t n = e.face_ids.size();
  if (e.rows < 2 || n < 2) co_return summary;

  const std::vector<int> labels = co_await run_on(pool, [&e, n] {
    DbscanOptions o;
    o.eps = FACE_CLUSTER_EPS;
    o.min_samples = FACE_CLUSTER_MIN_FACES;
    return dbscan_cosine(e.values, n, e.dim, o);
  });
  e.values = {};
  // run_write holds the write lock from the first statement, so the earlier people read
  // for their names cannot change (a rename committing in between) before the rebuild
  // replaces them.
  co_await catalogue.run_write([&](Connection& c) {
    replace_people(c, name_people(e.face_ids, labels, list_face_people(c)));
  });
  for (int l : labels) {
    summary.people_found = std::max<std::int64_t>(summary.people_found, l + 1);
    summary.faces_clustered += l >= 0;
  }
  summary.faces_total = static_cast<std::int64_t>(n);
  summary.outliers = static_cast<std::int64_t>(n) - summary.faces_clustered;
  co_return summary;
}

}  // namespace nimbrel
