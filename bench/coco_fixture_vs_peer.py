#!/usr/bin/python3
"""usage: bench/coco_fixture_vs_peer.py convert GT.json RESULTS.json OUT_DIR
       bench/coco_fixture_vs_peer.py compare GT.json RESULTS.json KALVOR_RESULT.json

A COCO ground-truth file and a COCO bbox results file (such as faster-coco-eval's
tests/dataset/cocoapi/instances_val2014_100.json and
instances_val2014_fakebbox100_results.json) side by side with this library.

convert  writes OUT_DIR/config.yaml, annotations.json and predictions.json for `evaluate`
         (detection, xywh boxes, every category of either file a class, the ten IoU
         thresholds 0.50 .. 0.95, the performance aspect alone). Crowd objects are left out:
         COCO ignores them, this library has no such notion.
compare  prints, per IoU threshold, TP, FP, FN, the macro precision and recall and the AP
         of `evaluate --result` (KALVOR_RESULT.json) next to the per-image greedy matches of
         pycocotools (evaluateImg: detections in falling score, each taking the unmatched
         object of highest IoU, at most 100 per image), computed on faster-coco-eval's IoUs;
         the COCO recall is checked against faster-coco-eval's own, and its 101-point AP
         printed beside an uninterpolated one. Classes whose true-positive counts differ are
         listed. Crowd objects are removed on the COCO side too.

Not part of CI; needs numpy and a faster-coco-eval built locally (PYTHONPATH pointing at it):
  PYTHONPATH=/path/to/faster_coco_eval /usr/bin/python3 bench/coco_fixture_vs_peer.py ...
"""
import sys

if len(sys.argv) != 5 or sys.argv[1] not in ("convert", "compare"):
    print(__doc__.strip())
    sys.exit(0 if "-h" in sys.argv[1:] or "--help" in sys.argv[1:] else 2)

import json
import os
from collections import defaultdict

THRESHOLDS = [0.5, 0.55, 0.6, 0.65, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95]


def load(gt_path, results_path):
    with open(gt_path, encoding="utf-8") as f:
        gt = json.load(f)
    with open(results_path, encoding="utf-8") as f:
        dt = json.load(f)
    gt["annotations"] = [a for a in gt["annotations"] if not a.get("iscrowd", 0)]
    return gt, dt


def classes_of(gt, dt):
    return sorted({a["category_id"] for a in gt["annotations"]} | {d["category_id"] for d in dt})


def table(columns, index):
    return json.dumps({name: {str(i): v for i, v in zip(index, values)} for name, values in columns.items()})


def convert(gt, dt, out):
    os.makedirs(out, exist_ok=True)
    images = {im["id"]: im for im in gt["images"]}
    names = {i: f"img{i}" for i in images}
    annotations = {"__meta__": json.dumps({
        "width": {names[i]: images[i]["width"] for i in sorted(images)},
        "height": {names[i]: images[i]["height"] for i in sorted(images)}})}
    predictions = {}
    for side, rows, out_tables, label in (("gt", gt["annotations"], annotations, "target"),
                                          ("dt", dt, predictions, "labels")):
        by_image = defaultdict(list)
        for r in rows:
            by_image[r["image_id"]].append(r)
        for i in sorted(by_image):
            rs = by_image[i]
            columns = {label: [r["category_id"] for r in rs]}
            if side == "dt":
                columns["confidence"] = [r["score"] for r in rs]
            for k, name in enumerate(("xmin", "ymin", "width", "height")):
                columns[name] = [r["bbox"][k] for r in rs]
            out_tables[names[i]] = table(columns, range(len(rs)))
    with open(os.path.join(out, "annotations.json"), "w", encoding="utf-8") as f:
        json.dump(annotations, f)
    with open(os.path.join(out, "predictions.json"), "w", encoding="utf-8") as f:
        json.dump(predictions, f)
    outside = sum(1 for r in gt["annotations"] + dt
                  if r["bbox"][0] < 0 or r["bbox"][1] < 0
                  or r["bbox"][0] + r["bbox"][2] > images[r["image_id"]]["width"]
                  or r["bbox"][1] + r["bbox"][3] > images[r["image_id"]]["height"])
    with open(os.path.join(out, "config.yaml"), "w", encoding="utf-8") as f:
        f.write("meta:\n  model: {name: fakebbox100, revision: '1'}\n  dataset: {name: val2014-100, revision: '1'}\n")
        f.write("task: detection\nlanguage: en\ntask_settings:\n")
        f.write(f"  distinct_classes: {classes_of(gt, dt)}\n  detection_bbox_format: xywh\n")
        f.write(f"  detection_bbox_ious: {THRESHOLDS}\n  detection_bbox_matching: exclusive\n")
        # COCO takes boxes as they are; a box past its image is tolerated here (its IoU is
        # taken on its part inside the image).
        f.write(f"  detection_bbox_clipping: '{'100%' if outside else ''}'\n")
        f.write("performance: {examine: true}\n")
    print(f"{len(annotations) - 1} images with objects, {len(predictions)} with predictions, "
          f"{len(gt['annotations'])} objects (crowd removed), {len(dt)} predictions, {outside} boxes past their image")


