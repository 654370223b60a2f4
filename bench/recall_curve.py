"""Reading a recall/QPS curve (one point per ef, in ef order) at a target
recall, shared by the benchmarks that compare libraries at equal recall."""
from __future__ import annotations

import math


def qps_at(curve: list[tuple[float, float]], target: float) -> float | None:
    """QPS at `target` recall on a curve of (recall, qps) points in ef order,
    interpolating log(QPS) linearly in recall between the two points around the
    first crossing. None when the curve never reaches the target."""
    for (r0, q0), (r1, q1) in zip(curve, curve[1:]):
        if r0 >= target:
            return q0
        if r0 < target <= r1:
            w = (target - r0) / (r1 - r0)
            return math.exp(math.log(q0) + w * (math.log(q1) - math.log(q0)))
    if curve and curve[0][0] >= target:
        return curve[0][1]
    return None


def fmt_qps(curve: list[tuple[float, float]], target: float) -> str:
    q = qps_at(curve, target)
    if q is None:
        return "not reached"
    # The lowest ef already beats the target: its QPS is a lower bound.
    return (">= " if curve[0][0] > target else "") + f"{q:,.0f}"


def ef_at(points: list[tuple[int, float]], target: float) -> int | None:
    """The ef at which a sweep of (ef, recall) points in ef order reaches
    `target` recall: ef interpolated linearly in recall between the two points
    around the first crossing and rounded up. None when never reached."""
    for (e0, r0), (e1, r1) in zip(points, points[1:]):
        if r0 >= target:
            return e0
        if r0 < target <= r1:
            return math.ceil(e0 + (target - r0) / (r1 - r0) * (e1 - e0))
    if points and points[-1][1] >= target:
        return points[-1][0]
    return None
