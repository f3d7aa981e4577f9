"""Running LSL programs where no packet can leave the machine: each run gets its own
network namespace with only the loopback interface up, and an lsl_api.cfg that keeps
discovery on this machine (machine scope, 127.0.0.1 as the only peer, no IPv6)."""

from __future__ import annotations

import functools
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

LSL_CONFIG = """\
[ports]
IPv6 = disable
[multicast]
ResolveScope = machine
[lab]
KnownPeers = {127.0.0.1}
"""

# A shell that brings up loopback in the fresh namespace, then becomes the command.
_ENTER = ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]


@functools.cache
def refusal() -> str | None:
    """Why namespaces cannot be used here, or None."""
    for tool in ("unshare", "ip"):
        if shutil.which(tool) is None:
            return f"'{tool}' is not installed"
    probe = subprocess.run([*_ENTER, "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        reason = " ".join(probe.stderr.split()) or f"exit status {probe.returncode}"
        return f"cannot make a network namespace ({reason}); LSL tests run only confined to loopback"
    return None


def run_confined(args: list[str], workdir: Path, **kwargs: object) -> subprocess.CompletedProcess[str]:
    """Runs `python args...` in its own loopback-only namespace; skips the test where
    namespaces are not allowed."""
    pytest.importorskip("pylsl")
    reason = refusal()
    if reason:
        pytest.skip(reason)
    config = workdir / "lsl_api.cfg"
    config.write_text(LSL_CONFIG)
    env = dict(os.environ, LSLAPICFG=str(config))
    return subprocess.run([*_ENTER, sys.executable, *args], capture_output=True, text=True, env=env,
                          cwd=workdir, **kwargs)  # type: ignore[call-overload]
