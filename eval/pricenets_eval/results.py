"""A command's results as one self-describing document, the figures of
--json and the source of every table: the program, the seed, the options
that shape the figures, each file's figures at each seed and over its
seeds, and the judgement of all the files together (the footer). Results
saved by earlier runs (on other machines, say) are read back and merged
here, so that a merged table is made exactly as one run's is.

Over a file's seeds: the median skill and its range, how many seeds beat
the best baseline, and the verdict significance.over_seeds gives (beats
only when every seed does, loses when none does, mixed otherwise); a file
with a failed run at any seed is failed. closecast's p-value is the
Diebold-Mariano test's against the best baseline, the median over the
seeds; adjusted for the files judged (Holm, Benjamini-Hochberg) over the
files that have one. The dense programs' figures are in-sample and carry
no p-value."""

from . import significance
from .errors import Failure, shown
from .scoring import as_printed

SCHEMA = 1
NAME = "pricenets-eval"
# The footer counts these verdicts one by one and the others together.
MAIN_WORDS = ("beats", "loses", "mixed")
# What a table is made from, of each file and each seed.
FILE_KEYS = {"file", "figures_are", "check", "verdict", "count", "model_rmse", "best_baseline", "best_baseline_rmse",
             "median_skill", "skill_range", "seeds_beating", "diverged_seeds", "flat_seeds", "failed_seeds",
             "p_value", "p_below_0.05", "p_defined", "follows_yesterday_seeds", "seeds"}
SEED_KEYS = {"seed", "verdict", "warnings"}


def _seed_entry(outcome, kept):
    """One run's figures: its seed, its verdict and every figure."""
    seed = outcome.seed
    entry = {"seed": seed.seconds if seed else None, "clock_frozen": seed.frozen if seed else None}
    result = outcome.result
    if result is None:
        entry.update({"verdict": "failed", "count": kept, "failure": str(outcome.failure), "warnings": []})
        return entry
    s = result.summary
    tests = result.tests
    entry.update({"verdict": s.verdict, "count": s.count,
                  "model_rmse": as_printed("%.6f", s.model_rmse), "best_baseline": s.best_name,
                  "best_baseline_rmse": as_printed("%.6f", s.best_rmse),
                  "skill": None if s.verdict == "undecided" else as_printed("%.4f", s.skill),
                  "skill_interval": s.skill_interval(),
                  "p_value": tests.p_value(s.best_name) if tests is not None and s.best_name in
                  dict(tests.against) else None,
                  "follows_yesterday": tests.following.follows if tests is not None else None,
                  "warnings": list(result.warnings), "figures": result.figures})
    return entry


def _median(values):
    known = [v for v in values if v is not None]
    return significance.median(known) if known else None


def file_entry(module, row):
    """A file's entry: its check, each seed's figures, and the figures
    over its seeds."""
    check = row.item.check
    entry = {"file": row.item.shown, "figures_are": module.FIGURES, "check": check.as_json(),
             "converted_from": getattr(row.item, "converted", None)}
    seeds = [] if check.errors else [_seed_entry(o, check.kept) for o in row.outcomes]
    ran = [s for s in seeds if s["verdict"] != "failed"]
    over = significance.over_seeds((s["seed"], s["verdict"], s["skill"]) for s in ran)
    if check.errors:
        verdict = "misread"
    elif len(ran) < len(seeds):
        verdict = "failed"
    else:
        verdict = over.verdict
    first = ran[0] if ran else {}
    p_median, below, defined = significance.p_over_seeds([s["p_value"] for s in ran])
    entry.update({
        "verdict": verdict, "count": seeds[0]["count"] if seeds else check.kept,
        "model_rmse": _median([s["model_rmse"] for s in ran]),
        "best_baseline": first.get("best_baseline"), "best_baseline_rmse": first.get("best_baseline_rmse"),
        "median_skill": over.median_skill, "skill_range": list(over.skill_range) if over.skill_range else None,
        "seeds_beating": over.beating, "diverged_seeds": over.diverged, "flat_seeds": over.flat,
        "failed_seeds": [s["seed"] for s in seeds if s["verdict"] == "failed"],
        "p_value": p_median, "p_below_0.05": below, "p_defined": defined, "p_holm": None, "p_bh": None,
        "follows_yesterday_seeds": [s["seed"] for s in ran if s["follows_yesterday"]],
        "seeds": seeds})
    return entry


