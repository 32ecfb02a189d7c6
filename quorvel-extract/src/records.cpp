/*
 * Implements the JSON forms of entity ids, entities, relations, facts and review reasons. Writers
 * build json::Value trees; Fact can also write text directly through json::Writer. Readers pull
 * values from a json::Reader cursor. Each record reader goes through read_record, which accepts
 * either an array of members in declaration order or an object whose keys map to member indexes,
 * and feeds each member to that record's switch. from_json runs a reader over a whole text through
 * json::read_all, yielding the value or an error string.
 */
#include "quorvel/extract/records.hpp"

#include <cmath>
#include <string_view>

#include "quorvel/core/primitives.hpp"

namespace quorvel {

namespace {

// NaN and infinities have no JSON number form, so they become null; finite values are widened to
// double first.
json::Value confidence_value(float c) { return std::isfinite(c) ? json::Value(static_cast<double>(c)) : json::Value(); }

// An absent optional is written as null rather than left out, so the key is always present in the
// tree.
json::Value optional_text(const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); }

// Null maps back to an absent value; any other value is read as a string.
std::optional<std::string> read_optional_text(json::Reader& r) {
  if (r.try_null()) return std::nullopt;
  return r.read_string();
}

// Accepts an array of any length, including zero; each element must itself pass EntityId::read.
std::vector<EntityId> read_entity_ids(json::Reader& r) {
  std::vector<EntityId> out;
  r.begin_array();
  while (r.next_element()) out.push_back(EntityId::read(r));
  return out;
}

json::Value entity_ids_value(const std::vector<EntityId>& ids) {
  json::Value out = json::Value::array();
  for (const EntityId& id : ids) out.push_back(id.to_value());
  return out;
}

// A 9-element Fact array gives "invalid length 9, expected struct Fact with 8 elements"; since
// this function is noreturn, control never comes back to the caller's loop.
[[noreturn]] void fail_length(json::Reader& r, int n, std::string_view record, int fields) {
  r.fail("invalid length " + std::to_string(n) + ", expected struct " + std::string(record) + " with " +
         std::to_string(fields) + " elements");
}

// Reads a record in either form. `field(i)` reads member i at the cursor;
// `names` lists the members in declaration order; `required` are the
// indexes that must be present in the object form; `min_len` is the
// shortest accepted array.
template <class Field>
void read_record(json::Reader& r, std::string_view record, std::initializer_list<std::string_view> names,
                 std::initializer_list<int> required, int min_len, Field field) {
  const int count = static_cast<int>(names.size());
  // Array form: members arrive by position, so element n fills member n.
  if (r.peek() == json::Kind::Array) {
    r.begin_array();
    int n = 0;
    while (r.next_element()) {
      // Fails as soon as one element too many appears, before reading it: an 8th element in an
      // Entity array reports length 8.
      if (n >= count) fail_length(r, n + 1, record, count);
      field(n++);
    }
    // Trailing members may be left off down to min_len, and any left off keep their defaults:
    // Entity takes 6 or 7 elements, so only valid_to_iso may be dropped.
    if (n < min_len) fail_length(r, n, record, count);
    return;
  }
  // Object form: FieldSet maps each key to its member index; a negative index means the key is not
  // in `names`, and its value is skipped.
  json::FieldSet fields(names);
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    const int i = fields.take(key);
    if (i < 0) r.skip_value();
    else field(i);
  }
  // Missing required members can only be known after every key has been read, so this check comes
  // last.
  fields.require(required);
}

template <class T>
std::expected<T, std::string> read_text(std::string_view text) {
  // read_all drives the reader over the full text and yields either the record or an error string.
  return json::read_all(text, [](json::Reader& r) { return T::read(r); });
}

}  // namespace

// ------------------------------------------------------------ EntityId

