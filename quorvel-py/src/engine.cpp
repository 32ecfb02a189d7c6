// The Python engine class and the engine functions.
#include "engine.hpp"

#include <nanobind/stl/string.h>

#include "bridge.hpp"
#include "convert.hpp"

namespace quorvel::py {

namespace {

nb::object open_awaitable(std::string url) {
  return awaitable(Quorvel::open(std::move(url)), [](Quorvel q) { return nb::cast(PyQuorvel{std::make_shared<Quorvel>(std::move(q))}); });
}

}  // namespace

void register_engine_class(nb::module_& m) {
  nb::class_<PyQuorvel>(m, "Quorvel",
                        "High-level memory-engine handle. Opens a storage backend by URL and drives ingest, recall, "
                        "forget, and snapshot.")
      .def_static("open", &open_awaitable, nb::arg("url"),
                  "Production constructor. Routes `url` through the scheme dispatcher to pick a StoragePort "
                  "backend.")
      .def(
          "ingest",
          [](const PyQuorvel& self, nb::handle episode) {
            Episode e = read_episode(episode);
            std::shared_ptr<Quorvel> h = self.handle;
            auto body = [](std::shared_ptr<Quorvel> h, Episode e) -> rt::Task<Result<Lsn>> {
              co_return co_await h->ingest(std::move(e));
            };
            return awaitable(body(std::move(h), std::move(e)), [](Lsn l) { return nb::cast(lsn_string(l)); });
          },
          nb::arg("episode"),
          "Ingest one Episode through the hot path (graph-OFF default) or the graph-extraction path (toggle ON).")
      .def(
          "forget",
          [](const PyQuorvel& self, nb::handle req) {
            ForgetRequest r = read_forget_request(req);
            auto body = [](std::shared_ptr<Quorvel> h, ForgetRequest r) -> rt::Task<Result<ForgetReceipt>> {
              co_return co_await h->forget(std::move(r));
            };
            return awaitable(body(self.handle, std::move(r)),
                             [](ForgetReceipt receipt) -> nb::object { return receipt_dict(receipt); });
          },
          nb::arg("req"),
          "Single-entry-point erasure API (OPS-01/02/03/04). Soft-delete default; hard mode requires a "
          "confirmation token.")
      .def(
          "snapshot",
          [](const PyQuorvel& self) {
            auto body = [](std::shared_ptr<Quorvel> h) -> rt::Task<Result<Lsn>> { co_return co_await h->snapshot(); };
            return awaitable(body(self.handle), [](Lsn l) { return nb::cast(lsn_string(l)); });
          },
          "Returns the current monotonic LSN — a cheap consistent snapshot marker. It is an empty atomic write "
          "on the development scope.");
}

void register_engine_functions(nb::module_& m, const std::function<void(const char*)>& listed) {
  m.def("open_handle", &open_awaitable, nb::arg("url"),
        "Free-function form of `Quorvel.open`, for callers that do not import the class.");
  listed("open_handle");
}

}  // namespace quorvel::py
