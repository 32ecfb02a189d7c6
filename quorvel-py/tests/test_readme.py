"""Every snippet of the README and of the documents in docs/ runs, as a
user would run it, so the documents cannot drift from the code. A snippet
is a fenced block; each section's blocks have a runner and an expected
output below, and a block nobody runs fails the test."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

from conftest import pg
from test_install import EMBEDDER_REPO, FILES, hub, model_files  # noqa: F401
from vesk_server import vesk_server, vesk_server_process  # noqa: F401

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
DOCUMENTS = [README] + sorted((ROOT / "docs").glob("*.md"))
SETUP = ["bash scripts/install.sh", "bash scripts/test.sh"]


def name(path):
    return str(path.relative_to(ROOT))


def snippets():
    """(document, section, language, code) of every fenced block, in order."""
    found = []
    for path in DOCUMENTS:
        section, block = None, None
        for line in path.read_text().splitlines():
            if block is not None:
                if line.strip() == "```":
                    found.append((name(path), section, block[0], "\n".join(block[1]) + "\n"))
                    block = None
                else:
                    block[1].append(line)
            elif m := re.fullmatch(r"```(\S*)\s*", line):
                block = (m[1], [])
            elif line.startswith("## "):
                section = line[3:].strip()
        assert block is None, f"an unclosed code block in {name(path)}"
    return found


@pytest.mark.parametrize("path", DOCUMENTS, ids=name)
def test_no_code_outside_fences(path):
    """Indented code blocks would escape the snippet runs."""
    lines = path.read_text().splitlines()
    fenced = False
    for before, line in zip([""] + lines, lines):
        if line.startswith("```"):
            fenced = not fenced
        assert fenced or not (before == "" and re.match(r"( {4}|\t)\S", line)), line


def sections(path):
    """Each '## ' section's text, by its title."""
    out, title = {}, None
    for line in path.read_text().splitlines():
        if line.startswith("## "):
            title = line[3:].strip()
            out[title] = ""
        elif title:
            out[title] += line + "\n"
    return out


def anchor(title):
    """The anchor GitHub gives a heading."""
    return re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")


def test_each_guide_opens_with_its_contents():
    """After its title, a guide in docs/ lists every one of its sections, in
    order, before the first of them."""
    for path in DOCUMENTS[1:]:
        text = path.read_text()
        head = text[:text.index("\n## ")]
        listed = re.findall(r"^- \[(.+?)\]\(#(.+?)\)$", head, re.M)
        titles = list(sections(path))
        assert listed == [(title, anchor(title)) for title in titles], name(path)


def test_every_link_between_the_documents_leads_somewhere():
    for path in DOCUMENTS:
        for target in re.findall(r"\]\(([^)\s]+)\)", path.read_text()):
            if re.match(r"[a-z]+://", target):
                continue
            file, _, fragment = target.partition("#")
            linked = (path.parent / file).resolve() if file else path
            assert linked.is_file(), f"{name(path)}: {target}"
            if fragment:
                assert fragment in {anchor(title) for title in sections(linked)}, f"{name(path)}: {target}"


def test_the_postgresql_settings_and_needs_are_told_in_its_guide():
    """Every setting the PostgreSQL backend reads, the event a waiting open
    emits and the pgmq version it needs are told in the PostgreSQL guide, and
    in no other document."""
    src = ROOT / "quorvel-storage-postgres"
    code = "\n".join(path.read_text() for path in sorted((src / "src").glob("*.cpp")))
    settings = sorted(set(re.findall(r'"(QUORVEL_PG_[A-Z_]+)"', code)))
    assert "QUORVEL_PG_MIGRATION_WAIT" in settings
    pgmq = re.search(r'kPgmqNeeded = "([0-9.]+)"', (src / "include/quorvel/storage_postgres/storage.hpp").read_text())
    told = {f"`{name}`" for name in settings} | {'"waiting for another process\'s migration"', f"pgmq {pgmq[1]} or later"}
    for text in told:
        where = [name(path) for path in DOCUMENTS if text in " ".join(path.read_text().split())]
        assert where == ["docs/postgres.md"], text


def test_setup_is_two_commands_and_ci_runs_the_tests():
    set_up = [(lang, code.strip()) for doc, section, lang, code in snippets() if (doc, section) == ("README.md", "Set up")]
    assert set_up == [("sh", command) for command in SETUP]
    for command in SETUP:
        assert (ROOT / command.split()[1]).is_file()
    assert re.search(r"^exec bash scripts/test\.sh$", (ROOT / ".ci" / "run").read_text(), re.M)


@pytest.fixture
def user_env(tmp_path, model_files):  # noqa: F811
    """A user's environment with the model in place where the engine looks."""
    home = tmp_path / "home"
    model = home / ".cache" / "quorvel" / "models" / "granite-embedding-311m-multilingual-r2"
    model.mkdir(parents=True)
    for name, data in model_files.items():
        (model / name).write_bytes(data)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("HF_", "QUORVEL_")) and k not in ("XDG_CACHE_HOME", "DATABASE_URL", "VESK_URL")}
    env["HOME"] = str(home)
    return env