std::string EntityId::to_string() const {
  // Each byte gives two digits, high nibble then low: byte 0xA5 gives "a5".
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

json::Value EntityId::to_value() const {
  json::Value out = json::Value::array();
  for (std::uint8_t b : bytes) out.push_back(b);
  return out;
}

EntityId EntityId::read(json::Reader& r) {
  EntityId id;
  r.begin_array();
  std::size_t n = 0;
  while (r.next_element()) {
    // A 17th element fails before it is read, reporting length 17.
    if (n >= 16) r.fail("invalid length " + std::to_string(n + 1) + ", expected an array of length 16");
    // Each element is read as an unsigned integer bounded by 255 before being narrowed to a byte.
    id.bytes[n++] = static_cast<std::uint8_t>(r.read_u64(255, "u8"));
  }
  // Short arrays fail too: 15 elements reports "invalid length 15".
  if (n != 16) r.fail("invalid length " + std::to_string(n) + ", expected an array of length 16");
  return id;
}

// ------------------------------------------------------------ Entity

json::Value Entity::to_value() const {
  json::Value v = json::Value::object();
  v["id"] = id.to_value();
  v["name"] = name;
  // Aliases are always written, even when the list is empty, although readers accept their
  // absence.
  v["aliases"] = aliases;
  v["entity_type"] = entity_type;
  v["confidence"] = confidence_value(confidence);
  v["valid_from_iso"] = valid_from_iso;
  v["valid_to_iso"] = optional_text(valid_to_iso);
  return v;
}

Entity Entity::read(json::Reader& r) {
  Entity e;
  // In the object form, aliases and valid_to_iso may be missing. The array form needs at least 6
  // elements, so aliases, at position 2, must still appear there.
  read_record(r, "Entity", {"id", "name", "aliases", "entity_type", "confidence", "valid_from_iso", "valid_to_iso"},
              {0, 1, 3, 4, 5}, 6, [&](int i) {
                switch (i) {
                  case 0: e.id = EntityId::read(r); break;
                  case 1: e.name = r.read_string(); break;
                  case 2: e.aliases = record::read_string_list(r); break;
                  case 3: e.entity_type = r.read_string(); break;
                  case 4: e.confidence = r.read_f32(); break;
                  case 5: e.valid_from_iso = r.read_string(); break;
                  case 6: e.valid_to_iso = read_optional_text(r); break;
                }
              });
  return e;
}

std::expected<Entity, std::string> Entity::from_json(std::string_view text) { return read_text<Entity>(text); }

// ------------------------------------------------------------ Relation

json::Value Relation::to_value() const {
  json::Value v = json::Value::object();
  v["subject_id"] = subject_id.to_value();
  v["predicate"] = predicate;
  v["object_id"] = object_id.to_value();
  v["confidence"] = confidence_value(confidence);
  v["valid_from_iso"] = valid_from_iso;
  v["valid_to_iso"] = optional_text(valid_to_iso);
  return v;
}

Relation Relation::read(json::Reader& r) {
  Relation rel;
  // Only valid_to_iso is optional here, in both forms: an object may omit that key, and an array
  // may have 5 or 6 elements.
  read_record(r, "Relation", {"subject_id", "predicate", "object_id", "confidence", "valid_from_iso", "valid_to_iso"},
              {0, 1, 2, 3, 4}, 5, [&](int i) {
                switch (i) {
                  case 0: rel.subject_id = EntityId::read(r); break;
                  case 1: rel.predicate = r.read_string(); break;
                  case 2: rel.object_id = EntityId::read(r); break;
                  case 3: rel.confidence = r.read_f32(); break;
                  case 4: rel.valid_from_iso = r.read_string(); break;
                  case 5: rel.valid_to_iso = read_optional_text(r); break;
                }
              });
  return rel;
}

std::expected<Relation, std::string> Relation::from_json(std::string_view text) { return read_text<Relation>(text); }

// ------------------------------------------------------------ Fact

std::string Fact::to_json() const {
  // The initial capacity adds the lengths of three free-text members to a fixed allowance for
  // keys, ids and the number.
  json::Writer w(160 + predicate.size() + fact_text.size() + valid_from_iso.size());
  w.begin_object();
  // The fact id is written as text, while both entity ids are byte arrays, as in to_value.
  w.key("id").string(id.to_string());
  w.key("subject_id").value(subject_id.to_value());
  w.key("predicate").string(predicate);
  w.key("object_id").value(object_id.to_value());
  w.key("fact_text").string(fact_text);
  w.key("confidence").f32(confidence);
  w.key("valid_from_iso").string(valid_from_iso);
  // An absent end is written as null, so all eight keys appear in declaration order.
  w.key("valid_to_iso");
  if (valid_to_iso) w.string(*valid_to_iso);
  else w.null();
  w.end_object();
  return w.take();
}

json::Value Fact::to_value() const {
  json::Value v = json::Value::object();
  v["id"] = id.to_string();
  v["subject_id"] = subject_id.to_value();
  v["predicate"] = predicate;
  v["object_id"] = object_id.to_value();
  v["fact_text"] = fact_text;
  v["confidence"] = confidence_value(confidence);
  v["valid_from_iso"] = valid_from_iso;
  v["valid_to_iso"] = optional_text(valid_to_iso);
  return v;
}

Fact Fact::read(json::Reader& r) {
  Fact f;
  read_record(r, "Fact",
              {"id", "subject_id", "predicate", "object_id", "fact_text", "confidence", "valid_from_iso",
               "valid_to_iso"},
              {0, 1, 2, 3, 4, 5, 6}, 7, [&](int i) {
                switch (i) {
                  case 0: f.id = record::read_ulid(r); break;
                  case 1: f.subject_id = EntityId::read(r); break;
                  case 2: f.predicate = r.read_string(); break;
                  case 3: f.object_id = EntityId::read(r); break;
                  case 4: f.fact_text = r.read_string(); break;
                  case 5: f.confidence = r.read_f32(); break;
                  case 6: f.valid_from_iso = r.read_string(); break;
                  case 7: f.valid_to_iso = read_optional_text(r); break;
                }
              });
  return f;
}

std::expected<Fact, std::string> Fact::from_json(std::string_view text) { return read_text<Fact>(text); }

// ------------------------------------------------------------ NeedsReviewReason

namespace {

// Listed in the same order as the alternatives of NeedsReviewReason::reason. read compares against
// these names by position and lists them in its unknown-variant message.
constexpr std::string_view kVariants[] = {"InvalidBitemporal", "StructuralContradiction", "GbnfFailure",
                                          "TransientAfterRetry", "CrossEpisodeContradiction"};

// Visitor that gives each alternative a single-key object whose key is the variant name.
struct ReasonValue {
  json::Value operator()(const NeedsReviewReason::InvalidBitemporal& v) const {
    return {{"InvalidBitemporal", {{"valid_from", v.valid_from}, {"valid_to", optional_text(v.valid_to)}}}};
  }
  json::Value operator()(const NeedsReviewReason::StructuralContradiction& v) const {
    json::Value m = json::Value::object();
    m["subject"] = v.subject.to_value();
    m["predicate"] = v.predicate;
    m["conflict"] = entity_ids_value(v.conflict);
    return {{"StructuralContradiction", std::move(m)}};
  }
  json::Value operator()(const NeedsReviewReason::GbnfFailure& v) const {
    return {{"GbnfFailure", {{"schema_path", v.schema_path}, {"error", v.error}}}};
  }
  json::Value operator()(const NeedsReviewReason::TransientAfterRetry& v) const {
    json::Value out = json::Value::object();
    out["TransientAfterRetry"] = v.message;
    return out;
  }
  json::Value operator()(const NeedsReviewReason::CrossEpisodeContradiction& v) const {
    json::Value m = json::Value::object();
    m["subject"] = v.subject.to_value();
    m["predicate"] = v.predicate;
    m["existing_fact_id"] = v.existing_fact_id.to_string();
    m["existing_object"] = v.existing_object.to_value();
    m["new_fact_id"] = v.new_fact_id.to_string();
    m["new_object"] = v.new_object.to_value();
    return {{"CrossEpisodeContradiction", std::move(m)}};
  }
};

// Reads the members of a variant whose value is an object (or an array of
// its members in order).
template <class Field>
void read_members(json::Reader& r, std::string_view variant, std::initializer_list<std::string_view> names,
                  std::initializer_list<int> required, Field field) {
  // The number of required members is used as the shortest array, so an array may drop only
  // trailing optional members. For example, InvalidBitemporal accepts ["from"] or ["from", null].
  read_record(r, variant, names, required, static_cast<int>(required.size()), field);
}

}  // namespace

json::Value NeedsReviewReason::to_value() const { return std::visit(ReasonValue{}, reason); }

NeedsReviewReason NeedsReviewReason::read(json::Reader& r) {
  // The first key names the variant, and the reader then sits on that key's value.
  r.begin_object();
  std::string name;
  // An empty object names no variant and fails.
  if (!r.next_key(name)) r.fail("invalid value: empty map, expected a map of size 1");
  NeedsReviewReason out;
  if (name == kVariants[0]) {
    InvalidBitemporal v;
    // Only valid_from is required; the lambda receives only index 0 or 1, so any index other than
    // 0 is valid_to.
    read_members(r, name, {"valid_from", "valid_to"}, {0}, [&](int i) {
      if (i == 0) v.valid_from = r.read_string();
      else v.valid_to = read_optional_text(r);
    });
    out.reason = std::move(v);
  } else if (name == kVariants[1]) {
    StructuralContradiction v;
    read_members(r, name, {"subject", "predicate", "conflict"}, {0, 1, 2}, [&](int i) {
      switch (i) {
        case 0: v.subject = EntityId::read(r); break;
        case 1: v.predicate = r.read_string(); break;
        case 2: v.conflict = read_entity_ids(r); break;
      }
    });
    out.reason = std::move(v);
  } else if (name == kVariants[2]) {
    GbnfFailure v;
    read_members(r, name, {"schema_path", "error"}, {0, 1}, [&](int i) {
      if (i == 0) v.schema_path = r.read_string();
      else v.error = r.read_string();
    });
    out.reason = std::move(v);
  } else if (name == kVariants[3]) {
    // This value is a plain string, so it is read directly rather than through read_members.
    out.reason = TransientAfterRetry{r.read_string()};
  } else if (name == kVariants[4]) {
    CrossEpisodeContradiction v;
    read_members(r, name,
                 {"subject", "predicate", "existing_fact_id", "existing_object", "new_fact_id", "new_object"},
                 {0, 1, 2, 3, 4, 5}, [&](int i) {
                   switch (i) {
                     case 0: v.subject = EntityId::read(r); break;
                     case 1: v.predicate = r.read_string(); break;
                     case 2: v.existing_fact_id = record::read_ulid(r); break;
                     case 3: v.existing_object = EntityId::read(r); break;
                     case 4: v.new_fact_id = record::read_ulid(r); break;
                     case 5: v.new_object = EntityId::read(r); break;
                   }
                 });
    out.reason = std::move(v);
  } else {
    std::string expected;
    // Builds the backquoted list of all five names, such as "`InvalidBitemporal`,
    // `StructuralContradiction`, ...".
    for (std::string_view v : kVariants) expected += (expected.empty() ? "`" : ", `") + std::string(v) + "`";
    r.fail("unknown variant `" + name + "`, expected one of " + expected);
  }
  std::string extra;
  // Any second key fails, even one the reader does not know.
  if (r.next_key(extra)) r.fail("invalid value: map with more than one key, expected a map of size 1");
  return out;
}

std::expected<NeedsReviewReason, std::string> NeedsReviewReason::from_json(std::string_view text) {
  return read_text<NeedsReviewReason>(text);
}

// ------------------------------------------------------------ NeedsReviewItem

std::string_view NeedsReviewItem::kind_word() const {
  static constexpr std::string_view words[] = {"entity", "relation", "fact"};
  // record.index() is 0, 1 or 2 for Entity, Relation or Fact, so this table must follow the
  // variant's alternative order.
  return words[record.index()];
}

json::Value NeedsReviewItem::record_value() const {
  // Uses the active record's own to_value; all three alternatives provide one.
  return std::visit([](const auto& rec) { return rec.to_value(); }, record);
}

}  // namespace quorvel

// Hashes every one of the 16 bytes. The validator's unordered_map keyed on EntityId relies on this
// specialization.
std::size_t std::hash<quorvel::EntityId>::operator()(const quorvel::EntityId& id) const noexcept {
  // FNV-1a over the 16 bytes.
  std::uint64_t h = 1469598103934665603ULL;
  for (std::uint8_t b : id.bytes) {
    h ^= b;
    h *= 1099511628211ULL;
  }
  return static_cast<std::size_t>(h);
}
