#include "face_engine/people.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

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
// non-empty list, and the number of embeddings read in all.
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
    if (n == 0) return;  // an empty list places a face nowhere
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

double dot(const double* a, const double* b, std::size_t dim) {
  double s = 0;
  for (std::size_t k = 0; k < dim; ++k) s += a[k] * b[k];
  return s;
}

// Hands the unpinned faces of a cluster that holds pinned faces to the people of those pins.
class PinnedCluster {
 public:
  // `norms` holds the length of every row of `values`.
  PinnedCluster(const std::vector<double>& values, const std::vector<double>& norms,
                std::size_t dim)
      : values_(&values), norms_(&norms), dim_(dim) {}

  void add_pin(std::size_t face, std::int64_t person) {
    if (!pins_.empty() && person != pins_.front().person) single_ = false;
    pins_.push_back({face, person});
  }
  bool empty() const { return pins_.empty(); }

  // The person for the face at index `face`: the person of its nearest pinned face that it
  // does not refuse; nothing when it refuses them all.
  std::optional<std::int64_t> person_for(std::size_t face,
                                         const std::set<std::int64_t>& refused) const {
    std::optional<std::int64_t> best;
    double best_similarity = -2;
    for (const auto& [pin, person] : pins_) {
      if (refused.count(person)) continue;
      if (single_) return person;  // one person: nothing to measure
      const double s = similarity(face, pin);
      if (s > best_similarity) best_similarity = s, best = person;
    }
    return best;
  }

 private:
  struct Pin {
    std::size_t face;
    std::int64_t person;
  };
  double similarity(std::size_t a, std::size_t b) const {
    const double na = (*norms_)[a], nb = (*norms_)[b];
    if (na == 0 || nb == 0) return 0;
    return dot(values_->data() + a * dim_, values_->data() + b * dim_, dim_) / (na * nb);
  }
  const std::vector<double>* values_;
  const std::vector<double>* norms_;
  std::size_t dim_;
  std::vector<Pin> pins_;
  bool single_ = true;
};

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

std::vector<NewPerson> plan_people(const std::vector<std::int64_t>& face_ids,
                                   const std::vector<int>& labels,
                                   const std::vector<double>& values, std::size_t dim,
                                   const std::vector<FacePerson>& before,
                                   const std::vector<FaceRejection>& rejections,
                                   const std::vector<std::string>& user_names) {
  std::unordered_map<std::int64_t, std::int64_t> pinned_to;  // face -> the user's person
  std::vector<FacePerson> automatic;
  for (const FacePerson& f : before) {
    if (f.pinned && f.confirmed) {
      pinned_to[f.face_id] = f.person_id;
    } else if (!f.confirmed) {
      automatic.push_back(f);
    }
  }
  std::unordered_map<std::int64_t, std::set<std::int64_t>> refused;  // face -> people
  for (const FaceRejection& r : rejections) refused[r.face_id].insert(r.person_id);
  static const std::set<std::int64_t> none;
  const auto refused_by = [&refused](std::int64_t face) -> const std::set<std::int64_t>& {
    const auto it = refused.find(face);
    return it == refused.end() ? none : it->second;
  };

  int clusters = 0;
  for (int l : labels) clusters = std::max(clusters, l + 1);
  std::vector<double> norms(face_ids.size());
  for (std::size_t i = 0; i < face_ids.size(); ++i) {
    const double* v = values.data() + i * dim;
    norms[i] = std::sqrt(dot(v, v, dim));
  }
  std::vector<PinnedCluster> pinned(static_cast<std::size_t>(clusters),
                                    PinnedCluster(values, norms, dim));
  for (std::size_t i = 0; i < face_ids.size(); ++i) {
    const auto it = pinned_to.find(face_ids[i]);
    if (it != pinned_to.end() && labels[i] >= 0) pinned[labels[i]].add_pin(i, it->second);
  }

  // The user's people first, in order of id, with the unpinned faces they gain.
  std::map<std::int64_t, NewPerson> kept;
  std::vector<std::int64_t> free_ids;
  std::vector<int> free_labels;
  std::vector<int> renumber(static_cast<std::size_t>(clusters), -1);
  int automatic_clusters = 0;
  for (std::size_t i = 0; i < face_ids.size(); ++i) {
    if (pinned_to.count(face_ids[i])) continue;
    const int l = labels[i];
    if (l >= 0 && !pinned[l].empty()) {
      if (const auto person = pinned[l].person_for(i, refused_by(face_ids[i]))) {
        NewPerson& p = kept[*person];
        p.id = *person;
        p.face_ids.push_back(face_ids[i]);
      }
      continue;
    }
    free_ids.push_back(face_ids[i]);
    if (l >= 0 && renumber[l] < 0) renumber[l] = automatic_clusters++;
    free_labels.push_back(l >= 0 ? renumber[l] : -1);
  }
  std::vector<NewPerson> out;
  out.reserve(kept.size());
  for (auto& [id, p] : kept) out.push_back(std::move(p));

  // Then the automatic people, numbered around the names the user's people hold.
  const std::set<std::string> taken(user_names.begin(), user_names.end());
  std::vector<NewPerson> fresh = name_people(free_ids, free_labels, automatic);
  int number = 1;
  for (std::size_t c = 0; c < fresh.size(); ++c, ++number) {
    NewPerson& p = fresh[c];
    if (p.name != "Person " + std::to_string(c + 1)) continue;  // a name carried over
    while (taken.count("Person " + std::to_string(number))) ++number;
    p.name = "Person " + std::to_string(number);
  }
  for (NewPerson& p : fresh) out.push_back(std::move(p));
  return out;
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
  // run_write holds the write lock from the first statement, so the earlier people and
  // the user's edits read here cannot change (an edit committing in between) before the
  // rebuild replaces them.
  co_await catalogue.run_write([&](Connection& c) {
    replace_people(c, plan_people(e.face_ids, labels, e.values, e.dim, list_face_people(c),
                                  list_face_rejections(c), list_confirmed_names(c)));
  });
  e.values = {};
  for (int l : labels) {
    summary.people_found = std::max<std::int64_t>(summary.people_found, l + 1);
    summary.faces_clustered += l >= 0;
  }
  summary.faces_total = static_cast<std::int64_t>(n);
  summary.outliers = static_cast<std::int64_t>(n) - summary.faces_clustered;
  co_return summary;
}

}  // namespace nimbrel
