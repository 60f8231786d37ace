#!/usr/bin/python3
"""Renders the report templates with Debian's python3-jinja2 for every case in cases/ and
writes the text to golden/<case>.rst.

The goldens are committed; run this only after a deliberate change of the templates, and
read the differences before committing them. The render variables are built here as the
report generator builds them, independently of the library:

    /usr/bin/python3 tests/reporting/render_goldens.py [--templates DIR] [CASE...]

--templates renders from another copy of the templates (one written out from the report's
description, kept outside the repository) instead of resources/report/templates.
"""

import base64
import hashlib
import json
import math
import pathlib
import re
import sys

import jinja2

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
TEMPLATES = ROOT / "resources" / "report" / "templates"
LANGUAGE = ROOT / "resources" / "language"

# The fixed directories and date every case renders with.
TMPDIR = "/tmp/kalvor-img"
TMPDIR_RSTPDF = "/tmp/kalvor-res"
DATE = "2026-12-15 09:30:00"


class Text:
    """The snippet tree of one language, read through get(*keys)."""

    def __init__(self, code):
        self.tree = json.loads((LANGUAGE / f"{code}.json").read_text(encoding="utf-8"))

    def get(self, *keys):
        node = self.tree
        for key in keys:
            if not isinstance(node, dict) or key not in node:
                raise RuntimeError(f"Invalid selector for accessing language snippets: {keys!r}")
            node = node[key]
        if isinstance(node, dict):
            raise RuntimeError(f"Invalid selector for accessing language snippets: {keys!r}")
        return node


def fsencode(identifier):
    data = identifier.encode("utf-8")
    stem = base64.b32encode(data).decode("ascii").rstrip("=")
    return stem if len(stem) <= 150 else hashlib.md5(data).hexdigest()


INLINE = re.compile(r"([\\*`|_])")
ENUMERATOR = re.compile(r"^([0-9]+[.)]|\([0-9]+\))( |$)")


def rst(value):
    text = str(value)
    text = re.sub(r"[\r\n\v\f\x85\u2028\u2029]", " ", text)
    text = INLINE.sub(r"\\\1", text)
    stripped = text.lstrip(" \t")
    lead = len(text) - len(stripped)
    if stripped and (stripped[0] in "!\"#$%&'()+,-./:;<=>?@[]^{}~" or ENUMERATOR.match(stripped)):
        text = text[:lead] + "\\" + stripped
    return text


def variables(case):
    config = case["config"]
    result = json.loads(json.dumps(case["result"]))
    performance_result = result.pop("performance", None)
    rating_enums = {key: entry["rating_enum"] for key, entry in result.items() if entry["active"]}
    return dict(
        mode=config["task"],
        binary_positive_label=config.get("task_settings", {}).get("binary_positive_label"),
        iou_thresholds=config.get("task_settings", {}).get("detection_bbox_ious", []),
        metadata=case["metadata"],
        result=result,
        rating_enums=rating_enums,
        performance_result=performance_result,
        date=DATE,
        text=Text(config.get("language", "en")),
        tmpdir=TMPDIR,
        tmpdir_rstpdf=TMPDIR_RSTPDF,
        fsencode=fsencode,
    )


def main():
    args = sys.argv[1:]
    folder = TEMPLATES
    if args[:1] == ["--templates"]:
        folder = pathlib.Path(args[1])
        args = args[2:]
    templates = {p.name: p.read_text(encoding="utf-8") for p in folder.glob("*.rst.jinja2")}
    env = jinja2.Environment(loader=jinja2.DictLoader(templates), undefined=jinja2.StrictUndefined)
    env.filters["rst"] = rst
    names = args or sorted(p.stem for p in (HERE / "cases").glob("*.json"))
    for name in names:
        case = json.loads((HERE / "cases" / f"{name}.json").read_text(encoding="utf-8"))
        text = env.get_template("template.rst.jinja2").render(**variables(case))
        (HERE / "golden" / f"{name}.rst").write_text(text, encoding="utf-8")
        print(f"golden/{name}.rst")


if __name__ == "__main__":
    main()
