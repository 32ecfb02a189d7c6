// Signatures that introspection reads, for every registered callable.
//
// nanobind's functions are builtins without `__text_signature__`, so
// `inspect.signature()` fails on them, and their `__doc__` starts with the
// signature line. After registration every callable listed in the module's
// (and each submodule's) `__all__`, and every method of a listed class, is
// replaced by a small Python function with the parameters of its `nb::sig`
// text and the plain docstring, which calls the original. Python itself then
// checks the arguments: a missing or surplus argument is a TypeError that
// names the parameter. A constructor (`__init__`) is wrapped the same way,
// and the class gets `__signature__` from it (an empty one when it has no
// constructor, and calling it still fails).
#include "introspect.hpp"

namespace quorvel::py {

namespace {

// For "def ingest(self, episode)", _wrap compiles _f(self, episode), which returns _impl(self,
// episode, **kw) with kw empty. For "def f(x, k=5)", k defaults to _absent and is passed only when
// given, so the native default applies; the signature shows _Shown("5"), printing 5. Text with
// *args, **kwargs, keyword-only or positional-only parameters, or a callable with several
// overloads, makes _wrap return None and leaves the callable untouched.
constexpr const char* kSource = R"PY(
import ast, inspect, keyword, re


class _Shown:
    """A default as the signature text writes it; calls never see it."""

    def __init__(self, text):
        self.text = text