def document(opts, seed, module, rows):
    """The whole command's results; seed the command's first seed (None: a
    saved report was read)."""
    doc = {"schema": SCHEMA, "command": NAME, "program": opts.program, "unit": module.UNIT,
           "seed": seed.seconds if seed else None, "clock_frozen": seed.frozen if seed else None,
           "options": options_of(opts), "files": [file_entry(module, row) for row in rows]}
    judge(doc)
    return doc


def options_of(opts):
    """The options that shape the figures: results made with other ones are
    not judged together."""
    return {"seeds": opts.seeds or 1, "windows": opts.windows}


def judge(doc):
    """The files judged together: their p-values adjusted for how many have
    one, and the footer's figures."""
    files = doc["files"]
    pvalues = [f["p_value"] for f in files]
    for f, h, b in zip(files, significance.holm(pvalues), significance.benjamini_hochberg(pvalues)):
        f["p_holm"], f["p_bh"] = h, b
    skills = [f["median_skill"] for f in files if f["verdict"] not in ("misread", "failed")]
    sign = significance.files_sign_test(skills)
    words = [f["verdict"] for f in files]
    other = {}
    for w in words:
        if w not in MAIN_WORDS:
            other[w] = other.get(w, 0) + 1
    windows = doc["options"]["windows"] or 1
    doc["footer"] = {
        "files": len(files), "seeds": doc["options"]["seeds"], "windows": windows,
        "runs": sum(len(f["seeds"]) for f in files) * windows,
        "median_skill": _median(skills),
        "verdicts": dict({w: words.count(w) for w in MAIN_WORDS}, other=sum(other.values())),
        "other_verdicts": dict(sorted(other.items())),
        "sign_test": {"positive": sign.beating, "judged": sign.judged, "p_value": sign.p_value},
        "in_sample": any(f["figures_are"] == "in-sample" for f in files),
    }


# ---------------------------------------------------------------------------
# Results saved by earlier runs

def _load(path):
    try:
        with open(path, "rb") as fh:
            data = fh.read(1 << 30)
    except OSError as e:
        raise Failure("cannot read %s: %s" % (shown(path), e.strerror or e), 2)
    try:
        import json
        doc = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise Failure("%s is not the JSON of a pricenets-eval --json run" % shown(path), 2)
    if not isinstance(doc, dict) or doc.get("command") != NAME or not isinstance(doc.get("files"), list) \
            or "footer" not in doc:
        raise Failure("%s is not the results of a pricenets-eval --json run (no schema, program and "
                      "files)" % shown(path), 2)
    if doc.get("schema") != SCHEMA:
        raise Failure("%s has results of schema %r; this pricenets-eval reads schema %d"
                      % (shown(path), doc.get("schema"), SCHEMA), 2)
    for f in doc["files"]:
        if not isinstance(f, dict) or not FILE_KEYS <= set(f) or not isinstance(f["seeds"], list) or \
                not all(isinstance(s, dict) and SEED_KEYS <= set(s) for s in f["seeds"]):
            raise Failure("%s: the results of a file are not whole" % shown(path), 2)
    return doc


def merge(paths):
    """The results in paths (each a --json output) as one document, judged
    anew over all their files; results of other programs or options, or of
    another schema, are refused."""
    docs = [_load(path) for path in paths]
    first = docs[0]
    for path, doc in zip(paths[1:], docs[1:]):
        for key, what in (("program", "programs"), ("options", "options")):
            if doc.get(key) != first.get(key):
                raise Failure("cannot merge %s and %s: their %s differ (%s and %s)"
                              % (shown(paths[0]), shown(path), what, _said(first.get(key)), _said(doc.get(key))), 2)
    seeds = {doc.get("seed") for doc in docs}
    merged = {"schema": SCHEMA, "command": NAME, "program": first["program"], "unit": first["unit"],
              "seed": seeds.pop() if len(seeds) == 1 else None,
              "clock_frozen": all(doc.get("clock_frozen") for doc in docs),
              "options": first["options"], "merged_from": [shown(p) for p in paths],
              "files": [f for doc in docs for f in doc["files"]]}
    try:
        judge(merged)
    except (KeyError, TypeError, ValueError, AttributeError):
        raise Failure("cannot merge: the results in %s are not whole" % ", ".join(shown(p) for p in paths), 2)
    return merged


def _said(value):
    if isinstance(value, dict):
        return ", ".join("%s %s" % (k, "none" if v is None else v) for k, v in sorted(value.items()))
    return "none" if value is None else str(value)
