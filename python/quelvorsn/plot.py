"""Plots the first seconds of a stream to a PNG file (needs matplotlib)."""

from __future__ import annotations

from pathlib import Path
from typing import Optional, Sequence, Union

import numpy as np

from .device import Device


def plot_stream(device: Union[Device, str], path: Union[str, Path] = "stream.png", *, seconds: float = 1.0,
                sources: Optional[Sequence[str]] = None, scaled: bool = True, title: Optional[str] = None) -> Path:
    """Streams ``seconds`` of frames from ``device`` (a Device or a locator)
    and draws each data source (all selected ones unless ``sources`` names
    some, by "CH:SRC", name or "channel.source") over time into ``path``.
    Integer values are drawn scaled to their unit unless ``scaled`` is false.
    Returns the path.
    """
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as exc:
        raise ImportError("quelvorsn.plot needs matplotlib (Debian: python3-matplotlib)") from exc

    if isinstance(device, str):
        from .device import open as open_device

        with open_device(device) as dev:
            return plot_stream(dev, path, seconds=seconds, sources=sources, scaled=scaled, title=title)

    blocks = []
    with device.stream(seconds=seconds) as stream:
        for block in stream:
            blocks.append(block.copy())
        rate = stream.frame_rate
        by_name = {}
        for e in stream.elements:
            by_name.update({n: e for n in (e.full_name, e.name, e.key) if n})
        names = list(sources) if sources else list(stream.names)
    frames = np.concatenate(blocks) if blocks else np.empty(0, dtype=stream.dtype)
    unknown = [n for n in names if n not in by_name]
    if unknown:
        raise ValueError(f"not streamed: {', '.join(unknown)}")
    x = np.arange(len(frames), dtype=np.float64)
    xlabel = "frame"
    if rate:
        x /= rate
        xlabel = "time (s)"

    figure, axes = plt.subplots(len(names), 1, sharex=True, squeeze=False, figsize=(8, 1.6 + 1.4 * len(names)))
    for axis, name in zip(axes[:, 0], names):
        element = by_name[name]
        source = element.source
        values = frames[element.key]
        if values.ndim > 1:  # 48-bit values are raw bytes: nothing to draw
            continue
        if scaled and np.issubdtype(values.dtype, np.integer):
            values = values * source.scale
        axis.plot(x, values, linewidth=0.8)
        axis.set_ylabel(f"{element.key}\n{element.name or ''}", fontsize=8)
        axis.grid(True, linewidth=0.3)
    axes[-1, 0].set_xlabel(xlabel)
    figure.suptitle(title or f"{device.locator}: {len(frames)} frames")
    figure.tight_layout()
    path = Path(path)
    figure.savefig(path, dpi=100)
    plt.close(figure)
    return path
