"""An offline reference for cage tracking, shared by the tracking tests.

It works the other way round from the tracker: it collects, for every cage
key (type and sorted waters), the positions of the analysed frames holding
it, cuts them into runs wherever more than ``max_gap`` positions in a row are
missing (0: wherever a position is missing), and numbers the runs by birth
frame, then by the cage's place in that frame. A frame is given as
``(frame number, time in ps, [(type, waters), ...])`` in frame order.
"""

from __future__ import annotations


def reference(frames, max_gap=0):
    """Track ids per frame and the rows, from the presence of every key."""
    n = len(frames)
    present: dict = {}
    for p, (_, _, cages) in enumerate(frames):
        for place, (kind, waters) in enumerate(cages):
            present.setdefault((kind, tuple(sorted(waters))), []).append((p, place))
    runs = []
    for key, seen in present.items():
        start = 0
        for i in range(1, len(seen) + 1):
            if i == len(seen) or seen[i][0] - seen[i - 1][0] - 1 > max_gap:
                positions = [p for p, _ in seen[start:i]]
                runs.append((seen[start][0], seen[start][1], seen[i - 1][0], key, positions))
                start = i
    runs.sort()
    ids = [[None] * len(cages) for _, _, cages in frames]
    rows = []
    frame = [f for f, _, _ in frames]
    time = [t for _, t, _ in frames]
    for track, (birth, place, last, (kind, waters), positions) in enumerate(runs):
        for p in positions:
            where = [i for i, (k, w) in enumerate(frames[p][2]) if k == kind and tuple(sorted(w)) == waters]
            ids[p][where[0]] = track
        # A track ends once its cage has been missing for more than max_gap frames.
        ended = n - 1 - last > max_gap
        rows.append({
            "track_id": track, "type": kind, "n_waters": len(waters),
            "birth_frame": frame[birth], "last_frame": frame[last], "death_frame": frame[last + 1] if ended else None,
            "birth_time_ps": time[birth], "last_time_ps": time[last],
            "death_time_ps": time[last + 1] if ended else None,
            "lifetime_frames": last - birth + 1, "frames_seen": len(positions),
            "gaps": sum(1 for a, b in zip(positions, positions[1:]) if b > a + 1),
            "lifetime_ps": time[last] - time[birth],
            "lifetime_max_ps": time[last + 1] - time[birth - 1] if ended and birth > 0 else None,
            "censored_start": birth == 0, "censored_end": not ended, "waters": list(waters),
        })
    return ids, rows
