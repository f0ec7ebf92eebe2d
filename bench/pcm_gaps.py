#!/usr/bin/env python3
"""Compares a capture with the decoded PCM it should hold.

Each file is raw s16le stereo or a WAV file (16-bit stereo PCM; its header is
not taken for sound). Both are aligned at their first non-zero frame; then
every place where the capture stops following the PCM is a gap: perhaps a run
of zeros, perhaps frames found nowhere in the PCM (foreign), after which the
capture goes on with the PCM from another frame, later (a forward jump: PCM
never heard) or earlier (a backward jump: PCM heard again). Prints one line:

  gaps=N zeros_ms=Z lost_ms=L back_ms=B foreign_ms=F wrong=W matched=M of=T [GAP ...]

gaps: discontinuities; zeros_ms: silence inserted; lost_ms: PCM jumped over
forward; back_ms: PCM jumped back over (heard again); foreign_ms: frames that
are nowhere in the PCM; wrong: 1 when the capture stops matching the PCM for
good; matched/of: capture frames that follow the PCM bit for bit, and the
PCM's length (from its first sound); then each gap as AT:+ZEROS>JUMP (forward)
or AT:+ZEROS<JUMP (backward), with ~FOREIGN when there were foreign frames,
all in ms, AT being the PCM's position where the capture left it. RATE may be
left out when either file is a WAV file. With --limit=N only the first N
frames of the PCM count (the capture of a stopped player).
"""
import struct
import sys

FRAME = 4
RESYNC = 64        # frames that must match again after a gap
FOREIGN_MS = 200   # how far the capture is searched for the PCM again after a gap


def read_pcm(path):
    """The sound bytes of a raw or WAV file, and the WAV's rate (or None)."""
    data = open(path, "rb").read()
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        return data, None
    at, rate = 12, None
    while at + 8 <= len(data):
        cid, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if cid == b"fmt " and size >= 16:
            fmt, channels, rate, _, _, bits = struct.unpack("<HHIIHH", body[:16])
            if fmt != 1 or channels != 2 or bits != 16:
                sys.exit("%s: not 16-bit stereo PCM" % path)
        elif cid == b"data":
            # A streamed WAV carries the largest size: the data is what is there.
            return body, rate
        at += 8 + size + (size & 1)
    sys.exit("%s: a WAV file without data" % path)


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


def find_frames(pcm, want, near):
    """The frame of pcm (bytes) where `want` (bytes) lies, the nearest at or
    after `near` first, else the last one before it; None when nowhere."""
    k = pcm.find(want, near * FRAME)
    while k >= 0 and k % FRAME:
        k = pcm.find(want, k + 1)
    if k >= 0:
        return k // FRAME
    k = pcm.rfind(want, 0, near * FRAME + len(want) - 1)
    while k >= 0 and k % FRAME:
        k = pcm.rfind(want, 0, k + len(want) - 1)
    return k // FRAME if k >= 0 else None


def analyse(rec, pcm, rate, limit=None):
    rs, ps = first_sound(rec), first_sound(pcm)
    if rs is None or ps is None:
        return dict(gaps=0, zeros=0, lost=0, back=0, foreign=0, wrong=1, matched=0, total=0, where=[], resumed=[])
    r = memoryview(rec)[rs * FRAME:]
    p = memoryview(pcm)[ps * FRAME:]
    pbytes = bytes(p)
    rn, pn = len(r) // FRAME, len(p) // FRAME
    if limit is not None:
        pn = min(pn, limit)
        pbytes = pbytes[:pn * FRAME]
    i = j = 0
    gaps = zeros = lost = back = foreign = matched = wrong = 0
    where = []
    resumed = []  # the capture's frame (from its start) where the PCM went on after each gap
    zero = bytes(FRAME)
    ms = lambda frames: frames * 1000.0 / rate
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
        # The PCM again, perhaps after frames from nowhere in it: looked for
        # in steps, then back to the first frame that follows the PCM.
        k = None
        f = 0
        while f <= FOREIGN_MS * rate // 1000 and j + z + f + RESYNC <= rn:
            k = find_frames(pbytes, bytes(r[(j + z + f) * FRAME:(j + z + f + RESYNC) * FRAME]), i)
            if k is not None:
                break
            f += RESYNC // 2
        if k is None:
            wrong = 1
            break
        while f > 0 and k > 0 and r[(j + z + f - 1) * FRAME:(j + z + f) * FRAME] == p[(k - 1) * FRAME:k * FRAME]:
            f -= 1
            k -= 1
        gaps += 1
        jump = k - i
        where.append("%.0fms:+%.1f%s%.1f%s" % (ms(i), ms(z), ">" if jump >= 0 else "<", ms(abs(jump)),
                                             "~%.1f" % ms(f) if f else ""))
        zeros += z
        foreign += f
        if jump >= 0:
            lost += jump
        else:
            back -= jump
        i = k
        j += z + f
        resumed.append(rs + j)
    return dict(gaps=gaps, zeros=zeros, lost=lost, back=back, foreign=foreign, wrong=wrong, matched=matched,
                total=pn, where=where, resumed=resumed)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    limit = None
    for a in sys.argv[1:]:
        if a.startswith("--limit="):
            limit = int(a.split("=", 1)[1])
    if len(args) not in (2, 3):
        sys.exit("usage: pcm_gaps.py CAPTURE DECODED [RATE] [--limit=FRAMES]  (raw s16le stereo or WAV)")
    rec, rec_rate = read_pcm(args[0])
    pcm, pcm_rate = read_pcm(args[1])
    rate = int(args[2]) if len(args) == 3 else rec_rate or pcm_rate
    if rate is None:
        sys.exit("pcm_gaps.py: RATE is needed when neither file is a WAV file")
    a = analyse(rec, pcm, rate, limit)
    ms = lambda frames: frames * 1000.0 / rate
    print("gaps=%d zeros_ms=%.1f lost_ms=%.1f back_ms=%.1f foreign_ms=%.1f wrong=%d matched=%d of=%d%s" %
          (a["gaps"], ms(a["zeros"]), ms(a["lost"]), ms(a["back"]), ms(a["foreign"]), a["wrong"], a["matched"],
           a["total"], "".join(" " + w for w in a["where"])))


if __name__ == "__main__":
    main()