def run_python(code, env, cwd):
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True, text=True, timeout=300)


def model_step(code, env, tmp_path, request):
    hub = request.getfixturevalue("hub")
    directory = tmp_path / "fetched"
    env.update(HF_ENDPOINT=hub.endpoint, QUORVEL_EMBEDDER_DIR=str(directory))
    out = subprocess.run(["bash", "-euc", code], env=env, cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert sorted(p.name for p in directory.iterdir()) == sorted(FILES)
    return out


def embedded(code, env, tmp_path, request):
    return run_python(code, env, tmp_path)


def quietly(code, env, tmp_path, request):
    """The known warnings filtered, and nothing else logged."""
    out = run_python(code, env, tmp_path)
    assert out.stderr == "", out.stderr
    return out


def as_script(code, env, tmp_path, request):
    """Saved as a file and run as one: a 'spawn' child imports the script's
    functions from its file, which `python -c` has none of."""
    (tmp_path / "app.py").write_text(code)
    return subprocess.run([sys.executable, "app.py"], env=env, cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)


def on_postgres(code, env, tmp_path, request):
    server = request.getfixturevalue("server")
    db = request.getfixturevalue("database")
    env.update(DATABASE_URL=pg.url(server, "app", db), QUORVEL_ADMIN_URL=pg.url(server, "admin", db))
    return run_python(code, env, tmp_path)


def postgres_program():
    return next(code for doc, section, lang, code in snippets()
                if (doc, section, lang) == ("docs/postgres.md", "Open a store", "python"))


def app_url(server, dbname):
    return f"postgresql://quorvel_agent:app-secret@{server['host']}:{server['port']}/{dbname}"


def run_sql(server, code, dbname="postgres"):
    """Statement by statement, as psql runs a typed script (CREATE DATABASE
    refuses a multi-statement string)."""
    for statement in filter(str.strip, code.split(";")):
        pg._psql(server, statement, dbname=dbname)


def fresh_app_role(server):
    """The set-up's own role and database, made anew: the snippets name them."""
    pg._psql(server, "DROP DATABASE IF EXISTS quorvel WITH (FORCE)")
    pg._psql(server, "DROP DATABASE IF EXISTS quorvel_by_hand WITH (FORCE)")
    pg._psql(server, "DROP DATABASE IF EXISTS quorvel_managed WITH (FORCE)")
    pg._psql(server, "DROP ROLE IF EXISTS quorvel_agent")


def postgres_setup(code, env, tmp_path, request):
    """The administrator's statements, then the program through the new role
    with the administrator's URL beside it."""
    server = request.getfixturevalue("server")
    fresh_app_role(server)
    run_sql(server, code)
    env.update(DATABASE_URL=app_url(server, "quorvel"), QUORVEL_ADMIN_URL=pg.url(server, "admin", "quorvel"))
    return run_python(postgres_program(), env, tmp_path)


def postgres_by_hand(code, env, tmp_path, request):
    """Migrated once as the administrator, granted by hand, then opened by the
    working role alone: the listed rights are all it needs."""
    server = request.getfixturevalue("server")
    fresh_app_role(server)
    run_sql(server, "CREATE ROLE quorvel_agent LOGIN PASSWORD 'app-secret'; CREATE DATABASE quorvel_by_hand")
    migrate = ("import asyncio, os, quorvel\n"
               "async def main():\n    await quorvel.Quorvel.open(os.environ['DATABASE_URL'])\n"
               "asyncio.run(main())\n")
    out = run_python(migrate, dict(env, DATABASE_URL=pg.url(server, "admin", "quorvel_by_hand")), tmp_path)
    assert out.returncode == 0, out.stderr
    # The graph's rights exist only where the server has Apache AGE.
    if int(pg.rows(server, "SELECT count(*) FROM pg_available_extensions WHERE name = 'age'")[0]) == 0:
        code = code.split("-- With Apache AGE")[0]
    run_sql(server, code, dbname="quorvel_by_hand")
    env["DATABASE_URL"] = app_url(server, "quorvel_by_hand")
    return run_python(postgres_program(), env, tmp_path)


def postgres_managed(code, env, tmp_path, request):
    """A managed server's layout: the superuser makes the administrator (not
    a superuser: it owns the database and may create roles), the database
    and the extensions, then runs the listed grants; the administrator makes
    the working role; the program opens through both."""
    server = request.getfixturevalue("server")
    fresh_app_role(server)
    pg._psql(server, "DROP ROLE IF EXISTS quorvel_manager")
    run_sql(server, "CREATE ROLE quorvel_manager LOGIN PASSWORD 'manager-secret' NOSUPERUSER CREATEROLE; "
                    "CREATE DATABASE quorvel_managed OWNER quorvel_manager")
    age = int(pg.rows(server, "SELECT count(*) FROM pg_available_extensions WHERE name = 'age'")[0]) == 1
    run_sql(server, "CREATE EXTENSION vector; CREATE EXTENSION pgmq" + ("; CREATE EXTENSION age" if age else ""),
            dbname="quorvel_managed")
    run_sql(server, code if age else code.split("-- For the graph")[0], dbname="quorvel_managed")
    manager = f"postgresql://quorvel_manager:manager-secret@{server['host']}:{server['port']}/quorvel_managed"
    pg._run([str(pathlib.Path(server["bin"]) / "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", manager, "-c",
             "CREATE ROLE quorvel_agent LOGIN PASSWORD 'app-secret'"])
    env.update(DATABASE_URL=app_url(server, "quorvel_managed"), QUORVEL_ADMIN_URL=manager)
    return run_python(postgres_program(), env, tmp_path)


def on_vesk(code, env, tmp_path, request):
    env["VESK_URL"] = request.getfixturevalue("vesk_server").vesk_url
    return run_python(code, env, tmp_path)


POSTGRES_HITS = r"^ticket:[0-9A-Z]{26} The screen flickers(.|\n)*^chat:T-17/1/ Rolled"
# (document, section) -> (language, runner, what the output must show)
RUNS = {
    ("README.md", "The embedding model"): ("sh", model_step, r"The embedding model is in place: "),
    ("README.md", "Recall by meaning"): ("python", embedded,
                                         r"^-?\d\.\d{3}  handbook:keys\.md  API keys are rotated every ninety days\.$"),
    ("README.md", "Python API at a glance"): ("python", embedded,
                                              r"^\['handbook:keys\.md', 'runbook:paging\.md'\]\n"
                                              r"\['runbook:paging\.md'\]\n"
                                              r"\['handbook:keys\.md'\]\n"
                                              r"\[\]\n"
                                              r"[1-9]\d* \['handbook:keys\.md'\]\n"
                                              r"[1-9]\d*\n\Z"),
    ("README.md", "What you will meet"): ("python", embedded,
                                          r"^chat:ann \[\] Try x = ‘a’ \+ “b” – or x = 'a'… later\.\n"
                                          r"doc:guide\.md \['Guide', 'Upgrade'\] Read this first\. Run the script\. "
                                          r"Run it again\.\n"
                                          r"VALIDATE\n"
                                          r"\['chat', 'doc', 'event'\]\n\Z"),
    ("README.md", "Warnings on every call"): ("python", quietly, r"^rows written: 0\n\Z"),
    ("docs/python.md", "Processes"): ("python", as_script,
                                      r"^thread-0 \['note:thread-0'\]\nthread-3 \['note:thread-3'\]\n"
                                      r"child-0 \['note:child-0'\]\nchild-1 \['note:child-1'\]\n\Z"),
    ("docs/logging.md", "Configuring with dictConfig, and slow handlers"): (
        "python", embedded, r"^WARNING quorvel\.forget \[quorvel-\d+\] Quorvel::forget is hard-coded to Scope::dev\(\)"),
    ("docs/recipes.md", "On the embedded store"): ("python", embedded,
                                                   r"^repo:api/[0-9A-Z]{26} Retry failed uploads three times\.\n"
                                                   r"storage: not supported: embedded backend: keyword_search"),
    ("docs/postgres.md", "Open a store"): ("python", on_postgres, POSTGRES_HITS),
    ("docs/postgres.md", "The first open"): ("sql", postgres_setup, POSTGRES_HITS),
    ("docs/postgres.md", "Rights granted by hand"): ("sql", postgres_by_hand, POSTGRES_HITS),
    ("docs/postgres.md", "A managed server"): ("sql", postgres_managed, POSTGRES_HITS),
    ("docs/vesk.md", "Open a store"): ("python", on_vesk, r"^chat:ann/default/ I prefer the window seat\.$"),
}
RUN_SNIPPETS = [s for s in snippets() if s[:2] != ("README.md", "Set up")]


def test_every_snippet_has_a_run():
    for doc, section, lang, _ in RUN_SNIPPETS:
        assert RUNS.get((doc, section), (None,))[0] == lang, f"a {lang} snippet under '{section}' of {doc} that no test runs"


@pytest.mark.parametrize("doc, section, lang, code", [s for s in RUN_SNIPPETS if s[:2] in RUNS],
                         ids=[re.sub(r"[^a-z]+", "_", f"{s[0][:-3]} {s[1]}".lower()) for s in RUN_SNIPPETS if s[:2] in RUNS])
def test_the_snippet_runs(doc, section, lang, code, user_env, tmp_path, request):
    _, runner, expected = RUNS[doc, section]
    out = runner(code, user_env, tmp_path, request)
    assert out.returncode == 0, out.stdout + out.stderr
    assert re.search(expected, out.stdout, re.M), out.stdout
