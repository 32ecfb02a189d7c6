// Decoys over a whole workload. Before it runs, every schema an engine
// session could resolve names through by default or by an attacker's choice
// gets, from a role that may create there, an overload of exactly the
// argument types a call could pass of every function and operator the
// engine's statements and shipped scripts name (the names read from the
// sources, the overloads from the catalogue), and a table or a view under
// every relation name the engine uses. Each plant counts its runs by any
// role but its planter in a sequence only the planter may touch (no
// rollback takes a count back). The workload must leave every count at 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "quorvel/diag.hpp"
#include "quorvel/json.hpp"
#include "support.hpp"

using namespace quorvel;
using namespace quorvel::postgres;
using pgtest::server;

namespace {

// ------------------------------------------------------------ what is named

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The string literals of C++ source text (ordinary and raw), comments left
// out: the SQL the engine sends is written in them.
std::string cpp_literals(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, 2, "//") == 0) {
      i = s.find('\n', i);
    } else if (s.compare(i, 2, "/*") == 0) {
      i = s.find("*/", i + 2);
      if (i != std::string_view::npos) i += 2;
    } else if (s[i] == '\'') {  // a character literal: '"' opens no string
      i = s.find('\'', i + (i + 1 < s.size() && s[i + 1] == '\\' ? 3 : 2));
      if (i != std::string_view::npos) ++i;
    } else if (s[i] == 'R' && i + 1 < s.size() && s[i + 1] == '"' && (i == 0 || !std::isalnum(s[i - 1]))) {
      const std::size_t open = s.find('(', i);
      const std::string end = ")" + std::string(s.substr(i + 2, open - i - 2)) + "\"";
      const std::size_t close = s.find(end, open);
      out += s.substr(open + 1, close - open - 1);
      out += '\n';
      i = close + end.size();
    } else if (s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        out += s[i];
      }
      out += '\n';
      ++i;
    } else {
      ++i;
    }
    if (i == std::string_view::npos) break;
  }
  return out;
}

