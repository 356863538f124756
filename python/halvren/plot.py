"""Pictures of frames with matplotlib (imported on first use, so that the rest of the package
needs no matplotlib). Both channels in volts against milliseconds from the trigger,
CHAN1 orange and CHAN2 blue, the trigger instant marked when the acquisition has one."""

from __future__ import annotations

from .waveforms import Frame

__all__ = ["COLOURS", "figure", "FramePlot", "save"]

COLOURS = {"CHAN1": "tab:orange", "CHAN2": "tab:blue"}


def figure(headless: bool):
    import matplotlib
    if headless:
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(10, 5), dpi=100)
    ax.set_xlabel("time from trigger (ms)")
    ax.set_ylabel("voltage (V)")
    ax.grid(True, alpha=0.3)
    return fig, ax


class FramePlot:
    """Lines that later frames update in place (the live view), or one frame drawn once."""

    def __init__(self, ax, level: float | None = None, source: str | None = None):
        self.ax = ax
        self.lines = {}
        # The trigger instant and level are drawn only for an acquisition that has a trigger.
        self.markers = [ax.axvline(0, color="tab:red", linestyle="--", linewidth=1, label="trigger")]
        if level is not None:
            self.markers.append(ax.axhline(
                level, color="tab:red", linestyle=":", linewidth=1,
                label="trigger level %g V%s" % (level, " (%s)" % source if source else "")))
        self.title = ax.set_title("")

    def update(self, f: Frame) -> None:
        triggered = False
        for name, w in f.channels.items():
            ms = w.time * 1e3
            volts = w.volts
            if w.preamble.peak:  # a min/max pair per point: draw the band's two edges as one line
                ms = ms.repeat(2)
                volts = volts.reshape(-1)
            if name not in self.lines:
                (self.lines[name],) = self.ax.plot(
                    ms, volts, color=COLOURS.get(name), linewidth=0.8,
                    label="%s (%d points%s)" % (name, w.preamble.points,
                                                ", min/max" if w.preamble.peak else ""))
            else:
                self.lines[name].set_data(ms, volts)
            triggered = triggered or w.preamble.triggered
        for marker in self.markers:
            marker.set_visible(triggered)
        self.ax.set_xlabel("time from trigger (ms)" if triggered else "time (ms)")
        self.title.set_text("Halvren acquisition %d" % f.sequence)

    def legend(self) -> None:
        self.ax.relim()
        self.ax.autoscale_view()
        shown = [a for a in [*self.lines.values(), *self.markers] if a.get_visible()]
        self.ax.legend(handles=shown, loc="upper center", bbox_to_anchor=(0.5, -0.12), ncol=4,
                       fontsize="small", frameon=False)


def save(f: Frame, output: str, level: float | None = None,
         source: str | None = None) -> None:
    """One frame as a picture file (PNG, or whatever matplotlib makes of the extension)."""
    fig, ax = figure(headless=True)
    p = FramePlot(ax, level, source)
    p.update(f)
    p.legend()
    fig.tight_layout()
    fig.savefig(output)
    import matplotlib.pyplot as plt
    plt.close(fig)
