"""Helpers for the Python tests that drive the C++ test executables.

An executable comes from the variable named by the test (a path), else from
the build that `scripts/test.sh` makes in build/main; when neither exists the
test module is skipped.
"""
import json
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def built_executable(env_var, relative):
    """The executable's path, or None when it is not built."""
    env = os.environ.get(env_var)
    if env:
        return pathlib.Path(env)
    p = ROOT / "build/main" / relative
    return p if p.exists() else None


def require_executable(env_var, relative):
    """The executable's path; skips the calling test module when it is not built."""
    path = built_executable(env_var, relative)
    if path is None:
        pytest.skip(f"{pathlib.Path(relative).name} is not built (build with QUORVEL_BUILD_TESTS=ON)",
                    allow_module_level=True)
    return path


class JsonLineDriver:
    """One running executable that answers each JSON request line with one JSON line."""

    def __init__(self, path, *args):
        self.proc = subprocess.Popen([str(path), *map(str, args)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, encoding="utf-8")

    def ask(self, **request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"{self.proc.args[0]} exited")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)