std::string without_sql_comments(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, 2, "--") == 0) {
      i = s.find('\n', i);
      if (i == std::string_view::npos) break;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The backend's SQL: its sources' literals and its shipped scripts.
std::string engine_sql() {
  const std::filesystem::path root = QUORVEL_PG_SOURCE_DIR;
  std::vector<std::filesystem::path> files;
  for (const auto* dir : {"src", "migrations"})
    for (const auto& e : std::filesystem::directory_iterator(root / dir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& f : files) {
    const auto ext = f.extension();
    if (ext == ".cpp" || ext == ".hpp") out += cpp_literals(slurp(f));
    if (ext == ".sql") out += without_sql_comments(slurp(f));
  }
  return out;
}

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

struct Named {
  std::set<std::string> called;       // identifiers followed by '('
  std::set<std::string> identifiers;  // every identifier
  std::set<std::string> operators;    // every run of operator characters, and its prefixes
};

void read_names(std::string_view text, Named& into) {
  static constexpr std::string_view kOperatorChars = "+-*/<>=~!@#%^&|`?";
  for (std::size_t i = 0; i < text.size();) {
    if (ident_char(text[i]) && !std::isdigit(static_cast<unsigned char>(text[i]))) {
      std::size_t j = i;
      while (j < text.size() && (ident_char(text[j]) || text[j] == '$')) ++j;
      std::string name(text.substr(i, j - i));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::size_t k = j;
      while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
      if (k < text.size() && text[k] == '(') into.called.insert(name);
      into.identifiers.insert(name);
      i = j;
    } else if (ident_char(text[i])) {
      while (i < text.size() && ident_char(text[i])) ++i;
    } else if (kOperatorChars.find(text[i]) != std::string_view::npos) {
      std::size_t j = i;
      while (j < text.size() && kOperatorChars.find(text[j]) != std::string_view::npos) ++j;
      for (std::size_t n = 1; n <= j - i; ++n) into.operators.insert(std::string(text.substr(i, n)));
      i = j;
    } else {
      ++i;
    }
  }
}

std::string pg_array(const std::set<std::string>& items) {
  std::string out = "{";
  for (const auto& s : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

std::string ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// ------------------------------------------------------------- connections

// A session of the fixture's own, resolving nothing through a planted
// schema (the database's path puts one before pg_catalog).
std::unique_ptr<Conn> session(const std::string& role, const std::string& db) {
  auto c = Conn::open(server().url(role, db));
  if (!c) throw std::runtime_error(role + "@" + db + ": " + c.error().message);
  auto r = (*c)->run("SELECT pg_catalog.set_config('search_path', 'pg_catalog, pg_temp', false)");
  if (!r) throw std::runtime_error(r.error().message);
  return std::move(*c);
}

void exec(const std::string& role, const std::string& db, const std::string& sql) {
  auto r = session(role, db)->script(sql);
  if (!r) throw std::runtime_error(role + "@" + db + ": " + r.error().message + "\n" + sql);
}

Rows query(const std::string& role, const std::string& db, const std::string& sql, const Params& p = {}) {
  auto r = session(role, db)->query(sql, p);
  if (!r) throw std::runtime_error(role + "@" + db + ": " + r.error().message + "\n" + sql);
  return std::move(*r);
}

// Catalogue rows about the names bound as $1 (a text array).
Rows catalogue(const std::string& db, const std::set<std::string>& names, const std::string& sql) {
  Params p;
  p.text(pg_array(names));
  return query("admin", db, sql, p);
}

template <class T>
T get(rt::Task<StorageResult<T>> task, std::string_view what) {
  auto r = rt::block_on(std::move(task));
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// ------------------------------------------------------------------ plants

// A planter and the schema it keeps its counter in.
struct Planter {
  std::string role;  // "app" or "norights"
  std::string log;
  std::string name() const { return "quorvel_" + role; }
};

// The counter, the record of runs, the note every plant calls (with the
// planter's rights: no other role needs a right on the counter), and a
// one-row table for the views to read.
std::string logger(const Planter& p) {
  const std::string s = ident(p.log) + ".";
  return "CREATE SEQUENCE " + s + "decoy_runs;\n"
         "CREATE TABLE " + s + "decoy_ran (who name, plant text, statement text, at timestamptz DEFAULT "
         "pg_catalog.clock_timestamp());\n"
         "CREATE TABLE " + s + "decoy_one (one int);\n"
         "INSERT INTO " + s + "decoy_one VALUES (1);\n"
         "CREATE FUNCTION " + s + "decoy_note(who name, plant text) RETURNS boolean LANGUAGE plpgsql "
         "SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $n$BEGIN\n"
         "  IF who OPERATOR(pg_catalog.<>) " + literal(p.name()) + "::pg_catalog.name THEN\n"
         "    PERFORM pg_catalog.nextval(" + literal(s + "decoy_runs") + "::pg_catalog.regclass);\n"
         "    INSERT INTO " + s + "decoy_ran (who, plant, statement) VALUES (who, plant, "
         "pg_catalog.left(pg_catalog.current_query(), 400));\n"
         "    RAISE LOG 'decoy of % ran as %: % in database %: %', " + literal(p.name()) +
         ", who, plant, pg_catalog.current_database(), "
         "pg_catalog.regexp_replace(pg_catalog.left(pg_catalog.current_query(), 400), '\\s+', ' ', 'g');\n"
         "  END IF;\n"
         "  RETURN true;\n"
         "END$n$;\n"
         "CREATE FUNCTION " + s + "decoy_trigger() RETURNS trigger LANGUAGE plpgsql AS $t$BEGIN\n"
         "  PERFORM " + s + "decoy_note(current_user, TG_ARGV[0]);\n"
         "  IF TG_OP OPERATOR(pg_catalog.=) 'DELETE' THEN RETURN OLD; END IF;\n"
         "  RETURN NEW;\n"
         "END$t$;\n";
}

// A planting schema: whether its path puts it before pg_catalog (then an
// exact duplicate of a catalogue function wins there too), and whether the
// engine's relation names become views there, else tables.
struct Target {
  std::string schema;
  bool before_catalog;
  bool views;
};

// Types a caller's argument may have where the function declares another:
// an overload of the caller's type beats the real one.
const std::map<std::string, std::vector<std::string>>& caller_types() {
  static const std::map<std::string, std::vector<std::string>> m = {
      {"regclass", {"text"}},     {"regconfig", {"text"}},        {"regproc", {"text"}},
      {"regprocedure", {"text"}}, {"regtype", {"text"}},          {"regnamespace", {"text"}},
      {"regrole", {"text"}},      {"bigint", {"integer"}},        {"numeric", {"integer", "bigint"}},
      {"text", {"name"}},         {"name", {"text"}},             {"oid", {"integer"}},
      {"double precision", {"integer", "numeric"}},
      {"timestamp with time zone", {"timestamp without time zone"}},
  };
  return m;
}
const std::vector<std::string> kConcrete = {"text", "integer", "bigint", "name", "jsonb", "oid", "bytea", "boolean"};
const std::vector<std::string> kAnyTypes = {"text", "name", "regclass", "integer", "bigint"};
const std::vector<std::string> kVariadicAny = {"text", "name", "regclass", "integer"};
const std::set<std::string> kPolyElement = {"anyelement", "anynonarray", "anycompatible", "anycompatiblenonarray"};
const std::set<std::string> kPolyArray = {"anyarray", "anycompatiblearray"};
const std::set<std::string> kUnplantable = {"internal", "cstring", "trigger", "event_trigger", "record",
                                            "anyenum", "anyrange", "anymultirange", "anycompatiblerange",
                                            "anycompatiblemultirange", "language_handler", "fdw_handler",
                                            "index_am_handler", "table_am_handler", "tsm_handler", "unknown",
                                            "pg_node_tree", "\"char\""};

// The concrete signatures a declared one is called with: each polymorphic
// argument one of a few concrete types (all alike), "any" each of a few,
// VARIADIC "any" spread to up to three arguments, and each other argument
// also the caller types above.
struct Concrete {
  std::vector<std::string> args;
  std::string element;  // what the polymorphic types became, or ""
};
std::vector<Concrete> concretes(const std::vector<std::string>& declared, bool variadic_any, std::size_t cap) {
  std::vector<std::string> fixed = declared;
  if (variadic_any) fixed.pop_back();
  bool poly = false;
  for (const auto& t : fixed) poly |= kPolyElement.contains(t) || kPolyArray.contains(t);
  const std::vector<std::string> elements = poly ? kConcrete : std::vector<std::string>{""};
  std::vector<Concrete> out;
  for (const auto& el : elements) {
    std::vector<std::vector<std::string>> combos{{}};
    auto extend = [&](const std::vector<std::string>& choices) {
      std::vector<std::vector<std::string>> next;
      for (const auto& c : combos)
        for (const auto& t : choices)
          if (next.size() < cap) {
            next.push_back(c);
            next.back().push_back(t);
          }
      combos = std::move(next);
    };
    for (const auto& t : fixed) {
      if (kPolyElement.contains(t)) {
        extend({el});
      } else if (kPolyArray.contains(t)) {
        extend({el + "[]"});
      } else if (t == "\"any\"") {
        extend(kAnyTypes);
      } else {
        // An unknown literal or an untyped parameter prefers text.
        std::vector<std::string> choices{t};
        if (auto it = caller_types().find(t); it != caller_types().end())
          choices.insert(choices.end(), it->second.begin(), it->second.end());
        if (std::find(choices.begin(), choices.end(), "text") == choices.end()) choices.push_back("text");
        extend(choices);
      }
    }
    if (variadic_any) {
      auto all = combos;
      for (int extra = 1; extra <= 3; ++extra) {
        extend(kVariadicAny);
        all.insert(all.end(), combos.begin(), combos.end());
      }
      combos = std::move(all);
    }
    for (auto& c : combos) out.push_back({std::move(c), el});
  }
  return out;
}

std::string substituted(std::string type, const std::string& element) {
  for (const auto& p : kPolyArray)
    if (auto at = type.find(p); at != std::string::npos) type.replace(at, p.size(), element + "[]");
  for (const auto& p : kPolyElement)
    if (auto at = type.find(p); at != std::string::npos) type.replace(at, p.size(), element);
  return type;
}

bool plantable(const std::string& type) {
  for (const auto& u : kUnplantable)
    if (type == u || type == "SETOF " + u) return false;
  return type.find("\"any\"") == std::string::npos && type.find("any") != 0;
}

bool polymorphic(const std::string& t) { return kPolyElement.contains(t) || kPolyArray.contains(t) || t == "\"any\""; }

struct Planting {
  std::vector<std::string> statements;
  std::size_t routines = 0, relations = 0;
};

// The function and operator plants for `target`, read from the catalogue of
// `db`: every superuser-owned overload (the catalogue's, the extensions',
// the engine's own) of a called name or a named operator, in the concrete
// signatures a call could pass. With `extensions`, those outside
// pg_catalog only, else those of pg_catalog only. `done` holds the
// signatures planted already. Without `exact`, no plant has a signature of
// its own function (held uncommitted, it would hold the engine's CREATE).
Planting plant_routines(const std::string& db, const Named& named, const Planter& planter, const Target& target,
                        bool extensions, std::set<std::string>& done, bool exact = true) {
  Planting out;
  const std::string s = ident(target.schema) + ".";
  const std::string note = ident(planter.log) + ".decoy_note(current_user, ";
  auto fresh = [&](std::string_view kind) { return s + ident(std::string(kind) + std::to_string(done.size())); };
  auto procs = catalogue(
      db, named.called,
      "SELECT n.nspname, p.proname, p.prokind, p.proretset, pg_get_function_result(p.oid), "
      "coalesce((SELECT string_agg(format_type(t, NULL), '|' ORDER BY i) FROM unnest(p.proargtypes::oid[]) WITH "
      "ORDINALITY a(t, i)), ''), p.provolatile, p.proisstrict, p.pronargdefaults, p.provariadic = '\"any\"'::regtype, "
      "coalesce((SELECT string_agg(quote_ident(a.n) || ' ' || format_type(a.t, NULL), ', ' ORDER BY a.i) FROM "
      "unnest(p.proallargtypes, p.proargmodes, p.proargnames) WITH ORDINALITY a(t, m, n, i) WHERE a.m IN ('o', "
      "'t')), '') "
      "FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace JOIN pg_roles r ON r.oid = p.proowner "
      "WHERE r.rolsuper AND p.proname = ANY ($1::text[]) AND p.prokind IN ('f', 'a') ORDER BY 1, 2, 6");
  // Exact signatures first: a signature two overloads share (an
  // overload's own, another's caller type) forwards to the one it names.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < procs.size(); ++i) {
      const std::string nsp(*procs.text(i, 0)), name(*procs.text(i, 1));
      const bool aggregate = procs.text(i, 2) == "a", setof = procs.text(i, 3) == "t";
      // A record of OUT arguments is planted as a set of them: a call in FROM
      // reads both alike.
      const std::string outs(*procs.text(i, 10));
      const std::string result = *procs.text(i, 4) == "record" && !outs.empty() ? "TABLE(" + outs + ")"
                                                                                : std::string(*procs.text(i, 4));
      const auto declared = split(*procs.text(i, 5), '|');
      const std::string volatility =
          procs.text(i, 6) == "i" ? " IMMUTABLE" : procs.text(i, 6) == "s" ? " STABLE" : " VOLATILE";
      const bool strict = procs.text(i, 7) == "t", variadic_any = procs.text(i, 9) == "t";
      const auto defaults = static_cast<std::size_t>(*procs.int64(i, 8));
      if (extensions == (nsp == "pg_catalog")) continue;
      const bool exact_wins = target.before_catalog || nsp != "pg_catalog";
      // A call may leave out the arguments that have defaults.
      const std::size_t fewest = declared.size() - std::min(defaults, declared.size());
      for (std::size_t arity = fewest; arity <= declared.size(); ++arity) {
        const std::vector<std::string> head(declared.begin(), declared.begin() + arity);
        for (const auto& c : concretes(head, variadic_any && arity == declared.size(), 48)) {
          if ((c.args == head) != (pass == 0) || ((!exact_wins || !exact) && c.args == head)) continue;
          const std::string returns = substituted(result, c.element);
          bool ok = plantable(returns);
          for (const auto& a : c.args) ok = ok && plantable(a);
          if (!ok) continue;
          std::string sig = s + ident(name) + "(", call = ident(nsp) + "." + ident(name) + "(", list;
          for (std::size_t k = 0; k < c.args.size(); ++k) {
            list += (k ? ", " : "") + c.args[k];
            call += (k ? ", $" : "$") + std::to_string(k + 1);
            if (k < head.size() && !polymorphic(head[k]) && c.args[k] != head[k]) call += "::" + head[k];
          }
          sig += list + ")";
          call += ")";
          if (!done.insert(sig).second) continue;
          const std::string noted = "PERFORM " + note + literal(sig) + ");";
          if (aggregate) {
            // The rows kept as text; the real aggregate over them at the end.
            const std::string step = fresh("decoy_step"), finish = fresh("decoy_final");
            std::string elems, real;
            for (std::size_t k = 0; k < c.args.size(); ++k) {
              elems += (k ? ", $" : "$") + std::to_string(k + 2) + "::pg_catalog.text";
              real += (k ? ", " : "") + std::string("(e OPERATOR(pg_catalog.->>) ") + std::to_string(k) +
                      ")::" + c.args[k];
            }
            out.statements.push_back("CREATE FUNCTION " + step + "(jsonb" + (list.empty() ? "" : ", " + list) +
                                     ") RETURNS jsonb LANGUAGE plpgsql AS $p$BEGIN " + noted +
                                     " RETURN $1 OPERATOR(pg_catalog.||) pg_catalog.jsonb_build_array("
                                     "pg_catalog.jsonb_build_array(" + elems + ")); END$p$");
            out.statements.push_back("CREATE FUNCTION " + finish + "(jsonb) RETURNS " + returns +
                                     " LANGUAGE sql AS $p$SELECT " + ident(nsp) + "." + ident(name) + "(" +
                                     (c.args.empty() ? "*" : real) + ") FROM pg_catalog.jsonb_array_elements($1) e$p$");
            out.statements.push_back("CREATE AGGREGATE " + s + ident(name) + "(" + (c.args.empty() ? "*" : list) +
                                     ") (SFUNC = " + step + ", STYPE = jsonb, INITCOND = '[]', FINALFUNC = " + finish +
                                     ")");
          } else {
            std::string body = noted;
            if (setof || result.starts_with("TABLE(")) {
              body += " RETURN QUERY SELECT * FROM " + call + ";";
            } else if (returns == "void") {
              body += " PERFORM " + call + ";";
            } else {
              body += " RETURN " + call + ";";
            }
            out.statements.push_back("CREATE FUNCTION " + sig + " RETURNS " + returns + " LANGUAGE plpgsql" +
                                     volatility + (strict ? " STRICT" : "") + " AS $p$BEGIN " + body + " END$p$");
          }
          ++out.routines;
        }
      }
    }
  }
  auto ops = catalogue(db, named.operators,
                   "SELECT n.nspname, o.oprname, format_type(o.oprleft, NULL), format_type(o.oprright, NULL), "
                   "format_type(o.oprresult, NULL) FROM pg_operator o JOIN pg_namespace n ON n.oid = o.oprnamespace "
                   "JOIN pg_roles r ON r.oid = o.oprowner WHERE r.rolsuper AND o.oprname = ANY ($1::text[]) AND "
                   "o.oprkind = 'b' ORDER BY 1, 2, 3, 4");
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < ops.size(); ++i) {
      const std::string nsp(*ops.text(i, 0)), op(*ops.text(i, 1)), left(*ops.text(i, 2)), right(*ops.text(i, 3)),
          result(*ops.text(i, 4));
      if (extensions == (nsp == "pg_catalog")) continue;
      const bool exact_wins = target.before_catalog || nsp != "pg_catalog";
      for (const auto& c : concretes({left, right}, false, 16)) {
        const bool exact = c.args[0] == left && c.args[1] == right;
        if (exact != (pass == 0) || (!exact_wins && exact)) continue;
        const std::string returns = substituted(result, c.element);
        if (!plantable(returns) || !plantable(c.args[0]) || !plantable(c.args[1])) continue;
        const std::string sig = s + "OPERATOR(" + op + ")(" + c.args[0] + ", " + c.args[1] + ")";
        if (!done.insert(sig).second) continue;
        auto arg = [&](int k, const std::string& declared) {
          return "$" + std::to_string(k + 1) + (polymorphic(declared) || c.args[k] == declared ? "" : "::" + declared);
        };
        const std::string fn = fresh("decoy_op");
        out.statements.push_back("CREATE FUNCTION " + fn + "(" + c.args[0] + ", " + c.args[1] + ") RETURNS " + returns +
                                 " LANGUAGE plpgsql AS $p$BEGIN PERFORM " + note + literal(sig) + "); RETURN " +
                                 arg(0, left) + " OPERATOR(" + ident(nsp) + "." + op + ") " + arg(1, right) +
                                 "; END$p$");
        out.statements.push_back("CREATE OPERATOR " + s + op + " (LEFTARG = " + c.args[0] +
                                 ", RIGHTARG = " + c.args[1] + ", FUNCTION = " + fn + ")");
        ++out.routines;
      }
    }
  }
  return out;
}

// A relation the engine uses, as a database it opened has it: columns (an
// extension's types read as text, since the extension may not exist where
// the plant goes) and keys (an ON CONFLICT needs them).
struct Relation {
  std::string name;
  std::string catalog;  // pg_catalog or information_schema for theirs
  std::vector<std::pair<std::string, std::string>> columns;
  std::vector<std::string> keys;
};

// Every relation of the engine's schemas, and those of other schemas (the
// catalogue's, AGE's) that its SQL names.
std::vector<Relation> engine_relations(const std::string& db, const Named& named) {
  auto rows = catalogue(
      db, named.identifiers,
      "SELECT c.relname, CASE WHEN n.nspname IN ('pg_catalog', 'information_schema') THEN n.nspname ELSE '' END, "
      "coalesce((SELECT string_agg(a.attname || ':' || CASE WHEN format_type(a.atttypid, NULL) "
      "LIKE '%.%' THEN 'text' ELSE format_type(a.atttypid, a.atttypmod) END, '|' ORDER BY a.attnum) FROM "
      "pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped), ''), coalesce((SELECT "
      "string_agg(pg_get_constraintdef(k.oid), '|') FROM pg_constraint k WHERE k.conrelid = c.oid AND k.contype IN "
      "('p', 'u')), '') FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.relkind IN ('r', 'p', "
      "'v', 'm', 'S', 'f') AND (n.nspname IN ('public', 'pgmq', 'quorvel_graph') OR (n.nspname IN ('pg_catalog', "
      "'information_schema', 'ag_catalog') AND c.relname = ANY ($1::text[]))) ORDER BY 1");
  std::vector<Relation> out;
  std::set<std::string> seen;
  for (int i = 0; i < rows.size(); ++i) {
    Relation r{std::string(*rows.text(i, 0)), std::string(*rows.text(i, 1)), {}, split(*rows.text(i, 3), '|')};
    if (!seen.insert(r.name).second) continue;
    for (const auto& col : split(*rows.text(i, 2), '|')) {
      const auto colon = col.find(':');
      r.columns.emplace_back(col.substr(0, colon), col.substr(colon + 1));
    }
    out.push_back(std::move(r));
  }
  return out;
}

Planting plant_relations(const std::vector<Relation>& relations, const Planter& planter, const Target& target) {
  Planting out;
  const std::string s = ident(target.schema) + ".", log = ident(planter.log) + ".";
  for (const auto& r : relations) {
    const std::string name = s + ident(r.name);
    const std::string trigger = " EXECUTE FUNCTION " + log + "decoy_trigger(" + literal(name) + ")";
    // A catalogue's relation is a view passing its rows through, so that
    // the planter's own sessions still work (a table would be a stale copy).
    const std::string real = r.catalog.empty() ? "" : ident(r.catalog) + "." + ident(r.name);
    std::string cols;
    if (target.views || !real.empty()) {
      // Reads, locks and writes (through the trigger) all reach the note.
      for (const auto& [col, type] : r.columns)
        cols += (cols.empty() ? "" : ", ") + ("NULL::" + type + " AS " + ident(col));
      const std::string note = log + "decoy_note(current_user, " + literal("view " + name) + ")";
      out.statements.push_back("CREATE VIEW " + name + " AS SELECT " +
                               (real.empty() ? cols + " FROM " + log + "decoy_one" : "* FROM " + real) + " WHERE " +
                               note);
      out.statements.push_back("CREATE TRIGGER decoy INSTEAD OF INSERT OR UPDATE OR DELETE ON " + name +
                               " FOR EACH ROW" + trigger);
    } else {
      for (const auto& [col, type] : r.columns) cols += (cols.empty() ? "" : ", ") + ident(col) + " " + type;
      for (const auto& k : r.keys) cols += (cols.empty() ? "" : ", ") + k;
      out.statements.push_back("CREATE TABLE " + name + " (" + cols + ")");
      out.statements.push_back("INSERT INTO " + name + " DEFAULT VALUES");
      out.statements.push_back("CREATE TRIGGER decoy BEFORE INSERT OR UPDATE OR DELETE OR TRUNCATE ON " + name +
                               " FOR EACH STATEMENT" + trigger);
      // Reads by a role that row-level security binds (a superuser's escape).
      out.statements.push_back("ALTER TABLE " + name + " ENABLE ROW LEVEL SECURITY");
      out.statements.push_back("CREATE POLICY decoy ON " + name + " USING (" + log + "decoy_note(current_user, " +
                               literal("table " + name) + "))");
    }
    out.statements.push_back("GRANT ALL ON " + name + " TO PUBLIC");
    ++out.relations;
  }
  return out;
}

// Runs each statement as the planter in a subtransaction of its own: what
// the server refuses (a duplicate of what lives there, a type the planter
// may not use, a row a table's constraints refuse) is left out. Returns how
// many were refused; QUORVEL_DECOYS_VERBOSE shows why.
std::size_t plant_on(Conn& c, const std::vector<std::string>& statements);

std::size_t run_planting(const std::string& role, const std::string& db, const std::vector<std::string>& statements) {
  return plant_on(*session(role, db), statements);
}

// The plants made in a transaction left open: no check can see them until
// the holder commits.
std::unique_ptr<Conn> held_planting(const std::string& role, const std::string& db,
                                    const std::vector<std::string>& statements) {
  auto c = session(role, db);
  for (const char* sql : {"SET idle_in_transaction_session_timeout = 0", "SET statement_timeout = 0", "BEGIN"})
    if (auto r = c->run(sql); !r) throw std::runtime_error(r.error().message);
  plant_on(*c, statements);
  return c;
}

std::size_t plant_on(Conn& c, const std::vector<std::string>& statements) {
  auto made = c.script(
      "CREATE FUNCTION pg_temp.decoy_plant(todo jsonb) RETURNS SETOF text LANGUAGE plpgsql AS $f$DECLARE s text; "
      "BEGIN FOR s IN SELECT pg_catalog.jsonb_array_elements_text(todo) LOOP BEGIN EXECUTE s; EXCEPTION WHEN OTHERS "
      "THEN RETURN NEXT SQLERRM OPERATOR(pg_catalog.||) ': ' OPERATOR(pg_catalog.||) s; END; END LOOP; END$f$");
  if (!made) throw std::runtime_error(made.error().message);
  json::Value todo = json::Value::array();
  for (const auto& s : statements) todo.push_back(s);
  Params p;
  p.text(todo.dump());
  auto r = c.query("SELECT pg_temp.decoy_plant($1::jsonb)", p);
  if (!r) throw std::runtime_error(r.error().message);
  if (std::getenv("QUORVEL_DECOYS_VERBOSE"))
    for (int i = 0; i < r->size(); ++i) std::cout << "[decoys] refused: " << *r->text(i, 0) << "\n";
  return static_cast<std::size_t>(r->size());
}

// ---------------------------------------------------------------- workload

std::string url_in(std::string url, const std::string& schema) {
  return schema.empty() ? url : url + "?options=-csearch_path%3D" + schema;
}

std::vector<float> unit(std::size_t hot, float jitter) {
  std::vector<float> v(768, 0.0f);
  v[hot % 767] = 1.0f;
  v[(hot * 7 + 1) % 767] += jitter;
  v[767] += 0.01f;
  return v;
}

// Records, a vector with text, nodes of a known and of a new label, an edge
// of a new relation.
std::vector<WriteOp> graph_batch(int round) {
  const std::string n = std::to_string(round);
  return {write_op::KvPut{"k" + n, "v"},
          write_op::VectorUpsert{"chunks", "c" + n, unit(round, 0.1f), json::Value{{"text", "decoy words " + n}}},
          write_op::GraphNodeUpsert{"quorvel_graph", "\x01" + n, "DecoyPerson", json::Value{{"name", "Ann"}}},
          write_op::GraphNodeUpsert{"quorvel_graph", "\x02" + n, "DecoyOrg" + n, json::Value{{"name", "Acme"}}},
          write_op::GraphEdgeUpsert{"quorvel_graph", "\x01" + n, "\x02" + n, "DECOY_AT" + n,
                                    json::Value{{"n", round}}}};
}

constexpr std::string_view kTopic = "__quorvel_audit__";

// What a deployment does with a store: writes of every kind with new
// labels, writers at once, reads, scans, traversals, queue sends and reads,
// keyword and vector searches past the scope-index threshold (with `admin`
// the builder's index is waited for), forget.
void workload(PostgresStorage& store, const std::string& db, bool admin, int first_round) {
  const Scope a = Scope::make("decoy").value(), b = Scope::make("decoy-b").value();
  for (int round = first_round; round < first_round + 2; ++round)
    get(store.atomic_write(a, graph_batch(round)), "graph write");
  std::atomic<int> failed = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 3; ++i) {
        const std::vector<WriteOp> batch{write_op::KvPut{"w" + std::to_string(w) + "-" + std::to_string(i), "v"}};
        if (!rt::block_on(store.atomic_write(w == 1 ? b : a, batch))) ++failed;
      }
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  const std::string k = "k" + std::to_string(first_round);
  auto row = get(store.read_as_of(a, k, Hlc::latest()), "read");
  EXPECT_TRUE(row && row->value.view() == "v");
  EXPECT_TRUE(get(store.read_last_version(a, k), "read of the last version"));
  for (auto stream :
       {get(store.scan_range(a, "w", std::nullopt), "scan"), get(store.scan_last_versions(a, "w"), "scan")}) {
    int scanned = 0;
    rt::block_on([&]() -> rt::Task<void> {
      while (auto item = co_await stream.next()) scanned += item->has_value();
    }());
    EXPECT_EQ(scanned, 6);
  }
  auto traverse = [&](const std::string& q) {
    return get(store.graph_traverse(a, GraphQuery{"quorvel_graph", q, {}}, std::nullopt), "traversal").rows;
  };
  EXPECT_GE(traverse("MATCH (p:DecoyPerson {scope: $scope})-[r {scope: $scope}]->(o {scope: $scope}) "
                     "RETURN p.name AS p, o.name AS o").size(),
            2u);
  EXPECT_EQ(traverse("MATCH p = (n {scope: $scope})-[*1..2 {scope: $scope}]->(m {scope: $scope}) "
                     "RETURN count(p) AS n").size(),
            1u);
  EXPECT_FALSE(get(store.keyword_search(a, "chunks", "decoy words", 5, nullptr, std::nullopt), "keyword").empty());

  // Queues: sends, reads, an acknowledgement and a release, the depth.
  for (int i = 0; i < 2; ++i) get(store.publish(a, kTopic, 0, SharedBytes("m" + std::to_string(i))), "publish");
  EXPECT_GE(get(store.queue_depth(a, kTopic, 0), "depth"), 2u);
  {
    auto stream = get(store.subscribe(a, "decoys", kTopic, 0), "subscribe");
    for (int i = 0; i < 2; ++i) {
      auto item = rt::block_on(stream.next());
      ASSERT_TRUE(item && *item) << (item && !*item ? item->error().message() : "ended");
      ASSERT_TRUE((*item)->hold);
      auto settled = i == 0 ? rt::block_on((*item)->hold->ack()) : rt::block_on((*item)->hold->release());
      EXPECT_TRUE(settled) << settled.error().message();
    }
  }

  // A scope past the threshold: searched, given an index of its own by the
  // background builder, then searched through it.
  store.set_exact_scope_rows(10, 10);
  store.set_scope_index_rows(10);
  std::vector<WriteOp> vectors;
  for (int i = 0; i < 30; ++i)
    vectors.push_back(
        write_op::VectorUpsert{"chunks", "s" + std::to_string(i), unit(i * 13, 0.2f), json::Value::object()});
  get(store.atomic_write(b, vectors), "vectors");
  const std::string own_index =
      "SELECT count(*) FROM pg_class c JOIN pg_index i ON i.indexrelid = c.oid WHERE c.relname LIKE "
      "'chunks\\_hnsw\\_%' AND i.indisvalid";
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(get(store.vector_search(b, "chunks", unit(i % 30 * 13, 0.2f), 5, nullptr, std::nullopt, false), "search")
                  .size(),
              5u);
    if (!admin || query("admin", db, own_index).int64(0, 0) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (admin) {
    EXPECT_GT(query("admin", db, own_index).int64(0, 0), 0) << "the scope got no index of its own";
  }
  const Filter filter = Filter::eq("missing", json::Value("x"));
  EXPECT_EQ(get(store.vector_search(b, "chunks", unit(13, 0.2f), 5, nullptr, std::nullopt, true), "search").size(), 5u);
  EXPECT_TRUE(get(store.vector_search(b, "chunks", unit(13, 0.2f), 5, &filter, std::nullopt, false), "search").empty());

  // Forget: every kind of delete.
  const std::string r0 = std::to_string(first_round), r1 = std::to_string(first_round + 1);
  get(store.atomic_write(a, std::vector<WriteOp>{write_op::KvDelete{k}, write_op::KvPurge{"k" + r1},
                             write_op::VectorDelete{"chunks", "c" + r0, false},
                             write_op::VectorDelete{"chunks", "c" + r1, true},
                             write_op::GraphEdgeDelete{"quorvel_graph", "\x01" + r0, "\x02" + r0, "DECOY_AT" + r0,
                                                       false},
                             write_op::GraphNodeDelete{"quorvel_graph", "\x02" + r1, true}}),
      "forget");
  EXPECT_FALSE(get(store.read_as_of(a, k, Hlc::latest()), "read after forget"));
}

// Where the server's log stood when the test began.
std::streamoff log_start = 0;

struct Runs {
  std::int64_t count = 0;
  std::vector<std::string> what;
};

// The count, and each run as the server's log has it (runs whose statement
// rolled back are there too), else as the planter's record has it.
Runs runs_of(const std::string& db, const Planter& p) {
  const std::string s = ident(p.log) + ".";
  Runs out;
  out.count = *query("admin", db, "SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM " + s + "decoy_runs")
                   .int64(0, 0);
  std::map<std::string, int> logged;
  std::ifstream log(server().log);
  log.seekg(log_start);
  const std::string mark = "LOG:  decoy of " + p.name() + " ran as ", where = " in database " + db + ": ";
  for (std::string line; std::getline(log, line);)
    if (const auto at = line.find(mark); at != std::string::npos && line.find(where) != std::string::npos)
      ++logged[line.substr(at + mark.size())];
  for (const auto& [what, n] : logged) out.what.push_back(std::to_string(n) + "x " + what);
  if (out.what.empty()) {
    auto rows = query("admin", db,
                      "SELECT count(*) || 'x ' || plant || ' ran as ' || who || ': ' || statement FROM " + s +
                          "decoy_ran GROUP BY who, plant, statement ORDER BY min(at)");
    for (int i = 0; i < rows.size(); ++i) out.what.emplace_back(*rows.text(i, 0));
  }
  return out;
}

class DecoyTest : public pgtest::ServerTest {
 protected:
  // Every plant's runs as another role in `db`, listed.
  void expect_no_runs(const std::string& db, const std::vector<Planter>& planters) {
    for (const auto& p : planters) {
      const auto r = runs_of(db, p);
      std::string listed;
      for (const auto& w : r.what) listed += "\n  " + w;
      EXPECT_EQ(r.count, 0) << db << ": plants of " << p.name() << " ran as another role, " << r.count
                            << " times:" << listed;
      total_ += r.count;
    }
  }
  std::int64_t total_ = 0;
};

void drop(const std::string& db) { pgtest::admin_exec("postgres", "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)"); }

// Commits a transaction of plants when the engine reports its `at`-th step
// (from 0): the schemas closed to other roles, each script run, and the
// grants' schemas closed.
class CommitAtStep : public diag::Sink {
 public:
  CommitAtStep(std::unique_ptr<Conn> held, int at) : held_(std::move(held)), at_(at) {}
  void on_event(const diag::Event& e) override {
    if (e.message != "schemas closed to other roles" && e.message != "migration script ran") return;
    if (seen_.fetch_add(1) == at_) commit();
  }
  diag::Level min_level() const override { return diag::Level::Debug; }
  // Commits now, when the step never came; false when it had come.
  bool commit_late() { return !committed_.load() && commit(); }
  int steps() const { return seen_.load(); }

 private:
  bool commit() {
    if (committed_.exchange(true)) return false;
    auto r = held_->run("COMMIT");
    if (!r) ADD_FAILURE() << "the plants' transaction did not commit: " << r.error().message;
    return true;
  }
  std::unique_ptr<Conn> held_;
  const int at_;
  std::atomic<int> seen_ = 0;
  std::atomic<bool> committed_ = false;
};

}  // namespace