    def __repr__(self):
        return self.text


# A keyword as a name ("and", a parameter "from") cannot be parsed or be a
# Python parameter; it is renamed to a stand-in and shown by its own name.
_STAND_IN = "_kw_"
_KEYWORD_PARAM = re.compile(r"(?<=[(,])(\s*)(%s)(?=\s*[,=:)])" % "|".join(
    k for k in keyword.kwlist if k not in ("True", "False", "None")))


def _shown_name(p):
    return p[len(_STAND_IN):] if p.startswith(_STAND_IN) else p


def _parse(text):
    """Name and parameters (name, default text or None) of one `nb::sig` text."""
    lines = [l for l in text.strip().splitlines() if l.lstrip().startswith("def ")]
    line = lines[-1].strip()
    name = line[4:line.index("(")].strip()
    stand_in = _STAND_IN + name if keyword.iskeyword(name) else name
    head = "def " + stand_in + _KEYWORD_PARAM.sub(r"\1" + _STAND_IN + r"\2", line[line.index("("):])
    if "->" in head:
        head = head[: head.rindex("->")]
    fn = ast.parse(head.rstrip().rstrip(":") + ": pass").body[0]
    args = fn.args
    if args.vararg or args.kwarg or args.kwonlyargs or args.posonlyargs:
        return None
    names = [a.arg for a in args.args]
    defaults = [None] * (len(names) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    return name, list(zip(names, defaults))


def _missing_text(qualname, names):
    """Python's own wording for required arguments left out."""
    quoted = ["'%s'" % n for n in names]
    listed = quoted[0] if len(quoted) == 1 else (
        " and ".join(quoted) if len(quoted) == 2 else ", ".join(quoted[:-1]) + ", and " + quoted[-1])
    return "%s() missing %d required positional argument%s: %s" % (
        qualname, len(names), "" if len(names) == 1 else "s", listed)


def _is_nb(obj):
    return hasattr(type(obj), "__nb_signature__")


def _wrap(impl, qualname, module):
    """A Python function with the parameters of `impl`'s signature text. An
    optional parameter left out is left out of the call too, so `impl` keeps
    its own default."""
    try:
        overloads = impl.__nb_signature__
    except AttributeError:
        return None
    if len(overloads) != 1:
        return None
    text, doc, _ = overloads[0]
    parsed = _parse(text)
    if parsed is None:
        return None
    name, params = parsed
    ns = {"_impl": impl, "_absent": _Shown("absent"), "_missing_text": _missing_text}
    # With a keyword-named parameter, every parameter takes a stand-in
    # default, so that a keyword name can come in through `**extra` (a dict
    # expansion) and the required ones are checked by hand, all at once.
    by_hand = any(p.startswith(_STAND_IN) for p, _ in params)
    spec, positional, optional, checks, required = [], [], [], "", []
    for p, default in params:
        shown = _shown_name(p)
        if by_hand:
            spec.append(p + "=_absent")
            if p != shown:
                checks += ("    if %r in extra:\n"
                           "        if %s is not _absent: raise TypeError(%r)\n"
                           "        %s = extra.pop(%r)\n") % (
                    shown, p, "%s() got multiple values for argument '%s'" % (name, shown), p, shown)
            if default is None:
                required.append((shown, p))
        else:
            spec.append(p if default is None else p + "=_absent")
        (positional if default is None else optional).append(p)
    body = checks
    if by_hand:
        spec.append("**extra")
        body += ("    if extra: raise TypeError(\"%s() got an unexpected keyword argument '%%s'\" %% next(iter(extra)))\n"
                 % name)
    if required:
        body += "    missing = [n for n, v in (%s,) if v is _absent]\n" % ", ".join(
            "(%r, %s)" % pair for pair in required)
        body += "    if missing: raise TypeError(_missing_text(%r, missing))\n" % qualname
    body += "    kw = {}\n"
    for p in optional:
        body += "    if %s is not _absent: kw[%r] = %s\n" % (p, _shown_name(p), p)
    body += "    return _impl(%s)\n" % ", ".join(positional + ["**kw"])
    code = compile("def _f(%s):\n%s" % (", ".join(spec), body), "<quorvel>", "exec")
    exec(code, ns)
    f = ns["_f"]
    f.__name__ = name
    f.__qualname__ = qualname
    f.__module__ = module
    f.__doc__ = doc
    shown = []
    for p, d in params:
        param = inspect.Parameter(p, inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                  default=inspect.Parameter.empty if d is None else _Shown(d))
        # inspect refuses a keyword as a name; the signature shows it all the same.
        param._name = _shown_name(p)
        shown.append(param)
    f.__signature__ = inspect.Signature(shown)
    return f


def _expose_class(cls, module, constructed):
    for attr, value in list(vars(cls).items()):
        inner = value.__func__ if isinstance(value, staticmethod) else value
        if attr.startswith("__") or not _is_nb(inner):
            continue
        f = _wrap(inner, cls.__name__ + "." + attr, module)
        if f is None:
            continue
        # A static method is a plain nb_func (no receiver); methods bind.
        if isinstance(value, staticmethod) or type(inner).__name__ == "nb_func":
            f = staticmethod(f)
        setattr(cls, attr, f)
    init = vars(cls).get("__init__")
    sig = inspect.Signature()
    if init is not None and _is_nb(init):
        f = _wrap(init, cls.__name__ + ".__init__", module)
        if f is not None:
            setattr(cls, "__init__", f)
            sig = inspect.signature(f)
            sig = sig.replace(parameters=list(sig.parameters.values())[1:])
            constructed.append(cls)
    cls.__signature__ = sig


def expose(module, constructed):
    name = module.__name__
    for attr in list(getattr(module, "__all__", ())):
        value = getattr(module, attr)
        if isinstance(value, type):
            if type(value).__name__.startswith("nb_type"):  # not the exception type
                _expose_class(value, name, constructed)
        elif type(value).__name__ == "module":
            expose(value, constructed)
        elif _is_nb(value):
            f = _wrap(value, attr, name)
            if f is not None:
                setattr(module, attr, f)
)PY";

}  // namespace

// Runs the source in a fresh namespace holding only builtins, so its helpers never become module
// attributes; a syntax or runtime error in it is raised as a Python error from here.
void expose_signatures(nb::module_& m) {
  nb::dict scope;
  scope["__builtins__"] = nb::module_::import_("builtins");
  nb::object code = nb::steal(Py_CompileString(kSource, "<quorvel-introspect>", Py_file_input));
  if (!code.is_valid()) throw nb::python_error();
  // Evaluating only defines the helpers. _missing_text follows CPython's wording: for a and b,
  // "f() missing 2 required positional arguments: 'a' and 'b'"; with three names, "'a', 'b', and
  // 'c'".
  nb::object done = nb::steal(PyEval_EvalCode(code.ptr(), scope.ptr(), scope.ptr()));
  if (!done.is_valid()) throw nb::python_error();
  // expose fills this with each class whose __init__ it replaced; such a class's __signature__ is
  // that wrapper's signature minus its first parameter, self.
  nb::list constructed;
  // expose walks __all__. Nanobind classes get their non-dunder methods wrapped, a static one kept
  // static; QuorvelError is skipped since its metatype is not nb_type. Listed submodules are
  // walked alike, and other nanobind functions are replaced in place. A keyword-named parameter,
  // as in "def f(self, from)", becomes _kw_from; every parameter then defaults to _absent beside
  // **extra. So f(obj, **{"from": 1}) moves 1 into _kw_from, a left-out required one raises the
  // missing-argument text, and an unknown key raises "unexpected keyword argument".
  scope["expose"](m, constructed);
  // nanobind's fast constructor path calls the original `__init__` directly;
  // without it, calling the class goes through `__init__` as Python finds it.
  for (nb::handle cls : constructed) reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_vectorcall = nullptr;
}

}  // namespace quorvel::py
