"""nsrun, which every daemon of the tests runs under: its private /tmp keeps the paths it is told to keep
(the tests' files, the checkout and the build, which may all be below /tmp) and hides everything else."""

import os
import pathlib
import subprocess
import tempfile

import pytest

from conftest import NSRUN


@pytest.fixture
def tmp_path():
    """A directory below /tmp, wherever pytest keeps its own: only /tmp is made private."""
    with tempfile.TemporaryDirectory(dir="/tmp", prefix="nsrun-test.") as name:
        yield pathlib.Path(name)


def test_the_private_tmp_keeps_the_named_paths_and_hides_the_rest(tmp_path):
    checkout = tmp_path / "clone"
    (checkout / "build").mkdir(parents=True)
    (checkout / "build" / "orxd").write_text("the build\n")
    files = tmp_path / "files"
    files.mkdir()
    (files / "passdb").write_text("the test's files\n")
    (tmp_path / "elsewhere").write_text("hidden\n")
    probe = f"/tmp/nsrun-probe-{os.getpid()}"
    script = (f"cat {checkout}/build/orxd {files}/passdb; test -e {tmp_path}/elsewhere || echo hidden; "
              f"touch {probe} {checkout}/written")
    env = dict(os.environ, ORXD_NSRUN_KEEP=f"{files}:{checkout}:{checkout}/build:/var/tmp")
    result = subprocess.run([str(NSRUN), "--", "sh", "-c", script], env=env, capture_output=True, text=True,
                            timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "the build\nthe test's files\nhidden\n"
    # The kept paths are the host's own, the rest of /tmp is the namespace's.
    assert (checkout / "written").exists()
    assert not os.path.exists(probe)