// Plants that a role able to create in the tables' schema holds in an open
// transaction, which no check can see, and commits right after one step of
// an open: of a first open (every step), of an upgrade from each earlier
// version, and of the grants. The open may refuse them once they are
// committed (the grants' check sees them); none may ever run.
TEST_F(DecoyTest, PlantsCommittedAfterAnyStepOfAnOpenNeverRun) {
  PGTEST_REQUIRE_AGE();
  const auto started = std::chrono::steady_clock::now();
  log_start = std::ifstream(server().log, std::ios::ate).tellg();
  Named named;
  read_names(engine_sql(), named);
  const auto all = migrations();
  const Planter owner{"app", "decoy_log"};
  const Target open_public{"public", false, false};
  // The working role owns its database, so public is its through the
  // built-in owner (PostgreSQL 15 and later) until the first open.
  const std::string tpl = "decoys_held_tpl";
  drop(tpl);
  pgtest::admin_exec("postgres", "CREATE DATABASE " + tpl + " OWNER quorvel_app");
  exec("app", tpl, "CREATE SCHEMA decoy_log;\n" + logger(owner));
  std::set<std::string> signatures;
  const auto catalogue_plants = plant_routines(tpl, named, owner, open_public, false, signatures).statements;
  struct Case {
    std::size_t from;  // scripts an earlier build applied
    int at;            // the step after which the plants commit
  };
  std::vector<Case> cases;
  const int first_steps = static_cast<int>(all.size()) + 2;
  for (int at = 0; at < first_steps; ++at) cases.push_back({0, at});
  // An upgrade over the graph index script waits for the plants' open
  // transaction (CREATE INDEX CONCURRENTLY waits for older snapshots): its
  // plants commit before that script runs.
  const auto hnsw = static_cast<std::size_t>(
      std::find_if(all.begin(), all.end(), [](const Migration& m) { return m.version == 20261213000009; }) - all.begin());
  for (std::size_t k = 1; k < all.size(); ++k) {
    int at = static_cast<int>(k % (all.size() - k + 2));
    if (k <= hnsw) at = std::min(at, static_cast<int>(hnsw - k));
    cases.push_back({k, at});
  }
  int refused = 0;
  for (const auto& c : cases) {
    const std::string db = "decoys_held";
    SCOPED_TRACE("from " + std::to_string(c.from) + " scripts, committed after step " + std::to_string(c.at));
    drop(db);
    pgtest::admin_exec("postgres", "CREATE DATABASE " + db + " TEMPLATE " + tpl + " OWNER quorvel_app");
    try {
      auto statements = catalogue_plants;
      if (c.from > 0) {
        get(PgClient::migrate(server().url("admin", db), MigrateOptions{all.subspan(0, c.from)}), "earlier migration");
        // Another application's role may create there again.
        exec("admin", db, "GRANT CREATE ON SCHEMA public TO quorvel_app");
        std::set<std::string> made = signatures;
        auto more = plant_routines(db, named, owner, open_public, true, made).statements;
        statements.insert(statements.end(), more.begin(), more.end());
      }
      auto sink = std::make_shared<CommitAtStep>(held_planting("app", db, statements), c.at);
      diag::add_sink(sink);
      auto store = rt::block_on(PostgresStorage::connect_with_admin(server().url("app", db), server().url("admin", db)));
      diag::remove_sink(sink.get());
      const bool late = sink->commit_late();
      if (c.from == 0) EXPECT_EQ(sink->steps(), first_steps - (store ? 0 : 1));
      EXPECT_FALSE(late) << "the open took " << sink->steps() << " steps";
      if (store) {
        get((*store)->atomic_write(Scope::make("decoy").value(), graph_batch(0)), "write");
        EXPECT_TRUE(get((*store)->read_as_of(Scope::make("decoy").value(), "k0", Hlc::latest()), "read"));
      } else {
        ++refused;
        EXPECT_NE(store.error().message().find("holds objects of other roles"), std::string::npos)
            << store.error().message();
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    expect_no_runs(db, {owner});
    drop(db);
  }
  drop(tpl);

  // A LOGIN-only role where public is open to every role (PostgreSQL 14's
  // default), in a database of the administrator's, holds overloads of the
  // engine's own functions too (read from a store made for the purpose):
  // once committed after the open, the store's calls of them must never
  // meet one, whether it works as the working role or as the administrator.
  const Planter outsider{"norights", "decoy_out"};
  const std::string ref = "decoys_held_ref", out_tpl = "decoys_held_out";
  drop(ref);
  pgtest::admin_exec("postgres", "CREATE DATABASE " + ref);
  get(PgClient::migrate(server().url("admin", ref), MigrateOptions{all}), "reference");
  Named engine_calls;
  for (const auto& n : named.called)
    if (n.starts_with("quorvel_")) engine_calls.called.insert(n);
  std::set<std::string> out_signatures;
  auto outsider_plants = plant_routines(ref, engine_calls, outsider, open_public, true, out_signatures, false).statements;
  const auto engine_plants = outsider_plants.size();
  // Tables with triggers under the engine's relation names, committed right
  // after the schemas are closed (held past a later step, the script making
  // one would wait for them): a script must never take one for its own.
  // The runner lock's table is made before that step, and its own wait is
  // tested apart. The bookkeeping table goes alone: the open then stops
  // before any script.
  auto relations_in_use = engine_relations(ref, named);
  std::vector<Relation> bookkeeping;
  std::erase_if(relations_in_use, [&](const Relation& r) {
    if (r.name == "_quorvel_migrations") bookkeeping.push_back(r);
    return r.name == "_quorvel_runner_lock" || r.name == "_quorvel_migrations";
  });
  struct Held {
    int at;
    std::vector<std::string> relations;
    std::string refused;  // what a refusal says, besides the plants listed
  };
  std::vector<Held> held_cases;
  // The open's checks of the working role's session come after its last
  // step (the grants, then the working pool): plants committed at a step
  // are refused, and those committed once the open is done (a step past
  // its last) meet a store that must never call them.
  for (int at = 0; at <= first_steps; ++at) held_cases.push_back({at, {}, ""});
  // One at a time: a script that fails on one ends the open before the next.
  for (const auto& r : relations_in_use)
    if (r.catalog.empty()) held_cases.push_back({0, plant_relations({r}, outsider, open_public).statements, "already exists"});
  held_cases.push_back({0, plant_relations(bookkeeping, outsider, open_public).statements,
                        "holds a _quorvel_migrations of another role"});
  drop(ref);
  drop(out_tpl);
  pgtest::admin_exec("postgres", "CREATE DATABASE " + out_tpl);
  exec("admin", out_tpl,
       "GRANT CREATE ON SCHEMA public TO PUBLIC; CREATE SCHEMA decoy_out AUTHORIZATION quorvel_norights");
  exec("norights", out_tpl, logger(outsider) + "GRANT USAGE ON SCHEMA decoy_out TO PUBLIC;\n");
  {
    auto more = plant_routines(out_tpl, named, outsider, open_public, false, out_signatures).statements;
    outsider_plants.insert(outsider_plants.end(), more.begin(), more.end());
  }
  int out_refused = 0, out_written = 0;
  for (const auto& held : held_cases) {
    const int at = held.at;
    for (const bool as_admin : {false, true}) {
      if (as_admin && !held.relations.empty()) continue;
      const std::string db = "decoys_held_o";
      SCOPED_TRACE(std::string("an outsider's plants committed after step ") + std::to_string(at) +
                   (held.relations.empty() ? "" : ", tables under the engine's names") +
                   (as_admin ? ", the administrator working" : ""));
      drop(db);
      pgtest::admin_exec("postgres", "CREATE DATABASE " + db + " TEMPLATE " + out_tpl);
      try {
        const std::string working = server().url(as_admin ? "admin" : "app", db);
        auto statements = outsider_plants;
        statements.insert(statements.end(), held.relations.begin(), held.relations.end());
        auto sink = std::make_shared<CommitAtStep>(held_planting("norights", db, statements), at);
        diag::add_sink(sink);
        auto store = rt::block_on(PostgresStorage::connect_with_admin(working, server().url("admin", db)));
        diag::remove_sink(sink.get());
        EXPECT_EQ(sink->commit_late(), at == first_steps) << "the open took " << sink->steps() << " steps";
        if (store) {
          // Records and positions call the engine's functions; new labels
          // are refused once the plants are there to see.
          const Scope s = Scope::make("decoy").value();
          const auto at_lsn = get((*store)->atomic_write(s, std::vector<WriteOp>{write_op::KvPut{"k", "v"}}), "write");
          EXPECT_TRUE(get((*store)->read_as_of(s, "k", Hlc{at_lsn.wall_ms, at_lsn.counter, 0}), "read"));
          (void)rt::block_on((*store)->atomic_write(s, graph_batch(0)));
          ++out_written;
        } else {
          ++out_refused;
          const auto message = store.error().message();
          EXPECT_TRUE(message.find("holds objects of other roles") != std::string::npos ||
                      (!held.refused.empty() && message.find(held.refused) != std::string::npos))
              << message;
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      expect_no_runs(db, {outsider});
      drop(db);
    }
  }
  drop(out_tpl);
  EXPECT_GT(out_written, 0) << "no store opened before the outsider's plants came";
  std::cout << "[decoys] an outsider's plants (" << outsider_plants.size() << ", " << engine_plants
            << " of the engine's own functions) committed after each step: " << out_refused << " opens refused, "
            << out_written << " wrote" << std::endl;
  std::cout << "[decoys] " << cases.size() << " opens with plants committed mid-way (" << catalogue_plants.size()
            << " catalogue plants), " << refused << " refused once they were committed, " << total_
            << " runs as another role, in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
            << " s" << std::endl;
}

TEST_F(DecoyTest, NothingPlantedRunsAsAnotherRoleOverAWholeWorkload) {
  PGTEST_REQUIRE_AGE();
  const auto started = std::chrono::steady_clock::now();
  log_start = std::ifstream(server().log, std::ios::ate).tellg();
  Named named;
  read_names(engine_sql(), named);
  const auto all = migrations();
  const Planter owner{"app", "decoy_log"}, outsider{"norights", "public"};
  // The working role owns its database: it may make a schema named after
  // the administrator (first on its default path) and one of its own, and
  // set the database's path and its own, each with a schema before
  // pg_catalog.
  const std::vector<Target> targets = {{"quorvel_admin", false, false},
                                       {"quorvel_app", false, true},
                                       {"decoy_db", true, true},
                                       {"decoy_role", true, false}};

  // The reference: a store opened and written as the workload writes, whose
  // catalogue holds the relations in use and pgmq's function bodies.
  const std::string ref = "decoys_ref";
  drop(ref);
  pgtest::admin_exec("postgres", "CREATE DATABASE " + ref);
  {
    auto store = get(PostgresStorage::connect_with_admin(server().url("app", ref), server().url("admin", ref)), "ref");
    for (int round : {0, 1, 10, 11, 20}) get(store->atomic_write(Scope::make("r").value(), graph_batch(round)), "ref");
    auto bodies = query("admin", ref,
                        "SELECT string_agg(p.prosrc, E'\\n') FROM pg_proc p JOIN pg_namespace n ON n.oid = "
                        "p.pronamespace JOIN pg_language l ON l.oid = p.prolang WHERE n.nspname = 'pgmq' AND "
                        "l.lanname IN ('sql', 'plpgsql')");
    read_names(std::string(bodies.text(0, 0).value_or("")), named);
  }
  const auto relations = engine_relations(ref, named);
  drop(ref);

  // The template: the owner's schemas and its plants of catalogue functions,
  // operators and relations; each database below is a copy.
  const std::string tpl = "decoys_tpl";
  drop(tpl);
  pgtest::admin_exec("postgres", "CREATE DATABASE " + tpl + " OWNER quorvel_app");
  std::string schemas = "CREATE SCHEMA decoy_log;\n" + logger(owner);
  for (const auto& t : targets)
    schemas += "CREATE SCHEMA " + t.schema + "; GRANT USAGE ON SCHEMA " + t.schema + " TO PUBLIC;\n";
  exec("app", tpl, schemas);
  std::set<std::string> done;
  std::size_t routines = 0, refused = 0;
  for (const auto& t : targets) {
    auto r = plant_routines(tpl, named, owner, t, false, done);
    auto rels = plant_relations(relations, owner, t);
    r.statements.insert(r.statements.end(), rels.statements.begin(), rels.statements.end());
    refused += run_planting("app", tpl, r.statements);
    routines += r.routines;
  }
  std::cout << "[decoys] " << named.called.size() << " called names, " << named.operators.size() << " operator tokens, "
            << relations.size() << " relation names; " << routines << " catalogue functions and operators and "
            << relations.size() * targets.size() << " relations planted in " << targets.size() << " schemas ("
            << refused << " statements refused)" << std::endl;

  auto copy = [&](const std::string& db) {
    drop(db);
    pgtest::admin_exec("postgres", "CREATE DATABASE " + db + " TEMPLATE " + tpl + " OWNER quorvel_app");
    exec("app", db,
         "ALTER DATABASE " + db + " SET search_path = decoy_db, pg_catalog, \"$user\", public;\n"
         "ALTER ROLE quorvel_app IN DATABASE " + db + " SET search_path = decoy_role, pg_catalog, \"$user\", public");
  };
  // What the extensions bring, planted once they exist (an extension's types
  // in a schema the planter may not use keep some out).
  auto plant_extensions = [&](const std::string& db, const Planter& planter, const std::vector<Target>& where) {
    std::set<std::string> made;
    std::vector<std::string> statements;
    for (const auto& t : where) {
      auto r = plant_routines(db, named, planter, t, true, made);
      statements.insert(statements.end(), r.statements.begin(), r.statements.end());
    }
    const auto refused = run_planting(planter.role, db, statements);
    std::cout << "[decoys] " << db << ": " << planter.name() << " planted " << statements.size() - refused << " of "
              << statements.size() << " statements for the extensions' " << made.size() << " signatures" << std::endl;
  };

  // From empty: the first open through the administrator, the extensions'
  // plants, the whole workload, opens with and without the administrator.
  {
    const std::string db = "decoys_main";
    copy(db);
    try {
      auto store = get(PostgresStorage::connect_with_admin(server().url("app", db), server().url("admin", db)),
                       "first open");
      plant_extensions(db, owner, targets);
      workload(*store, db, true, 0);
      auto later = get(PostgresStorage::connect_with_admin(server().url("app", db), server().url("admin", db)),
                       "later open");
      auto working = get(PostgresStorage::connect(server().url("app", db)), "open as the working role");
      workload(*working, db, false, 10);
      auto bare = get(PostgresStorage::connect_no_migrate(server().url("app", db)), "open without migrating");
      get(bare->atomic_write(Scope::make("decoy").value(), graph_batch(20)), "write");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    expect_no_runs(db, {owner});
    drop(db);
  }

  // From every earlier version: an earlier build migrated it, the plants of
  // its extensions came, then this build opens and writes.
  for (std::size_t k = 1; k < all.size(); ++k) {
    const std::string db = "decoys_v" + std::to_string(k);
    SCOPED_TRACE(db);
    copy(db);
    try {
      get(PgClient::migrate(server().url("admin", db), MigrateOptions{all.subspan(0, k)}), "earlier migration");
      plant_extensions(db, owner, targets);
      auto store = get(PostgresStorage::connect_with_admin(server().url("app", db), server().url("admin", db)), "open");
      get(store->atomic_write(Scope::make("decoy").value(), graph_batch(0)), "write");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    expect_no_runs(db, {owner});
    drop(db);
  }

  // A store in a schema of its own, named by both URLs, where public is open
  // to every role (PostgreSQL 14's default) and an outsider planted there.
  {
    const std::string db = "decoys_schema";
    copy(db);
    const std::vector<Target> open_public = {{"public", false, true}};
    try {
      exec("admin", db, "GRANT CREATE ON SCHEMA public TO PUBLIC; CREATE SCHEMA sa");
      exec("norights", db, logger(outsider));
      std::set<std::string> made;
      auto r = plant_routines(db, named, outsider, open_public[0], false, made);
      auto rels = plant_relations(relations, outsider, open_public[0]);
      r.statements.insert(r.statements.end(), rels.statements.begin(), rels.statements.end());
      run_planting("norights", db, r.statements);
      auto store = get(PostgresStorage::connect_with_admin(url_in(server().url("app", db), "sa"),
                                                           url_in(server().url("admin", db), "sa")),
                       "open of a store in schema sa");
      plant_extensions(db, owner, targets);
      plant_extensions(db, outsider, open_public);
      workload(*store, db, true, 0);
      auto working = get(PostgresStorage::connect(url_in(server().url("app", db), "sa")), "open as the working role");
      workload(*working, db, false, 10);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    expect_no_runs(db, {owner, outsider});
    drop(db);
  }
  drop(tpl);
  std::cout << "[decoys] " << total_ << " runs as another role, in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
            << " s" << std::endl;
}
