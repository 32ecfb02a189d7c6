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


def save_random_modernbert(d: Path, vocab_size: int):
    """A random-weight ModernBERT of full size (768 hidden, 22 layers, 12
    heads, 1152 intermediate; [PAD] 3, [CLS] 1, [SEP] 2) saved in d, with the
    config keys the engine reads."""
    import transformers

    cfg = transformers.ModernBertConfig(
        vocab_size=vocab_size, hidden_size=768, num_hidden_layers=22, num_attention_heads=12, intermediate_size=1152,
        max_position_embeddings=8192, global_attn_every_n_layers=3, local_attention=128,
        global_rope_theta=160000.0, local_rope_theta=10000.0, norm_eps=1e-5, pad_token_id=3, bos_token_id=1,
        eos_token_id=2, cls_token_id=1, sep_token_id=2)
    transformers.ModernBertModel(cfg).eval().save_pretrained(d)
    conf = json.loads((d / "config.json").read_text())
    conf.update(layer_norm_eps=1e-5, global_attn_every_n_layers=3, global_rope_theta=160000.0,
                local_rope_theta=10000.0)
    (d / "config.json").write_text(json.dumps(conf))
