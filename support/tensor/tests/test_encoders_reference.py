"""Our ModernBERT and XLM-RoBERTa forward passes against the `transformers`
reference on the same token ids, for tiny random models saved here."""


import pytest

torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")
from safetensors.torch import load_file, save_file  # noqa: E402
from quorvel_test_tools import JsonLineDriver, require_executable  # noqa: E402

TOL = 1e-4


def tolerance(ref):
    """1e-4, or more for outputs far above 1: the reference's own float32
    rounding grows with the size of the values (hidden states here are not
    normalised), and ours differs from it by no more than it differs from
    the exact result."""
    return TOL * max(1.0, ref.abs().max().item() / 3)


CLI = require_executable("QUORVEL_TENSOR_CLI", "support/tensor/tensor_cli")


class Cli(JsonLineDriver):
    def __init__(self):
        super().__init__(CLI)

    def tensor(self, request):
        reply = self.ask(**request)
        assert "error" not in reply, reply["error"]
        return torch.tensor(reply["values"], dtype=torch.float32).reshape(reply["shape"])


@pytest.fixture(scope="module")
def cli():
    c = Cli()
    yield c
    c.close()


def _randomise(model, seed):
    """Weights large enough that attention, norms and the MLP all shape the output."""
    g = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in model.named_parameters():
            if "norm" in name.lower() and name.endswith("weight"):
                p.copy_(1.0 + 0.3 * torch.randn(p.shape, generator=g))
            else:
                p.copy_(0.3 * torch.randn(p.shape, generator=g))
    return model.eval()


def _batch(lengths, vocab, seed, pad, first=None, last=None):
    g = torch.Generator().manual_seed(seed)
    width = max(lengths)
    ids = torch.full((len(lengths), width), pad, dtype=torch.long)
    mask = torch.zeros((len(lengths), width), dtype=torch.long)
    for b, n in enumerate(lengths):
        row = torch.randint(4, vocab, (n,), generator=g)
        if first is not None:
            row[0] = first
        if last is not None:
            row[-1] = last
        ids[b, :n] = row
        mask[b, :n] = 1
    return ids, mask


MB_CONFIG = dict(vocab_size=90, hidden_size=64, num_hidden_layers=5, num_attention_heads=4, intermediate_size=48,
                 max_position_embeddings=64, global_attn_every_n_layers=3, local_attention=8,
                 global_rope_theta=160000.0, local_rope_theta=10000.0, norm_eps=1e-5, pad_token_id=0)


def _ours_mb_config(c):
    out = {k: c[k] for k in ("vocab_size", "hidden_size", "num_hidden_layers", "num_attention_heads",
                             "intermediate_size", "max_position_embeddings", "global_attn_every_n_layers",
                             "local_attention", "global_rope_theta", "local_rope_theta", "pad_token_id")}
    out["layer_norm_eps"] = c["norm_eps"]
    return out


def _modernbert(tmp, seed, **over):
    c = dict(MB_CONFIG, **over)
    cfg = transformers.ModernBertConfig(
        vocab_size=c["vocab_size"], hidden_size=c["hidden_size"], num_hidden_layers=c["num_hidden_layers"],
        num_attention_heads=c["num_attention_heads"], intermediate_size=c["intermediate_size"],
        max_position_embeddings=c["max_position_embeddings"], norm_eps=c["norm_eps"],
        pad_token_id=0, bos_token_id=1, eos_token_id=2, cls_token_id=1, sep_token_id=2,
        global_attn_every_n_layers=c["global_attn_every_n_layers"], local_attention=c["local_attention"],
        global_rope_theta=c["global_rope_theta"], local_rope_theta=c["local_rope_theta"],
        attention_bias=c.get("bias", False), mlp_bias=c.get("bias", False), norm_bias=c.get("bias", False))
    model = _randomise(transformers.ModernBertModel(cfg), seed)
    d = tmp / f"mb{seed}"
    model.save_pretrained(d)
    return model, d / "model.safetensors", c


def _mb_reference(model, ids, mask):
    with torch.no_grad():
        return model(input_ids=ids, attention_mask=mask).last_hidden_state


def _assert_rows_close(ours, ref, mask):
    keep = mask.bool()
    diff = (ours[keep] - ref[keep]).abs().max().item()
    assert diff < tolerance(ref[keep]), f"max abs difference {diff}"
    assert ours[~keep].abs().max().item() == 0 if (~keep).any() else True


def _request(op, weights, config, ids, mask, **extra):
    return dict(op=op, weights=str(weights), config=config, ids=ids.tolist(), mask=mask.tolist(), **extra)


