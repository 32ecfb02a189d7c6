// Engine errors: one error type per layer with fixed message texts, and the
// engine error that prefixes the layer word. Errors are values; nothing here
// is thrown.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel {

// Rust-style debug quoting: "..." with \" \\ \n \r \t \0 escapes and
// \u{hex} for other non-printable characters. `printable` (a code point
// test) replaces the built-in one for callers with a finer Unicode table.
std::string debug_quote(std::string_view text, bool (*printable)(long cp) = nullptr);

// The constructor is private, so every StorageError comes from one of the named factories. Each
// holds a Kind plus free detail text, and the defaulted equality compares both.
class StorageError {
 public:
  enum class Kind : std::uint8_t { Backend, NotSupported, UnsupportedScheme, Serialization, Io };

  static StorageError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  // `reason` is a fixed text naming the operation.
  static StorageError not_supported(std::string_view reason) { return {Kind::NotSupported, std::string(reason)}; }
  static StorageError unsupported_scheme(std::string text) { return {Kind::UnsupportedScheme, std::move(text)}; }
  static StorageError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
  static StorageError io(std::string text) { return {Kind::Io, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;
  bool operator==(const StorageError&) const = default;

 private:
  StorageError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

// A model timeout carries empty detail, so any two timeouts compare equal.
class ExtractError {
 public:
  enum class Kind : std::uint8_t { ModelTimeout, GrammarReject, Backend };
  static ExtractError model_timeout() { return {Kind::ModelTimeout, {}}; }
  static ExtractError grammar_reject(std::string t) { return {Kind::GrammarReject, std::move(t)}; }
  static ExtractError backend(std::string t) { return {Kind::Backend, std::move(t)}; }
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;
  bool operator==(const ExtractError&) const = default;

 private:
  ExtractError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

// A temporal error carries empty detail; the other two kinds carry the text passed to their
// factory.
class ValidateError {
 public:
  enum class Kind : std::uint8_t { Temporal, Contradiction, ConfirmationRequired };
  static ValidateError temporal() { return {Kind::Temporal, {}}; }
  static ValidateError contradiction(std::string t) { return {Kind::Contradiction, std::move(t)}; }
  static ValidateError confirmation_required(std::string t) { return {Kind::ConfirmationRequired, std::move(t)}; }
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;
  bool operator==(const ValidateError&) const = default;

 private:
  ValidateError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

class RetrieveError {
 public:
  enum class Kind : std::uint8_t { OperatorFailed, Backend };
  static RetrieveError operator_failed(std::string t) { return {Kind::OperatorFailed, std::move(t)}; }
  static RetrieveError backend(std::string t) { return {Kind::Backend, std::move(t)}; }
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;
  bool operator==(const RetrieveError&) const = default;

 private:
  RetrieveError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

// An activation underflow carries no detail; a backend error keeps its text.
class ConsolError {
 public:
  enum class Kind : std::uint8_t { ActivationUnderflow, Backend };
  static ConsolError activation_underflow() { return {Kind::ActivationUnderflow, {}}; }
  static ConsolError backend(std::string t) { return {Kind::Backend, std::move(t)}; }
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;
  bool operator==(const ConsolError&) const = default;

 private:
  ConsolError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
};

// The error of every engine operation; the variant index is the layer.
class QuorvelError {
 public:
  // Each Layer value equals the index of the matching alternative in `inner_`, in the same order:
  // StorageError is 0 and ConsolError is 4. Reordering either the enum or the variant would make
  // `layer()` report the wrong layer.
  enum class Layer : std::uint8_t { Storage = 0, Extract = 1, Validate = 2, Retrieve = 3, Consolidate = 4 };

  // These constructors are implicit, so any layer error converts wherever a QuorvelError or a
  // Result error is expected. `lift` relies on this.
  QuorvelError(StorageError e) : inner_(std::move(e)) {}
  QuorvelError(ExtractError e) : inner_(std::move(e)) {}
  QuorvelError(ValidateError e) : inner_(std::move(e)) {}
  QuorvelError(RetrieveError e) : inner_(std::move(e)) {}
  QuorvelError(ConsolError e) : inner_(std::move(e)) {}

  // Casts the variant index straight to a Layer. For example, an error built from a ValidateError
  // has index 2, which gives Layer::Validate.
  Layer layer() const { return static_cast<Layer>(inner_.index()); }
  // "STORAGE", "EXTRACT", "VALIDATE", "RETRIEVE" or "CONSOLIDATE".
  std::string_view code() const;
  std::string message() const;

  // Returns null when the error holds another layer. Otherwise it points into `inner_` and stays
  // valid only while this object lives.
  template <class E>
  const E* get() const { return std::get_if<E>(&inner_); }
  // Variant equality compares the index first, so errors from different layers are never equal,
  // even when their detail texts match.
  bool operator==(const QuorvelError&) const = default;

 private:
  std::variant<StorageError, ExtractError, ValidateError, RetrieveError, ConsolError> inner_;
};

template <class T>
using Result = std::expected<T, QuorvelError>;
template <class T>
using StorageResult = std::expected<T, StorageError>;

// Lifts a storage result into an engine result (the automatic conversion).
template <class T>
Result<T> lift(StorageResult<T>&& r) {
  // On success, the void case must return an empty expected, because `*r` has no value to move.
  // `if constexpr` keeps the move branch from being compiled for void.
  if (r) {
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
  }
  // The StorageError is moved into a QuorvelError, so `layer()` of the result is always Storage.
  return std::unexpected(QuorvelError(std::move(r.error())));
}

}  // namespace quorvel
