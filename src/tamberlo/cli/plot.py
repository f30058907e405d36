"""`tamberlo show --plot`: a session's battery, job progress, working and heartbeat states over
time, drawn into a PNG file with matplotlib (the plot extra)."""

from __future__ import annotations

from tamberlo.cli.console import UserError, data_of


def plot(session, samples, out: str) -> None:
    """Draw the session's samples into the PNG file `out`."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        raise UserError("plotting needs matplotlib; install it with: pip install 'tamberlo[plot]'") from None
    t0 = session["started_at"]
    series: dict[str, tuple[list, list]] = {k: ([], []) for k in ("battery", "progress", "working", "awake")}

    def add(name, ts, value):
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            series[name][0].append((ts - t0) / 60)
            series[name][1].append(value)

    for row in samples:
        data = data_of(row["data"])
        data = data if isinstance(data, dict) else {}
        if row["kind"] == "device_msg":
            add("battery", row["ts"], data.get("battery"))
            add("working", row["ts"], 1 if row["working_state"] == 1 else 0)
        elif row["kind"] == "plan_feedback":
            add("progress", row["ts"], data.get("percent"))
        elif row["kind"] == "heart_beat":
            add("awake", row["ts"], 1 if row["hb_working_state"] == 1 else 0)
    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(10, 6), height_ratios=(3, 1))
    top.plot(*series["battery"], label="battery %")
    top.plot(*series["progress"], label="job progress %")
    top.set_ylim(-5, 105)
    top.legend(loc="lower right")
    top.set_title(f"session {session['id']} of robot {session['serial'] or '(no serial)'}")
    bottom.step(*series["working"], where="post", label="working")
    bottom.step(*series["awake"], where="post", label="awake (heartbeat)", linestyle="--")
    bottom.set_yticks([0, 1], ["no", "yes"])
    bottom.set_xlabel("minutes since the session started")
    bottom.legend(loc="upper right")
    try:
        fig.savefig(out, dpi=100)
    except OSError as exc:
        raise UserError(f"cannot write {out}: {exc.strerror or exc}") from None
    finally:
        plt.close(fig)
