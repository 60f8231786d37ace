#!/usr/bin/python3
"""usage: bench/peer_coco_eval.py CASE_DIR [--pandas]

Peer for a whole detection run: the two table files of one of bench/whole_run_bench.cpp's
detection cases (kept with KALVOR_BENCH_DATA=DIR) read, turned into COCO ground truth and
results, and evaluated by faster-coco-eval (bbox, ten IoU thresholds 0.50 .. 0.95), as a
host without this library would. Each image's table text is read with the json module
(column -> row label -> value); with --pandas with pandas.read_json instead, which costs
about 4 ms per table. Not part of CI; needs a faster-coco-eval built locally (PYTHONPATH
pointing at it) and, for --pandas, Debian's python3-pandas.
  PYTHONPATH=/path/to/faster_coco_eval /usr/bin/python3 bench/peer_coco_eval.py CASE_DIR [--pandas]
Prints the wall and CPU seconds of reading, converting and evaluating, and the peak RSS, then
COCO's AP as the headline line (bench/peer_headline.py).
"""
import sys

# --help answers before anything beyond sys is imported: the modules it needs are not
# installed everywhere.
if "-h" in sys.argv[1:] or "--help" in sys.argv[1:]:
    print(__doc__.strip())
    sys.exit(0)

import io
import json
import os
import resource
import time

from faster_coco_eval import COCO, COCOeval_faster

from peer_headline import print_headline


# Each table as column name -> list of values in row order.
def read_tables(path, with_pandas):
    with open(path, encoding="utf-8") as f:
        members = json.load(f)
    if with_pandas:
        import pandas as pd

        return {key: {name: column.tolist() for name, column in pd.read_json(io.StringIO(text)).items()}
                for key, text in members.items()}
    return {key: {name: list(cells.values()) for name, cells in json.loads(text).items()}
            for key, text in members.items()}


def main():
    case = sys.argv[1]
    with_pandas = "--pandas" in sys.argv[2:]
    wall0, cpu0 = time.perf_counter(), time.process_time()
    annotations = read_tables(os.path.join(case, "annotations.json"), with_pandas)
    predictions = read_tables(os.path.join(case, "predictions.json"), with_pandas)
    wall_read, cpu_read = time.perf_counter() - wall0, time.process_time() - cpu0

    meta = annotations.pop("__meta__")
    with open(os.path.join(case, "annotations.json"), encoding="utf-8") as f:
        meta_rows = list(json.loads(json.load(f)["__meta__"])["width"].keys())
    sizes = {name: (w, h) for name, w, h in zip(meta_rows, meta["width"], meta["height"])}
    ids = {name: i for i, name in enumerate(sorted(annotations))}
    images = [{"id": ids[name], "width": float(sizes[name][0]), "height": float(sizes[name][1])} for name in ids]
    gt, dt = [], []
    for name, table in annotations.items():
        for t, x0, y0, x1, y1 in zip(table["target"], table["xmin"], table["ymin"], table["xmax"], table["ymax"]):
            w, h = x1 - x0, y1 - y0
            gt.append({"id": len(gt) + 1, "image_id": ids[name], "category_id": int(t), "bbox": [x0, y0, w, h],
                       "area": w * h, "iscrowd": 0})
    for name, table in predictions.items():
        if name not in ids or not table.get("labels"):
            continue
        for c, s, x0, y0, x1, y1 in zip(table["labels"], table["confidence"], table["xmin"], table["ymin"],
                                        table["xmax"], table["ymax"]):
            dt.append({"image_id": ids[name], "category_id": int(c), "bbox": [x0, y0, x1 - x0, y1 - y0],
                       "score": float(s)})
    categories = [{"id": c} for c in sorted({a["category_id"] for a in gt} | {d["category_id"] for d in dt})]
    coco_gt = COCO({"images": images, "annotations": gt, "categories": categories})
    coco_dt = coco_gt.loadRes(dt)
    evaluation = COCOeval_faster(coco_gt, coco_dt, "bbox", print_function=lambda *a: None)
    evaluation.evaluate()
    evaluation.accumulate()
    evaluation.summarize()
    wall, cpu = time.perf_counter() - wall0, time.process_time() - cpu0
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"faster-coco-eval whole run {case}: wall {wall:.2f} s, CPU {cpu:.2f} s (reading: wall {wall_read:.2f} s, "
          f"CPU {cpu_read:.2f} s, {'pandas' if with_pandas else 'json'}), {len(gt)} objects, {len(dt)} detections, AP50:95 {evaluation.stats[0]:.4f}, "
          f"peak RSS {peak_mb:.0f} MB")
    # COCO's AP: 101-point interpolated, averaged over the IoU thresholds, and at 0.5 and 0.75.
    print_headline({"ap_coco": evaluation.stats[0], "ap_coco_50": evaluation.stats[1],
                    "ap_coco_75": evaluation.stats[2]})


if __name__ == "__main__":
    main()