@pytest.mark.parametrize(
    "over",
    [
        {},  # global layers 0 and 3, local (window 8) elsewhere
        {"global_attn_every_n_layers": 1},  # all global
        {"local_attention": 2, "num_attention_heads": 2},  # narrowest window, wider heads
        {"bias": True},  # every optional bias present
    ],
    ids=["mixed", "all-global", "window-2", "biases"],
)
def test_modernbert_hidden_states_match(cli, tmp_path, over):
    model, weights, c = _modernbert(tmp_path, 1, **over)
    ids, mask = _batch([40, 7, 1, 23], c["vocab_size"], seed=2, pad=0, first=1, last=2)
    ours = cli.tensor(_request("modernbert", weights, _ours_mb_config(c), ids, mask))
    _assert_rows_close(ours, _mb_reference(model, ids, mask), mask)


def test_modernbert_long_rows_and_first_token(cli, tmp_path):
    """Rows of several query blocks, one at the full length."""
    model, weights, c = _modernbert(tmp_path, 3, max_position_embeddings=300)
    ids, mask = _batch([300, 261], c["vocab_size"], seed=4, pad=0, first=1)
    ref = _mb_reference(model, ids, mask)
    ours = cli.tensor(_request("modernbert", weights, _ours_mb_config(c), ids, mask))
    _assert_rows_close(ours, ref, mask)
    first = cli.tensor(_request("modernbert", weights, _ours_mb_config(c), ids, mask, first_token=True))
    assert (first - ref[:, 0]).abs().max().item() < tolerance(ref)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_modernbert_half_precision_files_and_model_prefix(cli, tmp_path, dtype):
    """Half-precision weights are widened exactly; names may carry a "model." prefix."""
    model, weights, c = _modernbert(tmp_path, 5)
    state = {("model." + k): v.to(dtype).contiguous() for k, v in load_file(weights).items()}
    half = tmp_path / "half.safetensors"
    save_file(state, half)
    model.load_state_dict({k[len("model."):]: v.float() for k, v in state.items()})
    ids, mask = _batch([12, 30], c["vocab_size"], seed=6, pad=0, first=1)
    ours = cli.tensor(_request("modernbert", half, _ours_mb_config(c), ids, mask))
    _assert_rows_close(ours, _mb_reference(model, ids, mask), mask)


XR_CONFIG = dict(vocab_size=100, hidden_size=32, num_hidden_layers=3, num_attention_heads=4, intermediate_size=37,
                 max_position_embeddings=70, type_vocab_size=2, pad_token_id=1, layer_norm_eps=1e-5,
                 hidden_act="gelu", num_labels=1)


def _xlmr(tmp, seed, **over):
    c = dict(XR_CONFIG, **over)
    cfg = transformers.XLMRobertaConfig(**c, bos_token_id=0, eos_token_id=2)
    model = _randomise(transformers.XLMRobertaForSequenceClassification(cfg), seed)
    d = tmp / f"xr{seed}"
    model.save_pretrained(d)
    return model, d / "model.safetensors", c


@pytest.mark.parametrize(
    "over",
    [{}, {"num_labels": 3}, {"hidden_act": "gelu_new"}, {"hidden_act": "relu"}],
    ids=["one-label", "three-labels", "gelu-tanh", "relu"],
)
def test_xlmr_logits_match(cli, tmp_path, over):
    model, weights, c = _xlmr(tmp_path, 7, **over)
    ids, mask = _batch([20, 5, 67, 2], c["vocab_size"], seed=8, pad=1, first=0, last=2)
    types = torch.zeros_like(ids)
    types[0, 10:20] = 1  # a second segment in the first row
    with torch.no_grad():
        ref = model(input_ids=ids, attention_mask=mask, token_type_ids=types).logits
    ours = cli.tensor(_request("xlmr", weights, c, ids, mask, type_ids=types.tolist()))
    assert ours.shape == ref.shape
    assert (ours - ref).abs().max().item() < tolerance(ref)


def test_xlmr_rows_do_not_depend_on_their_batch(cli, tmp_path):
    model, weights, c = _xlmr(tmp_path, 9)
    ids, mask = _batch([30, 4, 17], c["vocab_size"], seed=10, pad=1, first=0, last=2)
    types = torch.zeros_like(ids)
    together = cli.tensor(_request("xlmr", weights, c, ids, mask, type_ids=types.tolist()))
    for b in range(3):
        n = int(mask[b].sum())
        alone = cli.tensor(_request("xlmr", weights, c, ids[b:b + 1, :n], mask[b:b + 1, :n],
                                 type_ids=types[b:b + 1, :n].tolist()))
        assert (alone[0] - together[b]).abs().max().item() < 1e-5