def step_ap(scores_tp, n_gt):
    """Uninterpolated AP: sum over distinct scores of (R_k - R_{k-1}) * P_k."""
    if n_gt == 0 or not scores_tp:
        return 0.0
    order = sorted(range(len(scores_tp)), key=lambda i: -scores_tp[i][0])
    ap, tp, prev_recall, k = 0.0, 0, 0.0, 0
    while k < len(order):
        s = scores_tp[order[k]][0]
        while k < len(order) and scores_tp[order[k]][0] == s:
            tp += scores_tp[order[k]][1]
            k += 1
        recall = tp / n_gt
        ap += (recall - prev_recall) * (tp / k)
        prev_recall = recall
    return ap


def compare(gt, dt, result_path):
    import numpy as np
    from faster_coco_eval import COCO, COCOeval_faster

    categories = [{"id": c} for c in classes_of(gt, dt)]
    gt_file = {"images": gt["images"], "annotations": gt["annotations"], "categories": categories}
    coco_gt = COCO(gt_file)
    coco_dt = coco_gt.loadRes(dt)
    ev = COCOeval_faster(coco_gt, coco_dt, "bbox", print_function=lambda *a: None)
    ev.params.iouThrs = np.array(THRESHOLDS)
    ev.evaluate()
    ev.accumulate()
    p = ev.params
    cats = list(p.catIds)
    n_gt = {c: 0 for c in cats}
    n_dt = {c: 0 for c in cats}
    for a in gt["annotations"]:
        n_gt[a["category_id"]] += 1
    # pycocotools' evaluateImg on faster-coco-eval's IoUs (dt sorted by score, at most
    # maxDets[-1] per image and class; no crowd, area range "all": nothing ignored).
    dts = defaultdict(list)
    for d in coco_dt.dataset["annotations"]:
        dts[d["image_id"], d["category_id"]].append(d)
    tp_of = [{c: [] for c in cats} for _ in THRESHOLDS]  # (score, 1/0) per detection
    for (img, cat), ious in ev.ious.items():
        ds = sorted(dts.get((img, cat), []), key=lambda d: -d["score"])[: p.maxDets[-1]]
        n_dt[cat] += len(ds)
        n_g = len([a for a in gt["annotations"] if a["image_id"] == img and a["category_id"] == cat])
        ious = np.asarray(ious) if len(ds) and n_g else np.zeros((len(ds), n_g))
        for t, thr in enumerate(THRESHOLDS):
            taken = [False] * n_g
            for di, d in enumerate(ds):
                best, m = min(thr, 1 - 1e-10), -1
                for g in range(n_g):
                    if taken[g] or ious[di, g] < best:
                        continue
                    best, m = ious[di, g], g
                if m >= 0:
                    taken[m] = True
                tp_of[t][cat].append((d["score"], 1 if m >= 0 else 0))
    with open(result_path, encoding="utf-8") as f:
        result = json.load(f)["performance"]
    print("IoU   | side    |   TP |   FP |   FN | precision | recall |     AP | COCO 101-pt AP")
    for t, thr in enumerate(THRESHOLDS):
        entry = result[f"iou_{thr:.4f}"]
        heights = entry["bar_chart_detection_performance"]["height"]
        k = len(cats)
        kal_p, kal_r = heights[:k], heights[k: 2 * k]
        kal_tp = {c: round(kal_r[i] * n_gt[c]) for i, c in enumerate(cats)}
        coco_tp = {c: sum(f for _, f in tp_of[t][c]) for c in cats}
        for side, tp in (("kalvor", kal_tp), ("COCO", coco_tp)):
            TP = sum(tp.values())
            FP = sum(n_dt[c] - tp[c] for c in cats)
            FN = sum(n_gt[c] - tp[c] for c in cats)
            if side == "kalvor":
                prec, rec, ap = entry["precision"], entry["recall"], entry["ap"]
                coco_ap = ""
            else:
                prec = np.mean([tp[c] / n_dt[c] for c in cats if n_dt[c]])
                rec = np.mean([tp[c] / n_gt[c] for c in cats if n_gt[c]])
                ap = np.mean([step_ap(tp_of[t][c], n_gt[c]) for c in cats if n_gt[c]])
                pr = ev.eval["precision"][t, :, :, 0, -1]
                per_class = [pr[:, i][pr[:, i] > -1].mean() for i in range(k) if n_gt[cats[i]]]
                coco_ap = f"{np.mean(per_class):.4f}"
                own = ev.eval["recall"][t, :, 0, -1]
                mine = [tp[c] / n_gt[c] if n_gt[c] else -1 for c in cats]
                assert np.allclose(own, mine), "the greedy matches disagree with faster-coco-eval's recall"
            print(f"{thr:.2f}  | {side:7} | {TP:4} | {FP:4} | {FN:4} | {prec:9.4f} | {rec:6.4f} | {ap:6.4f} | {coco_ap}")
        differ = [f"class {c}: {kal_tp[c]} vs {coco_tp[c]}" for c in cats if kal_tp[c] != coco_tp[c]]
        if differ:
            print(f"      true positives differ: {', '.join(differ)}")


def main():
    gt, dt = load(sys.argv[2], sys.argv[3])
    if sys.argv[1] == "convert":
        convert(gt, dt, sys.argv[4])
    else:
        compare(gt, dt, sys.argv[4])


if __name__ == "__main__":
    main()
