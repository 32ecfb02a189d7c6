"""Texts for the reference checks: fixed samples in many scripts and
seeded random mixtures."""

import random

SAMPLES = [
    "Hello world",
    "The quick brown fox jumps over the lazy dog.",
    "Ünïcödé àccénts: café, naïve, résumé, Ångström",
    "Привет, как дела? Ёлка и йогурт.",
    "Γειά σου Κόσμε· ΣΟΦΙΑ σοφίας",
    "مرحبا بالعالم، كيف حالك؟",
    "שָׁלוֹם עוֹלָם",
    "नमस्ते दुनिया, क्षत्रिय",
    "สวัสดีชาวโลก ภาษาไทย",
    "你好，世界！这是中文。",
    "日本語のテキスト、カタカナとひらがな。",
    "한국어 텍스트입니다",
    "emoji 😀🎉 family 👩‍👩‍👧‍👦 flag 🇫🇷 skin 👍🏽",
    "combining e\u0301 a\u0308 o\u0302\u0323 n\u0303\u0303\u0303\u0303",
    "control \x00\x01\x07 bell\x1b[0m \x7f\x85 text",
    "",
    " ",
    "   \t\n  ",
    "multiple   spaces    here  ",
    "  leading and trailing  ",
    "ﬁ ligature ① ｆｕｌｌ ｗｉｄｔｈ ＡＢＣ ㍿ ℌ",
    "numbers 12345 ٣٤٥ ²³ ½ Ⅻ 3.14159",
    "it's we're they'll I'd you've she's",
    "<s> special </s> tokens <mask> [CLS] [SEP] [MASK]",
    "zero\u200bwidth\u200djoiner\ufeffbom",
    "\u00a0nbsp\u3000ideographic\u2028line\u2029para",
    "İstanbul ΣΑΣ straße ǅungla ẞ",
    "a" * 300,
    "tab\tseparated\tvalues\t",
    "line\nbreaks\r\nwindows\rmac",
    "mixed 中文 and English 混合 text",
    "https://example.com/path?q=1&r=2#frag user@example.org",
    "code: def f(x): return x**2  # comment {}[]()<>",
    "punctuation!!! ??? ... --- ''' \"\" ¿¡ «» „“ 【】",
    "\ufffd replacement \U0001F600\U0010FFFF private \ue000",
    "ɤ Ꞔ ꟓ rare letters Ʞ ʮ",
    "supercalifragilisticexpialidocious antidisestablishmentarianism",
    "_under_score_ and-hyphen-ated and CamelCaseWords",
]

POOL = (
    list(range(0x20, 0x7F)) * 3
    + list(range(0xC0, 0x180))
    + list(range(0x300, 0x370))
    + list(range(0x391, 0x3CA))
    + list(range(0x410, 0x450))
    + list(range(0x5D0, 0x5EB))
    + list(range(0x620, 0x64B))
    + list(range(0x900, 0x97F))
    + list(range(0xE01, 0xE3B))
    + list(range(0x3041, 0x3097))
    + list(range(0x4E00, 0x4E80))
    + list(range(0xAC00, 0xAC40))
    + list(range(0xFF01, 0xFF5F))
    + list(range(0x1F600, 0x1F650))
    + [0x09, 0x0A, 0x0D, 0x0B, 0x0C, 0xA0, 0x1680, 0x2000, 0x200B, 0x200D, 0x2028, 0x3000, 0xFEFF, 0x00, 0x1F]
    + [0xFB01, 0x2460, 0x00BD, 0x2163, 0x212B, 0x1E9E, 0x0130, 0x03A3]
)


def random_texts(count, seed, max_len=60):
    rng = random.Random(seed)
    out = []
    for _ in range(count):
        n = rng.randint(1, max_len)
        s = "".join(chr(rng.choice(POOL)) for _ in range(n))
        # Word-like runs so models see known pieces too.
        if rng.random() < 0.5:
            words = rng.sample(SAMPLES[:14], 2)
            s = words[0] + " " + s + " " + words[1]
        out.append(s)
    return out


def training_corpus():
    lines = []
    for s in SAMPLES:
        lines.extend([s] * 5)
    lines.extend(random_texts(400, seed=7, max_len=40))
    return lines


def texts():
    return SAMPLES + random_texts(150, seed=11)
