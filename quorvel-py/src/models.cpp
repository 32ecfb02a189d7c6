// EmbedderConfig and RerankerConfig hold a resolved model backend; loading a
// native model runs on the calling thread with the interpreter lock held.
#include "models.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "convert.hpp"
#include "errors.hpp"
#include "logs.hpp"
#include "quorvel/embed_native/native_embedder.hpp"
#include "quorvel/rerank_native/native_reranker.hpp"

namespace quorvel::py {

namespace {

// The dimension `noop()` uses when `dim` is omitted; the `dim` property and `__repr__` then report
// it, as in EmbedderConfig(backend="noop", dim=768).
constexpr std::uint64_t kNoopDefaultDim = 768;

// `label` always points at a string literal ("noop" or "native"), so the pointer outlives every
// config. `dim` is what the Python `dim` property returns.
struct PyEmbedderConfig {
  // Shared, so every engine made from this config through quorvel_with_embedder uses the same
  // embedder instance.
  SharedEmbedder backend;
  const char* label;
  // For a native config this is GRANITE_R2_DIM, a constant; it is not read from the loaded model.
  std::uint64_t dim;
};

// The reranker counterpart of PyEmbedderConfig, with no dimension; `label` is again a string
// literal.
struct PyRerankerConfig {
  SharedReranker backend;
  const char* label;
};

// Stands for "not given" where None is not a valid value.
// Kept for the life of the process: never released after the interpreter ends.
nb::handle unset() {
  // The marker is made once, on the first call. Only its identity matters: `embedder_noop` tests
  // `dim.is(unset())`. An explicit None is therefore not "omitted" and goes to arg_u64 like any
  // other value.
  static PyObject* marker = PyBaseObject_Type.tp_alloc(&PyBaseObject_Type, 0);
  return marker;
}

// None, or a str / path-like object as the platform's path.
std::optional<std::filesystem::path> arg_path(nb::handle v, const char* name) {
  // None gives nullopt, so each caller falls back to its default through `value_or`.
  if (v.is_none()) return std::nullopt;
  // PyOS_FSPath accepts str, bytes and os.PathLike objects and returns a new str or bytes
  // reference, or NULL with TypeError set; `steal` takes that reference.
  nb::object fs = nb::steal(PyOS_FSPath(v.ptr()));
  if (!fs.is_valid()) {
    // Clears the interpreter's TypeError so that raise_arg can raise its own error naming the
    // argument.
    PyErr_Clear();
    raise_arg(name, "str or os.PathLike", v);
  }
  // A bytes path is used byte for byte; its length comes from PyBytes_Size, not from a terminating
  // NUL.
  if (PyBytes_Check(fs.ptr())) return std::filesystem::path(std::string(PyBytes_AsString(fs.ptr()), PyBytes_Size(fs.ptr())));
  // A str is encoded with the filesystem encoding and its error handler. If it cannot be encoded,
  // the pending Python error is rethrown as is.
  nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(fs.ptr()));
  if (!encoded.is_valid()) throw nb::python_error();
  return std::filesystem::path(std::string(PyBytes_AsString(encoded.ptr()), PyBytes_Size(encoded.ptr())));
}

// XDG_CACHE_HOME as it is (even empty), else HOME/Library/Caches, else ".";
// then quorvel/models/<model>.
std::filesystem::path default_model_dir(const char* model) {
  // Example: with XDG_CACHE_HOME unset and HOME=/home/u, the "bge-reranker-v2-m3" model resolves
  // to /home/u/Library/Caches/quorvel/models/bge-reranker-v2-m3. With XDG_CACHE_HOME set but
  // empty, the result is the relative path quorvel/models/<model>.
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME")) base = xdg;
  else if (const char* home = std::getenv("HOME")) base = std::filesystem::path(home) / "Library" / "Caches";
  else base = ".";
  return base / "quorvel" / "models" / model;
}

// Wraps the text as a backend StorageError inside QuorvelError and raises the Python exception
// that py_err maps it to.
[[noreturn]] void raise_storage(const std::string& text) {
  raise(py_err(QuorvelError(StorageError::backend(text))));
}

PyEmbedderConfig embedder_noop(nb::handle dim) {
  // The value is kept as u64 for the `dim` property and narrowed to size_t only for the
  // NoopEmbedder constructor.
  std::uint64_t d = dim.is(unset()) ? kNoopDefaultDim : arg_u64(dim, "dim");
  return {std::make_shared<NoopEmbedder>(static_cast<std::size_t>(d)), "noop", d};
}

PyEmbedderConfig embedder_native(nb::handle model_dir) {
  // `value_or` evaluates default_model_dir, and so reads the environment, even when `model_dir`
  // was given.
  auto dir = arg_path(model_dir, "model_dir").value_or(default_model_dir("granite-embedding-311m-multilingual-r2"));
  auto opened = NativeEmbedder::open(embed_native::opts_in_dir<NativeEmbedderOpts>(dir));
  // Example: a failed open raises with "quorvel-embed-native: " followed by the loader's own
  // message.
  if (!opened) raise_storage("quorvel-embed-native: " + opened.error().message());
  return {*opened, "native", GRANITE_R2_DIM};
}

PyRerankerConfig reranker_native(nb::handle model_dir) {
  auto dir = arg_path(model_dir, "model_dir").value_or(default_model_dir("bge-reranker-v2-m3"));
  auto opened = NativeReranker::open(embed_native::opts_in_dir<NativeRerankerOpts>(dir));
  // Same error shape as the embedder, prefixed "quorvel-rerank-native: ".
  if (!opened) raise_storage("quorvel-rerank-native: " + opened.error().message());
  return {*opened, "native"};
}

// Both arguments still go through arg_path, so a wrongly typed path raises its own argument error
// first. The converted paths are discarded, and every call ends in raise_value with `text`.
[[noreturn]] void quantized(nb::handle gguf_path, nb::handle model_dir, const char* text) {
  arg_path(gguf_path, "_gguf_path");
  arg_path(model_dir, "_model_dir");
  raise_value(text);
}

nb::object with_embedder(nb::handle handle, nb::handle cfg) {
  // Both arguments are checked before sync_call, so a wrong type raises without any engine call
  // starting.
  const PyQuorvel& self = arg_of<PyQuorvel>(handle, "handle", "Quorvel");
  const PyEmbedderConfig& c = arg_of<PyEmbedderConfig>(cfg, "cfg", "EmbedderConfig");
  // The backend pointer is copied into the new engine, so the config and every engine made from it
  // share one model. The cast to a Python object happens inside the call, and the records it
  // emitted are delivered by settle before the object is returned.
  return logs::sync_call([&] { return nb::cast(PyQuorvel{std::make_shared<Quorvel>(self.handle->with_embedder(c.backend))}); });
}

nb::object with_reranker(nb::handle handle, nb::handle cfg) {
  const PyQuorvel& self = arg_of<PyQuorvel>(handle, "handle", "Quorvel");
  const PyRerankerConfig& c = arg_of<PyRerankerConfig>(cfg, "cfg", "RerankerConfig");
  // Same shape as with_embedder, swapping only the reranker.
  return logs::sync_call([&] { return nb::cast(PyQuorvel{std::make_shared<Quorvel>(self.handle->with_reranker(c.backend))}); });
}

}  // namespace

