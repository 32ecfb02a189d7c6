"""What the benchmark drivers share: building a benchmark executable and
reading the JSON line it prints."""
import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def build(build_dir: Path, target: str) -> Path:
    """Builds one benchmark target in Release and returns its path. A new
    build folder gets a minimal configuration; an existing one keeps its
    other settings, with the benchmarks switched on."""
    fresh = not (build_dir / "CMakeCache.txt").exists()
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DQUORVEL_BUILD_BENCH=ON", "-DCMAKE_BUILD_TYPE=Release"]
        + (["-G", "Ninja", "-DQUORVEL_BUILD_TESTS=OFF", "-DQUORVEL_BUILD_PYTHON=OFF"] if fresh else []),
        check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", str(build_dir), target], check=True, stdout=subprocess.DEVNULL)
    return build_dir / "bench" / target


def run_json(cmd, env=None):
    """Runs a command and returns the JSON of its last output line; a failing
    command ends the benchmark with its output."""
    res = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if res.returncode != 0:
        sys.exit(f"{cmd[0]} failed:\n{res.stdout}\n{res.stderr}")
    return json.loads(res.stdout.strip().splitlines()[-1])
