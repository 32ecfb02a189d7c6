/*
 * Reads a verify-queue message in its object form or its two-element array form, then turns it
 * into a held-back item by picking the record reader from `kind`; it also builds the outgoing
 * message. Reading runs from_json through read_envelope and read_body down to raw_value, which
 * keeps the held record as its exact JSON text, sliced out of the payload, instead of a parsed
 * tree. into_needs_review consumes the envelope and only then parses that text.
 * needs_review_envelope writes the record as a nested value, not as a string.
 */
#include "quorvel/verify/envelope.hpp"

namespace quorvel {

namespace {

// The text of the value at the cursor, which is skipped (and checked).
std::string raw_value(json::Reader& r, std::string_view text) {
  // The peek comes before position() is taken, so start marks the value's first character;
  // skip_value then walks it and fails on malformed JSON.
  r.peek();
  const std::size_t start = r.position();
  r.skip_value();
  // Positions are offsets into `text`, so `text` must be the very buffer the reader is reading.
  return std::string(text.substr(start, r.position() - start));
}

VerifyEnvelopeBody read_body(json::Reader& r, std::string_view text) {
  VerifyEnvelopeBody body;
  // Array form is [reason, raw]. A third element fails at once with its own count, so three
  // elements give "invalid length 3"; one element gets past the loop and fails below with "invalid
  // length 1".
  if (r.peek() == json::Kind::Array) {
    r.begin_array();
    int n = 0;
    while (r.next_element()) {
      if (n == 0) body.reason = NeedsReviewReason::read(r);
      else if (n == 1) body.raw = raw_value(r, text);
      else r.fail("invalid length " + std::to_string(n + 1) + ", expected struct VerifyEnvelopeBody with 2 elements");
      ++n;
    }
    if (n < 2) r.fail("invalid length " + std::to_string(n) + ", expected struct VerifyEnvelopeBody with 2 elements");
    return body;
  }
  // take maps a key to its index in this list, and reports a repeated key as a duplicate field.
  // Other keys fall to the default case and are skipped. require turns an absent index into a
  // "missing field" error.
  json::FieldSet fields{"reason", "raw"};
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    switch (fields.take(key)) {
      case 0: body.reason = NeedsReviewReason::read(r); break;
      case 1: body.raw = raw_value(r, text); break;
      default: r.skip_value();
    }
  }
  fields.require({0, 1});
  return body;
}

// Same two forms one level up, with kind as a plain string; kind is not checked against the known
// words until into_needs_review.
VerifyEnvelope read_envelope(json::Reader& r, std::string_view text) {
  VerifyEnvelope env;
  if (r.peek() == json::Kind::Array) {
    r.begin_array();
    int n = 0;
    while (r.next_element()) {
      if (n == 0) env.kind = r.read_string();
      else if (n == 1) env.item = read_body(r, text);
      else r.fail("invalid length " + std::to_string(n + 1) + ", expected struct VerifyEnvelope with 2 elements");
      ++n;
    }
    if (n < 2) r.fail("invalid length " + std::to_string(n) + ", expected struct VerifyEnvelope with 2 elements");
    return env;
  }
  json::FieldSet fields{"kind", "item"};
  r.begin_object();
  std::string key;
  while (r.next_key(key)) {
    switch (fields.take(key)) {
      case 0: env.kind = r.read_string(); break;
      case 1: env.item = read_body(r, text); break;
      default: r.skip_value();
    }
  }
  fields.require({0, 1});
  return env;
}

}  // namespace

std::expected<VerifyEnvelope, std::string> VerifyEnvelope::from_json(std::string_view payload) {
  // read_all accepts exactly one JSON value, so trailing text after it fails. The lambda passes
  // the same payload down so raw slices line up with reader positions.
  return json::read_all(payload, [payload](json::Reader& r) { return read_envelope(r, payload); });
}

// Rvalue-qualified because the reason is moved out of the envelope. A record reader's error text
// is passed through as it is. Kind words match exactly, so "Entity" is unknown.
std::expected<NeedsReviewItem, std::string> VerifyEnvelope::into_needs_review() && {
  auto wrap = [this](auto record) -> std::expected<NeedsReviewItem, std::string> {
    if (!record) return std::unexpected(std::move(record.error()));
    return NeedsReviewItem{std::move(*record), std::move(item.reason)};
  };
  if (kind == "entity") return wrap(Entity::from_json(item.raw));
  if (kind == "relation") return wrap(Relation::from_json(item.raw));
  if (kind == "fact") return wrap(Fact::from_json(item.raw));
  return std::unexpected("unknown envelope kind: " + kind);
}

// Keys are set in sorted order, and json::dump writes every object's keys sorted, including the
// record's.
json::Value needs_review_envelope(const NeedsReviewItem& item) {
  json::Value body = json::Value::object();
  body["raw"] = item.record_value();
  body["reason"] = item.reason.to_value();
  json::Value env = json::Value::object();
  env["item"] = std::move(body);
  env["kind"] = std::string(item.kind_word());
  return env;
}

}  // namespace quorvel