void register_model_configs(nb::module_& m, const Listed& listed) {
  auto emb = nb::class_<PyEmbedderConfig>(m, "EmbedderConfig",
                                          "An embedding model chosen for an engine: the zero-vector embedder or the "
                                          "native model loaded from a model directory.");
  // The default holds its own reference to the marker through `borrow`. The signature text shows
  // "..." instead of the marker object.
  emb.def_static("noop", &embedder_noop, nb::arg("dim").none() = nb::borrow(unset()), nb::sig("def noop(dim=...)"),
                 "Zero vectors of `dim` dimensions (768 by default).")
      .def_static("native", &embedder_native, nb::arg("model_dir").none() = nb::none(),
                  nb::sig("def native(model_dir=None)"),
                  "Loads the native embedding model from `model_dir` (config.json, tokenizer.json, "
                  "model.safetensors), or from the default model directory.")
      .def_static(
          "native_quantized",
          [](nb::handle gguf, nb::handle dir) {
            // Never returns; `quantized` is [[noreturn]].
            quantized(gguf, dir,
                      "EmbedderConfig.native_quantized() requires the quorvel-py wheel to be built with the "
                      "`embedder-gguf` feature (forwards to quorvel-embed-native/embedder-gguf).");
          },
          nb::arg("_gguf_path").none() = nb::none(), nb::arg("_model_dir").none() = nb::none(),
          nb::sig("def native_quantized(_gguf_path=None, _model_dir=None)"), "Not available in this build.")
      .def_prop_ro("dim", [](const PyEmbedderConfig& c) { return c.dim; }, "The embedding dimension.")
      .def("__repr__", [](const PyEmbedderConfig& c) {
        return "EmbedderConfig(backend=\"" + std::string(c.label) + "\", dim=" + std::to_string(c.dim) + ")";
      });
  // The model configurations keep their module name "quorvel".
  listed("EmbedderConfig");
  // `.none()` lets None reach the function, so arg_of raises the error naming the argument rather
  // than nanobind rejecting the call itself.
  m.def("quorvel_with_embedder", &with_embedder, nb::arg("handle").none(), nb::arg("cfg").none(),
        nb::sig("def quorvel_with_embedder(handle, cfg)"),
        "A new engine object sharing everything with `handle` except its embedder, which comes from `cfg`.");
  listed("quorvel_with_embedder");

  auto rer = nb::class_<PyRerankerConfig>(m, "RerankerConfig",
                                          "A reranker chosen for an engine: the pass-through reranker or the native "
                                          "cross-encoder loaded from a model directory.");
  // Needs no arguments; each call makes a new NoopReranker.
  rer.def_static("noop", [] { return PyRerankerConfig{std::make_shared<NoopReranker>(), "noop"}; },
                 nb::sig("def noop()"), "The pass-through reranker.")
      .def_static("native", &reranker_native, nb::arg("model_dir").none() = nb::none(),
                  nb::sig("def native(model_dir=None)"),
                  "Loads the native cross-encoder from `model_dir` (config.json, tokenizer.json, "
                  "model.safetensors), or from the default model directory.")
      .def_static(
          "native_quantized",
          [](nb::handle gguf, nb::handle dir) {
            quantized(gguf, dir,
                      "RerankerConfig.native_quantized() requires the quorvel-py wheel to be built with the "
                      "`reranker-gguf` feature.");
          },
          nb::arg("_gguf_path").none() = nb::none(), nb::arg("_model_dir").none() = nb::none(),
          nb::sig("def native_quantized(_gguf_path=None, _model_dir=None)"), "Not available in this build.")
      .def("__repr__",
           [](const PyRerankerConfig& c) { return "RerankerConfig(backend=\"" + std::string(c.label) + "\")"; });
  listed("RerankerConfig");
  // Same argument handling as quorvel_with_embedder.
  m.def("quorvel_with_reranker", &with_reranker, nb::arg("handle").none(), nb::arg("cfg").none(),
        nb::sig("def quorvel_with_reranker(handle, cfg)"),
        "A new engine object sharing everything with `handle` except its reranker, which comes from `cfg`.");
  listed("quorvel_with_reranker");
}

}  // namespace quorvel::py
