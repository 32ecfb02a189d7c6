// The recipe classes of the submodules `conversational` and `documentary`.
// Each object holds one shared, never-changed recipe value; narrowing and
// switching methods return new objects; awaitable bodies hold a reference
// to the recipe and no Python object.
#include <string>
#include <type_traits>
#include <vector>

#include "bridge.hpp"
#include "convert.hpp"
#include "engine.hpp"
#include "logs.hpp"
#include "quorvel/recipes/conversational.hpp"
#include "quorvel/recipes/documentary.hpp"

namespace quorvel::py {

namespace r = quorvel::recipes;

// Each wrapper holds its recipe through a shared pointer to const. Copies of the Python object,
// and tasks started from it, share that recipe without changing it.
struct PyChatAgentMemory {
  std::shared_ptr<const r::ChatAgentMemory> recipe;
};
struct PyMultiTurnConversation {
  std::shared_ptr<const r::MultiTurnConversation> recipe;
};
struct PySlackArchive {
  std::shared_ptr<const r::SlackArchive> recipe;
};
// The narrowed Slack query. It is produced only by `channel`, `user` and `with_user`, each
// returning a new object.
struct PySlackArchiveQuery {
  std::shared_ptr<const r::SlackArchiveQuery> recipe;
};
struct PyEmailThreading {
  std::shared_ptr<const r::EmailThreading> recipe;
};
struct PyMeetingNotesMemory {
  std::shared_ptr<const r::MeetingNotesMemory> recipe;
};
struct PyMeetingNotesQuery {
  std::shared_ptr<const r::MeetingNotesQuery> recipe;
};
struct PyDocumentKnowledgeBase {
  std::shared_ptr<const r::DocumentKnowledgeBase> recipe;
};
struct PyResearchPaperCorpus {
  std::shared_ptr<const r::ResearchPaperCorpus> recipe;
};
struct PyCodeRepoMemory {
  std::shared_ptr<const r::CodeRepoMemory> recipe;
};
struct PyTimelineReconstruction {
  std::shared_ptr<const r::TimelineReconstruction> recipe;
};
struct PyCustomerSupportHistory {
  std::shared_ptr<const r::CustomerSupportHistory> recipe;
};

namespace {

// Turns the report into plain Python values. Fact ids become tuples of byte ints, e.g. bytes {1,
// 2, …} give (1, 2, …), and episode ids become their to_string text.
nb::dict report_dict(const ConsolidationReport& report) {
  auto fact_tuple = [](const FactId& id) {
    nb::list bytes;
    for (std::uint8_t b : id.bytes) bytes.append(nb::int_(b));
    // PyList_AsTuple returns a new reference, which `steal` takes over.
    return nb::steal<nb::tuple>(PyList_AsTuple(bytes.ptr()));
  };
  nb::list promotions;
  for (const PromotionEvent& p : report.promotions) {
    nb::dict d;
    d["episode_id"] = nb::str(p.episode_id.to_string().c_str());
    d["fact_id"] = fact_tuple(p.fact_id);
    d["activation_score"] = nb::float_(p.activation_score);
    promotions.append(d);
  }
  nb::list archives;
  for (const ArchiveEvent& a : report.archives) {
    nb::dict d;
    d["fact_id"] = fact_tuple(a.fact_id);
    d["final_activation"] = nb::float_(a.final_activation);
    // The string is built with its explicit size, so its bytes are not cut at an embedded NUL.
    d["moved_to"] = nb::str(a.moved_to.c_str(), a.moved_to.size());
    archives.append(d);
  }
  nb::dict out;
  out["promotions"] = promotions;
  out["archives"] = archives;
  out["communities_rebuilt"] = nb::int_(report.communities_rebuilt);
  return out;
}

// ------------------------------------------------------------ arguments

r::SharedEngine engine_arg(nb::handle quorvel) { return arg_of<PyQuorvel>(quorvel, "quorvel", "Quorvel").handle; }

bool arg_flag(nb::handle v, const char* name) {
  // Only the bool singletons pass; 0 and 1 are refused.
  if (!PyBool_Check(v.ptr())) raise_arg(name, "bool", v);
  return v.ptr() == Py_True;
}

// A sequence of (content str, metadata mapping) pairs.
std::vector<r::DocChunk> read_chunks(nb::handle obj) {
  // str and anything is_mapping accepts are refused before the sequence path, although both are
  // sequences or iterables. An empty sequence yields no chunks.
  if (!PySequence_Check(obj.ptr()) || PyUnicode_Check(obj.ptr()) || is_mapping(obj))
    raise_type("invalid type: expected a sequence of (content, metadata) pairs");
  nb::object items = nb::steal(PySequence_Fast(obj.ptr(), "expected a sequence"));
  if (!items.is_valid()) throw nb::python_error();
  std::vector<r::DocChunk> chunks;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle pair = PySequence_Fast_GET_ITEM(items.ptr(), i);
    if (!PySequence_Check(pair.ptr()) || PyUnicode_Check(pair.ptr()) || is_mapping(pair))
      raise_type("invalid type: expected a (content, metadata) pair");
    const Py_ssize_t len = PySequence_Size(pair.ptr());
    if (len < 0) throw nb::python_error();
    // Example: ("text",) raises ValueError "invalid length 1, expected a sequence of 2 elements";
    // a three-item pair fails the same way.
    if (len != 2) raise_value("invalid length " + std::to_string(len) + ", expected a sequence of 2 elements");
    nb::object content = nb::steal(PySequence_GetItem(pair.ptr(), 0));
    nb::object metadata = nb::steal(PySequence_GetItem(pair.ptr(), 1));
    if (!content.is_valid() || !metadata.is_valid()) throw nb::python_error();
    if (!PyUnicode_Check(content.ptr())) raise_type("invalid type: expected a string for the content");
    if (!is_mapping(metadata)) raise_type("invalid type: expected a mapping for the metadata");
    // The mapping goes through to_json, and the entries of the resulting JSON object are copied
    // one by one into the chunk's Metadata.
    const json::Value converted = to_json(metadata);
    Metadata m;
    for (const auto& [key, value] : converted.items()) m.insert_or_assign(key, value);
    chunks.emplace_back(value_str(content), std::move(m));
  }
  return chunks;
}

std::int64_t read_signed_ms(nb::handle v) {
  // PyLong_Check also accepts bool. Negative values pass, since the value is signed.
  if (!PyLong_Check(v.ptr())) raise_type("invalid type: expected an integer");
  const long long n = PyLong_AsLongLong(v.ptr());
  // -1 is a valid result, so PyErr_Occurred tells it apart from a failure such as OverflowError
  // for a value beyond 64 bits.
  if (n == -1 && PyErr_Occurred()) throw nb::python_error();
  return n;
}

// The converter's message, re-raised as ValueError with a prefix.
template <class F>
auto prefixed_value_error(const char* prefix, F f) {
  // Only nb::python_error is caught; other C++ exceptions pass through unchanged. The original
  // type is lost, so a TypeError "invalid type: expected a str for an attendee" becomes ValueError
  // "attendees: invalid type: expected a str for an attendee".
  try {
    return f();
  } catch (nb::python_error& e) {
    raise_value(prefix + nb::cast<std::string>(nb::str(e.value())));
  }
}

std::vector<std::string> read_attendees(nb::handle obj) {
  return prefixed_value_error("attendees: ", [&] {
    if (!PySequence_Check(obj.ptr()) || PyUnicode_Check(obj.ptr()) || is_mapping(obj))
      raise_type("invalid type: expected a sequence of str");
    std::vector<std::string> names;
    // Iterates with Python's iterator protocol. Errors raised while iterating also reach the
    // prefixing wrapper.
    for (nb::handle item : obj) {
      if (!PyUnicode_Check(item.ptr())) raise_type("invalid type: expected a str for an attendee");
      names.push_back(value_str(item));
    }
    return names;
  });
}

// ------------------------------------------------------------ bodies

// Runs one recipe operation with the recipe kept alive by the body.
template <class Recipe, class R, class... Args>
rt::Task<R> call(std::shared_ptr<const Recipe> recipe, rt::Task<R> (Recipe::*op)(Args...) const,
                 std::type_identity_t<Args>... args) {
  // The recipe pointer and the arguments are parameters of the coroutine, so they live in its
  // frame. The recipe therefore stays alive until the task ends, even if the Python object is
  // gone. `type_identity_t` keeps Args deduced only from the member pointer, so the passed values
  // just convert.
  co_return co_await ((*recipe).*op)(std::move(args)...);
}

nb::object lsn_value(Lsn l) { return nb::str(lsn_string(l).c_str()); }
nb::object hits_value(std::vector<Hit> hits) { return hit_list(hits); }
nb::object report_value(ConsolidationReport report) { return report_dict(report); }
// A failed Result raises its error as a Python exception; success resolves with None.
nb::object none_value(Result<void>&& done) {
  if (!done) raise(py_err(done.error()));
  return nb::none();
}

template <class Recipe, class... Args>
nb::object lsn_call(std::shared_ptr<const Recipe> recipe, rt::Task<Result<Lsn>> (Recipe::*op)(Args...) const,
                    std::type_identity_t<Args>... args) {
  // The recipe is moved into the task body; the awaitable converts the resolved LSN to its string
  // through lsn_value.
  return awaitable(call(std::move(recipe), op, std::move(args)...), or_raise(&lsn_value));
}
template <class Recipe, class... Args>
nb::object hits_call(std::shared_ptr<const Recipe> recipe,
                     rt::Task<Result<std::vector<Hit>>> (Recipe::*op)(Args...) const,
                     std::type_identity_t<Args>... args) {
  // Resolved hits become a list of hit dicts through hit_list.
  return awaitable(call(std::move(recipe), op, std::move(args)...), or_raise(&hits_value));
}
template <class Recipe, class... Args>
nb::object none_call(std::shared_ptr<const Recipe> recipe, rt::Task<Result<void>> (Recipe::*op)(Args...) const,
                     std::type_identity_t<Args>... args) {
  // Passes none_value without or_raise, since none_value checks the Result itself.
  return awaitable(call(std::move(recipe), op, std::move(args)...), &none_value);
}

template <class Py, class Recipe>
Py wrap(Recipe value) {
  // Each narrowing or switch result gets a new shared recipe, leaving the object it came from
  // unchanged.
  return Py{std::make_shared<const Recipe>(std::move(value))};
}

// ------------------------------------------------------------ registration

template <class T>
nb::class_<T> recipe_class(nb::handle sub, const char* name, const char* doc) {
  return nb::class_<T>(sub, name, doc);
}

template <class T>
void finish(nb::handle sub, nb::class_<T>& cls, const char* name) {
  // Called only after all of a class's methods are defined. The name is then appended to the
  // submodule's `__all__`.
  bare_class(cls);
  nb::list(sub.attr("__all__")).append(nb::str(name));
}

constexpr const char* kQueryDoc = "Recall by fused vector and keyword search; resolves with a list of hit dicts.";
constexpr const char* kSwitchDoc =
    "Switch the engine's graph-extraction pipeline (engine-wide) and return a new object.";
constexpr const char* kChunksDoc =
    "Store each (content, metadata) pair as its own document, in order; stops at the first error. Resolves "
    "with None.";

// Static `new(quorvel)`: the recipe on the development scope.
template <class Py, class Recipe>
void def_new(nb::class_<Py>& cls, Recipe (*make)(r::SharedEngine, Scope), const char* doc) {
  // Scope::dev() is evaluated once, at registration. Every `new` reuses the captured value.
  const Scope dev = Scope::dev();
  cls.def_static(
      "new",
      [make, dev](nb::handle quorvel) {
        // The engine is checked before sync_call. Building the recipe runs inside it, so records
        // emitted while building are delivered before `new` returns.
        r::SharedEngine e = engine_arg(quorvel);
        return logs::sync_call([&] { return wrap<Py>(make(std::move(e), dev)); });
      },
      nb::arg("quorvel").none(), nb::sig("def new(quorvel)"), doc);
}

// Static `new(quorvel, <param>)` with one text argument.
template <class Py, class Recipe, class Text>
void def_new(nb::class_<Py>& cls, Recipe (*make)(r::SharedEngine, Scope, Text), const char* param, const char* sig,
             const char* doc) {
  const Scope dev = Scope::dev();
  cls.def_static(
      "new",
      [make, dev, param](nb::handle quorvel, nb::handle text) {
        r::SharedEngine e = engine_arg(quorvel);
        // The engine argument is read first, so when both are wrong the error names `quorvel`.
        std::string t = arg_str(text, param);
        return logs::sync_call([&] { return wrap<Py>(make(std::move(e), dev, std::move(t))); });
      },
      nb::arg("quorvel").none(), nb::arg(param).none(), nb::sig(sig), doc);
}

// `name(self, query)`, resolving with hit dicts.
template <class Py, class Recipe>
void def_query(nb::class_<Py>& cls, const char* name, rt::Task<Result<std::vector<Hit>>> (Recipe::*op)(std::string) const,
               const char* sig, const char* doc = kQueryDoc) {
  // The query text is read at call time. A wrong type raises at once, before any awaitable exists.
  cls.def(
      name, [op](const Py& self, nb::handle query) { return hits_call(self.recipe, op, arg_str(query, "query")); },
      nb::arg("query").none(), nb::sig(sig), doc);
}

// `name(self, <param>)` over a chunk list, resolving with None.
template <class Py, class Recipe>
void def_chunk_ingest(nb::class_<Py>& cls, rt::Task<Result<void>> (Recipe::*op)(std::vector<r::DocChunk>) const,
                      const char* param, const char* sig) {
  // Chunks are converted here, synchronously, so a malformed list raises before any awaitable is
  // created or anything is stored.
  cls.def(
      "ingest", [op](const Py& self, nb::handle chunks) { return none_call(self.recipe, op, read_chunks(chunks)); },
      nb::arg(param).none(), nb::sig(sig), kChunksDoc);
}

// `with_graph_pipeline(self, <param>)`: switches, then a new object.
template <class Py, class Recipe>
void def_graph_switch(nb::class_<Py>& cls, Recipe (Recipe::*op)(bool) const, const char* param, const char* sig) {
  cls.def(
      "with_graph_pipeline",
      [op, param](const Py& self, nb::handle flag) { return wrap<Py>(((*self.recipe).*op)(arg_flag(flag, param))); },
      nb::arg(param).none(), nb::sig(sig), kSwitchDoc);
}

void register_conversational(nb::handle sub) {
  auto chat = recipe_class<PyChatAgentMemory>(
      sub, "ChatAgentMemory",
      "One user's chat with an agent: turns written under \"chat:{user_id}/default/\", recalled by fused search "
      "in recency order (at most 8). Made by ChatAgentMemory.new.");
  // Picks the def_new overload with a text argument, because `make` takes a third parameter.
  def_new(chat, &r::ChatAgentMemory::make, "user_id", "def new(quorvel, user_id)",
          "A chat memory for `user_id` on the engine `quorvel`.");
  chat.def(
      "remember",
      [](const PyChatAgentMemory& self, nb::handle turn) {
        return lsn_call(self.recipe, &r::ChatAgentMemory::remember, arg_str(turn, "turn"));
      },
      nb::arg("turn").none(), nb::sig("def remember(self, turn)"),
      "Store one turn; resolves with the LSN string of its write.");
  def_query(chat, "recall", &r::ChatAgentMemory::recall, "def recall(self, query)");
  finish(sub, chat, "ChatAgentMemory");

  auto multi = recipe_class<PyMultiTurnConversation>(
      sub, "MultiTurnConversation",
      "One user's turns across several threads (\"chat:{user_id}/{thread_id}/\"), with a consolidation pass over "
      "that user's events. Made by MultiTurnConversation.new.");
  def_new(multi, &r::MultiTurnConversation::make, "user_id", "def new(quorvel, user_id)",
          "A conversation memory for `user_id` on the engine `quorvel`.");
  multi
      .def(
          "remember",
          [](const PyMultiTurnConversation& self, nb::handle turn, nb::handle thread_id) {
            std::string t = arg_str(turn, "turn");
            std::string thread = arg_str(thread_id, "thread_id");
            // `turn` is read before `thread_id`, so when both are wrong the error names `turn`.
            return lsn_call(self.recipe, &r::MultiTurnConversation::remember, std::move(t), std::move(thread));
          },
          nb::arg("turn").none(), nb::arg("thread_id").none(), nb::sig("def remember(self, turn, thread_id)"),
          "Store one turn in a thread; resolves with the LSN string of its write.")
      .def(
          "consolidate",
          [](const PyMultiTurnConversation& self) {
            // Takes no arguments, so `call` is used directly with or_raise turning the report into
            // a dict.
            return awaitable(call(self.recipe, &r::MultiTurnConversation::consolidate), or_raise(&report_value));
          },
          nb::sig("def consolidate(self)"),
          "One consolidation pass over this user's queued events; resolves with the report dict "
          "(\"promotions\", \"archives\", \"communities_rebuilt\").");
  def_query(multi, "recall", &r::MultiTurnConversation::recall, "def recall(self, query)",
            "Recall across all of the user's threads; resolves with a list of hit dicts.");
  finish(sub, multi, "MultiTurnConversation");

  auto slack = recipe_class<PySlackArchive>(
      sub, "SlackArchive",
      "Channel messages by participant, under \"slack:archive/{channel}/\". Made by SlackArchive.new.");
  auto query = recipe_class<PySlackArchiveQuery>(
      sub, "SlackArchiveQuery",
      "A Slack archive narrowed to a channel and/or a user. Made by SlackArchive.channel, SlackArchive.user and "
      "SlackArchiveQuery.with_user.");
  // The def_new overload without a text argument; `new` takes only `quorvel`.
  def_new(slack, &r::SlackArchive::make, "A Slack archive on the engine `quorvel`.");
  slack.def(
      "ingest_channel",
      [](const PySlackArchive& self, nb::handle channel, nb::handle participant_id, nb::handle message) {
        std::string c = arg_str(channel, "channel");
        std::string p = arg_str(participant_id, "participant_id");
        std::string m = arg_str(message, "message");
        // The three texts are read in signature order before the task is built.
        return lsn_call(self.recipe, &r::SlackArchive::ingest_channel, std::move(c), std::move(p), std::move(m));
      },
      nb::arg("channel").none(), nb::arg("participant_id").none(), nb::arg("message").none(),
      nb::sig("def ingest_channel(self, channel, participant_id, message)"),
      "Store one message; resolves with the LSN string of its write.");
  def_query(slack, "recall", &r::SlackArchive::recall, "def recall(self, query)");
  slack
      .def(
          "channel",
          [](const PySlackArchive& self, nb::handle id) {
            // Returns a PySlackArchiveQuery, a different class from `self`; it was created above
            // so that it can be returned here.
            return wrap<PySlackArchiveQuery>(self.recipe->channel(arg_str(id, "id")));
          },
          nb::arg("id").none(), nb::sig("def channel(self, id)"), "A query narrowed to the channel `id`.")
      .def(
          "user",
          [](const PySlackArchive& self, nb::handle id) {
            return wrap<PySlackArchiveQuery>(self.recipe->user(arg_str(id, "id")));
          },
          nb::arg("id").none(), nb::sig("def user(self, id)"), "A query narrowed to the participant `id`.");
  query.def(
      "with_user",
      [](const PySlackArchiveQuery& self, nb::handle id) {
        // Replaces only the user; the channel of `self` carries over into the new object.
        return wrap<PySlackArchiveQuery>(self.recipe->with_user(arg_str(id, "id")));
      },
      nb::arg("id").none(), nb::sig("def with_user(self, id)"),
      "A new query with the same channel and the user `id` (an earlier user is replaced).");
  def_query(query, "recall", &r::SlackArchiveQuery::recall, "def recall(self, query)",
            "Fused recall of at most 8 messages matching the narrows; resolves with a list of hit dicts.");
  finish(sub, slack, "SlackArchive");
  finish(sub, query, "SlackArchiveQuery");

  auto email = recipe_class<PyEmailThreading>(
      sub, "EmailThreading",
      "E-mails grouped by thread root, under \"email:thread/{root_id}/\". Made by EmailThreading.new.");
  def_new(email, &r::EmailThreading::make, "An e-mail memory on the engine `quorvel`.");
  email
      .def(
          "ingest",
          [](const PyEmailThreading& self, nb::handle root_id, nb::handle from, nb::handle body) {
            std::string root = arg_str(root_id, "root_id");
            std::string sender = arg_str(from, "from");
            std::string b = arg_str(body, "body");
            // Arguments are read in signature order; the `from` error names "from".
            return lsn_call(self.recipe, &r::EmailThreading::ingest, std::move(root), std::move(sender),
                            std::move(b));
          },
          nb::arg("root_id").none(), nb::arg("from").none(), nb::arg("body").none(),
          nb::sig("def ingest(self, root_id, from, body)"),
          "Store one e-mail of the thread `root_id` sent by `from` (a Python keyword: pass it by position or with "
          "**kwargs); resolves with the LSN string of its write.")
      .def(
          "thread",
          [](const PyEmailThreading& self, nb::handle root_id) {
            return wrap<PyEmailThreading>(self.recipe->thread(arg_str(root_id, "root_id")));
          },
          nb::arg("root_id").none(), nb::sig("def thread(self, root_id)"),
          "A new object narrowed to one thread root (always from the base prefix).");
  def_query(email, "recall", &r::EmailThreading::recall, "def recall(self, query)");
  def_graph_switch(email, &r::EmailThreading::with_graph_pipeline, "enable", "def with_graph_pipeline(self, enable)");
  finish(sub, email, "EmailThreading");

  auto notes = recipe_class<PyMeetingNotesMemory>(
      sub, "MeetingNotesMemory",
      "Meeting notes under headings, under \"meeting:notes/{heading}/\". Made by MeetingNotesMemory.new.");
  auto attendees = recipe_class<PyMeetingNotesQuery>(
      sub, "MeetingNotesQuery", "Meeting notes narrowed to attendees. Made by MeetingNotesMemory.attendees.");
  def_new(notes, &r::MeetingNotesMemory::make, "A meeting-notes memory on the engine `quorvel`.");
  notes.def(
      "note",
      [](const PyMeetingNotesMemory& self, nb::handle heading, nb::handle body, nb::handle names) {
        using Note = rt::Task<Result<Lsn>> (r::MeetingNotesMemory::*)(std::string, std::string,
                                                                     std::vector<std::string>) const;
        std::string h = arg_str(heading, "heading");
        std::string b = arg_str(body, "body");
        // None, the default, means no attendees. A given value goes through read_attendees, whose
        // errors carry the "attendees: " prefix.
        std::vector<std::string> who = names.is_none() ? std::vector<std::string>{} : read_attendees(names);
        // `note` is overloaded, so the cast to Note picks the overload taking the attendee names.
        return lsn_call(self.recipe, static_cast<Note>(&r::MeetingNotesMemory::note), std::move(h), std::move(b),
                        std::move(who));
      },
      nb::arg("heading").none(), nb::arg("body").none(), nb::arg("attendees").none() = nb::none(),
      nb::sig("def note(self, heading, body, attendees=None)"),
      "Store one note, with the names of who attended (a sequence of str) so that `attendees` finds it; resolves "
      "with the LSN string of its write.");
  def_query(notes, "recall", &r::MeetingNotesMemory::recall, "def recall(self, query)");
  notes.def(
      "attendees",
      [](const PyMeetingNotesMemory& self, nb::handle names) {
        // Here the names are required; None is not taken as empty and goes to read_attendees.
        return wrap<PyMeetingNotesQuery>(self.recipe->attendees(read_attendees(names)));
      },
      nb::arg("attendees").none(), nb::sig("def attendees(self, attendees)"),
      "A query narrowed to the notes whose attendees include any of the names (a sequence of str; empty: every "
      "note).");
  def_graph_switch(notes, &r::MeetingNotesMemory::with_graph_pipeline, "enable",
                   "def with_graph_pipeline(self, enable)");
  def_query(attendees, "recall", &r::MeetingNotesQuery::recall, "def recall(self, query)",
            "Fused recall of at most 8 notes whose attendees include any of the names; resolves with a list of hit "
            "dicts.");
  finish(sub, notes, "MeetingNotesMemory");
  finish(sub, attendees, "MeetingNotesQuery");
}

void register_documentary(nb::handle sub) {
  auto kb = recipe_class<PyDocumentKnowledgeBase>(
      sub, "DocumentKnowledgeBase",
      "Document chunks under one source prefix, searched with optional metadata equalities and a result count "
      "(10 by default). Made by DocumentKnowledgeBase.new; filter and top return new objects.");
  def_new(kb, &r::DocumentKnowledgeBase::make, "source_prefix", "def new(quorvel, source_prefix)",
          "A knowledge base on the engine `quorvel` under `source_prefix`.");
  def_chunk_ingest(kb, &r::DocumentKnowledgeBase::ingest, "chunks", "def ingest(self, chunks)");
  kb.def(
        "filter",
        [](const PyDocumentKnowledgeBase& self, nb::handle field, nb::handle value) {
          std::string f = arg_str(field, "field");
          // Any conversion error becomes ValueError prefixed "value: ".
          json::Value v = prefixed_value_error("value: ", [&] { return to_json(value); });
          return wrap<PyDocumentKnowledgeBase>(self.recipe->filter(std::move(f), std::move(v)));
        },
        nb::arg("field").none(), nb::arg("value").none(), nb::sig("def filter(self, field, value)"),
        "A new knowledge base that also requires the metadata `field` to equal `value`.")
      .def(
          "top",
          [](const PyDocumentKnowledgeBase& self, nb::handle k) {
            // `k` goes to `top` as read; it is not passed through clamp_k.
            return wrap<PyDocumentKnowledgeBase>(self.recipe->top(arg_u64(k, "k")));
          },
          nb::arg("k").none(), nb::sig("def top(self, k)"), "A new knowledge base whose searches return `k` hits.");
  def_query(kb, "search", &r::DocumentKnowledgeBase::search, "def search(self, query)",
            "Fused search within the prefix and filters; resolves with a list of hit dicts.");
  finish(sub, kb, "DocumentKnowledgeBase");

  auto papers = recipe_class<PyResearchPaperCorpus>(
      sub, "ResearchPaperCorpus",
      "Paper chunks under one source prefix, with an opt-in graph pipeline. Made by ResearchPaperCorpus.new.");
  def_new(papers, &r::ResearchPaperCorpus::make, "source_prefix", "def new(quorvel, source_prefix)",
          "A paper corpus on the engine `quorvel` under `source_prefix`.");
  def_graph_switch(papers, &r::ResearchPaperCorpus::with_graph_pipeline, "on", "def with_graph_pipeline(self, on)");
  def_chunk_ingest(papers, &r::ResearchPaperCorpus::ingest, "chunks", "def ingest(self, chunks)");
  def_query(papers, "search", &r::ResearchPaperCorpus::search, "def search(self, query)",
            "Fused search within the prefix; resolves with a list of hit dicts.");
  finish(sub, papers, "ResearchPaperCorpus");

  auto repo = recipe_class<PyCodeRepoMemory>(
      sub, "CodeRepoMemory",
      "Commit chunks under a repository prefix, stamped with the commit, recalled as of a moment. Made by "
      "CodeRepoMemory.new.");
  def_new(repo, &r::CodeRepoMemory::make, "repo_prefix", "def new(quorvel, repo_prefix)",
          "A code memory on the engine `quorvel` under `repo_prefix`.");
  repo.def(
          "ingest_commit",
          [](const PyCodeRepoMemory& self, nb::handle commit_sha, nb::handle committer_date_unix_ms,
             nb::handle chunks) {
            std::string sha = arg_str(commit_sha, "commit_sha");
            // The signed reader's errors do not name the argument.
            std::int64_t when = read_signed_ms(committer_date_unix_ms);
            std::vector<r::DocChunk> list = read_chunks(chunks);
            // The commit's fields are read in signature order before the task is built.
            return none_call(self.recipe, &r::CodeRepoMemory::ingest_commit, std::move(sha), when, std::move(list));
          },
          nb::arg("commit_sha").none(), nb::arg("committer_date_unix_ms").none(), nb::arg("chunks").none(),
          nb::sig("def ingest_commit(self, commit_sha, committer_date_unix_ms, chunks)"),
          "Store the commit's chunks with \"commit_sha\" and \"committer_date_unix_ms\" in their metadata; "
          "resolves with None.")
      .def(
          "recall",
          [](const PyCodeRepoMemory& self, nb::handle query, nb::handle as_of) {
            std::string q = arg_str(query, "query");
            // This read passes no UnreadKeys, unlike `between`.
            Hlc stamp = read_hlc(as_of, "as_of");
            return hits_call(self.recipe, &r::CodeRepoMemory::recall, std::move(q), stamp);
          },
          nb::arg("query").none(), nb::arg("as_of").none(), nb::sig("def recall(self, query, as_of)"),
          "Vector recall of what was stored as of the clock dict `as_of` (every source of the scope, at most 30); "
          "resolves with a list of hit dicts.");
  finish(sub, repo, "CodeRepoMemory");

  auto timeline = recipe_class<PyTimelineReconstruction>(
      sub, "TimelineReconstruction",
      "Timeline events under one source prefix, recalled as of a moment or within a valid-time window. Made by "
      "TimelineReconstruction.new.");
  def_new(timeline, &r::TimelineReconstruction::make, "source_prefix", "def new(quorvel, source_prefix)",
          "A timeline on the engine `quorvel` under `source_prefix`.");
  def_chunk_ingest(timeline, &r::TimelineReconstruction::ingest, "events", "def ingest(self, events)");
  timeline
      .def(
          "between",
          [](const PyTimelineReconstruction& self, nb::handle query, nb::handle lo, nb::handle hi) {
            std::string q = arg_str(query, "query");
            // Both clocks share one UnreadKeys labelled "clock", logged once after both are read.
            // If `hi` fails to read, nothing is logged.
            UnreadKeys unread("clock");
            Hlc from = read_hlc(lo, unread, "lo");
            Hlc to = read_hlc(hi, unread, "hi");
            unread.log();
            auto task = self.recipe->between(std::move(q), from, to);
            // `between` reports a bad window through its result, which raises ValueError here
            // before any awaitable exists.
            if (!task) raise_value(task.error().message);
            // The query owns its engine reference; it borrows nothing.
            return awaitable(std::move(*task), or_raise(&hits_value));
          },
          nb::arg("query").none(), nb::arg("lo").none(), nb::arg("hi").none(),
          nb::sig("def between(self, query, lo, hi)"),
          "Vector recall limited to the valid-time window [lo, hi) (clock dicts); a `hi` earlier than `lo` raises "
          "ValueError before any query. Resolves with a list of hit dicts.")
      .def(
          "as_of",
          [](const PyTimelineReconstruction& self, nb::handle query, nb::handle ts) {
            std::string q = arg_str(query, "query");
            Hlc stamp = read_hlc(ts, "ts");
            // Same reading as CodeRepoMemory.recall: query first, then the clock.
            return hits_call(self.recipe, &r::TimelineReconstruction::as_of, std::move(q), stamp);
          },
          nb::arg("query").none(), nb::arg("ts").none(), nb::sig("def as_of(self, query, ts)"),
          "Vector recall of what was stored as of the clock dict `ts`; resolves with a list of hit dicts.");
  finish(sub, timeline, "TimelineReconstruction");

  auto support = recipe_class<PyCustomerSupportHistory>(
      sub, "CustomerSupportHistory",
      "Ticket bodies (\"ticket:\") and the chat turns about them (\"chat:{ticket_id}/{turn_idx}/\"). Made by "
      "CustomerSupportHistory.new.");
  def_new(support, &r::CustomerSupportHistory::make, "A support history on the engine `quorvel`.");
  def_graph_switch(support, &r::CustomerSupportHistory::with_graph_pipeline, "on",
                   "def with_graph_pipeline(self, on)");
  support
      .def(
          "ingest_ticket",
          [](const PyCustomerSupportHistory& self, nb::handle ticket_id, nb::handle body) {
            std::string id = arg_str(ticket_id, "ticket_id");
            std::string b = arg_str(body, "body");
            return none_call(self.recipe, &r::CustomerSupportHistory::ingest_ticket, std::move(id), std::move(b));
          },
          nb::arg("ticket_id").none(), nb::arg("body").none(), nb::sig("def ingest_ticket(self, ticket_id, body)"),
          "Store a ticket body with its \"ticket_id\"; resolves with None.")
      .def(
          "ingest_chat",
          [](const PyCustomerSupportHistory& self, nb::handle ticket_id, nb::handle turn_idx, nb::handle participant,
             nb::handle msg) {
            std::string id = arg_str(ticket_id, "ticket_id");
            // `turn_idx` is read second, after `ticket_id`.
            std::uint64_t turn = arg_u64(turn_idx, "turn_idx");
            std::string who = arg_str(participant, "participant");
            std::string m = arg_str(msg, "msg");
            // Unlike `ingest_ticket`, this resolves with the LSN string rather than None.
            return lsn_call(self.recipe, &r::CustomerSupportHistory::ingest_chat, std::move(id), turn, std::move(who),
                            std::move(m));
          },
          nb::arg("ticket_id").none(), nb::arg("turn_idx").none(), nb::arg("participant").none(),
          nb::arg("msg").none(), nb::sig("def ingest_chat(self, ticket_id, turn_idx, participant, msg)"),
          "Store one chat turn about a ticket; resolves with the LSN string of its write.");
  def_query(support, "recall", &r::CustomerSupportHistory::recall, "def recall(self, query)",
            "Up to 10 ticket hits followed by up to 8 chat hits; resolves with a list of hit dicts.");
  finish(sub, support, "CustomerSupportHistory");
}

}  // namespace

void register_recipes(nb::module_& m) {
  // Both submodules must already exist as attributes of `m`; an absent one raises AttributeError
  // here.
  register_conversational(m.attr("conversational"));
  register_documentary(m.attr("documentary"));
}

}  // namespace quorvel::py
