#!/usr/bin/env python3
"""Compares a capture (raw s16le stereo) with the decoded PCM it should hold.

Both are aligned at their first non-zero frame; then every place where the
capture stops following the PCM is a gap: a run of zeros (or a jump), after
which the capture goes on with the PCM from some later frame. Prints one line:

  gaps=N zeros_ms=Z lost_ms=L wrong=W matched=M of=T [AT:+ZEROS/-LOST ...]

gaps: discontinuities; zeros_ms: silence inserted; lost_ms: PCM never heard;
wrong: 1 when the capture stops matching the PCM anywhere for good (wrong
samples); matched/of: PCM frames heard bit for bit, and the PCM's length
(from its first sound); then each gap: where in the PCM, the silence
inserted and the PCM lost, in ms. With --limit N only the first N frames of the PCM
count (the capture of a stopped player).
"""
import sys

FRAME = 4
RESYNC = 64  # frames that must match again after a gap


def first_sound(b):
    for i in range(0, len(b) - 1, 2):
        if b[i] or b[i + 1]:
            return i // FRAME
    return None


def first_diff(a, b, n):
    """First frame index < n where a and b differ (memoryviews of frames), else n."""
    lo = 0
    while lo < n:
        step = min(65536, n - lo)
        if a[lo * FRAME:(lo + step) * FRAME] == b[lo * FRAME:(lo + step) * FRAME]:
            lo += step
            continue
        hi = lo + step
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if a[lo * FRAME:mid * FRAME] == b[lo * FRAME:mid * FRAME]:
                lo = mid
            else:
                hi = mid
        return lo
    return n


def analyse(rec, pcm, rate, limit=None):
    rs, ps = first_sound(rec), first_sound(pcm)
    if rs is None or ps is None:
        return dict(gaps=0, zeros=0, lost=0, wrong=1, matched=0, total=0, where=[])
    r = memoryview(rec)[rs * FRAME:]
    p = memoryview(pcm)[ps * FRAME:]
    rn, pn = len(r) // FRAME, len(p) // FRAME
    if limit is not None:
        pn = min(pn, limit)
    i = j = 0
    gaps = zeros = lost = matched = wrong = 0
    where = []
    zero = bytes(FRAME)
    while i < pn and j < rn:
        n = min(pn - i, rn - j)
        d = first_diff(p[i * FRAME:], r[j * FRAME:], n)
        matched += d
        i += d
        j += d
        if i >= pn or j >= rn:
            break
        z = 0
        while j + z < rn and r[(j + z) * FRAME:(j + z + 1) * FRAME] == zero:
            z += 1
        if j + z >= rn:
            break  # the capture ends in silence (a stopped player)
        want = bytes(r[(j + z) * FRAME:(j + z + RESYNC) * FRAME])
        k = bytes(p[i * FRAME:min(pn, i + 10 * rate) * FRAME]).find(want)
        while k >= 0 and k % FRAME:
            k = bytes(p[i * FRAME:min(pn, i + 10 * rate) * FRAME]).find(want, k + 1)
        if k < 0:
            wrong = 1
            break
        gaps += 1
        where.append("%.0fms:+%.1f/-%.1f" % (i * 1000.0 / rate, z * 1000.0 / rate, (k // FRAME) * 1000.0 / rate))
        zeros += z
        lost += k // FRAME
        i += k // FRAME
        j += z
    return dict(gaps=gaps, zeros=zeros, lost=lost, wrong=wrong, matched=matched, total=pn, where=where)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    limit = None
    for a in sys.argv[1:]:
        if a.startswith("--limit="):
            limit = int(a.split("=", 1)[1])
    if len(args) != 3:
        sys.exit("usage: pcm_gaps.py CAPTURE.raw DECODED.raw RATE [--limit=FRAMES]")
    rec = open(args[0], "rb").read()
    pcm = open(args[1], "rb").read()
    rate = int(args[2])
    a = analyse(rec, pcm, rate, limit)
    print("gaps=%d zeros_ms=%.1f lost_ms=%.1f wrong=%d matched=%d of=%d%s" %
          (a["gaps"], a["zeros"] * 1000.0 / rate, a["lost"] * 1000.0 / rate, a["wrong"], a["matched"], a["total"],
           "".join(" " + w for w in a["where"])))


if __name__ == "__main__":
    main()
