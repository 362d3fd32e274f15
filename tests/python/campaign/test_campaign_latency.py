"""The campaign's --latency: checked before anything starts, passed to every
simulator it starts, and part of what the campaign is (resume refuses
another)."""
import hashlib
import json
import os
import stat

import pytest

from campaign_support import ALGORITHMS, SIM, load, needs_sim, run_cli, write_json
from veskari_campaign import CampaignError, run_campaign
from veskari_campaign.simulator import parse_latency

OPEN = [{"world_name": "open_field", "mission_name": "short_hop", "trials": 1}]


@pytest.mark.parametrize("text, mode, passed", [
    (None, None, None),
    ("none", None, None),
    ("fixed:0.15", "fixed", "fixed:0.15"),
    ("fixed:0.150", "fixed", "fixed:0.15"),        # one campaign however it is spelt
    ("fixed:0", "fixed", "fixed:0.0"),
    ("measured", "measured", "measured"),
    ("measured:1", "measured", "measured"),
    ("measured:4", "measured", "measured:4.0"),
])
def test_latency_text_as_the_simulator_takes_it(text, mode, passed):
    latency = parse_latency(text)
    assert (latency and latency.mode, latency and latency.text) == (mode, passed)


def test_sampled_latency_names_its_file_absolutely_with_its_digest(tmp_path, monkeypatch):
    (tmp_path / "board.json").write_text('{"histogram": [[0.05, 3], [0.1, 1]]}')
    monkeypatch.chdir(tmp_path)
    latency = parse_latency("sampled:board.json")
    assert latency.text == "sampled:%s" % (tmp_path / "board.json")
    assert latency.sha256 == hashlib.sha256((tmp_path / "board.json").read_bytes()).hexdigest()


@pytest.mark.parametrize("text, message", [
    ("fixed:-0.1", "--latency fixed:-0.1: the delay in seconds must be a finite number, 0 or more"),
    ("fixed:nan", "must be a finite number"),
    ("fixed:inf", "must be a finite number"),
    ("fixed:1e999", "must be a finite number"),
    ("fixed:", "--latency fixed:: expected none, fixed:SECONDS, measured[:SCALE] or sampled:FILE"),
    ("fixed", "expected none, fixed:SECONDS"),
    ("measured:-2", "--latency measured:-2: the scale must be a finite number"),
    ("measured:x", "the scale must be a finite number"),
    ("warp:1", "--latency warp:1: expected none, fixed:SECONDS"),
    ("sampled:/no/such/file.json", "--latency sampled:/no/such/file.json: the distribution file "
                                   "cannot be read (not a file)"),
    ("sampled:/", "cannot be read"),
])
def test_bad_latency_refused_in_one_line_before_anything_starts(tmp_path, text, message):
    with pytest.raises(CampaignError) as caught:
        run_campaign("%s:Straight" % ALGORITHMS, OPEN, str(tmp_path / "out"), progress=False,
                     latency=text)
    assert message in str(caught.value) and "\n" not in str(caught.value)
    assert not (tmp_path / "out").exists()


def test_bad_latency_on_the_command_line_is_status_2(tmp_path):
    done = run_cli("Straight", write_json(tmp_path / "d.json", OPEN), tmp_path / "out",
                   "--latency", "fixed:-1")
    assert done.returncode == 2
    assert done.stderr.splitlines() == [
        "veskari_campaign: error: --latency fixed:-1: the delay in seconds must be a finite "
        "number, 0 or more"]
    assert not (tmp_path / "out").exists()


def wrapped_simulator(directory, takes_latency=True):
    """A veskari-sim that logs every command line it is started with and
    runs the real one; unless `takes_latency`, it is a build before compute
    latency: its --help does not list the option and it is never given."""
    log = os.path.join(str(directory), "started.log")
    script = os.path.join(str(directory), "veskari-sim")
    with open(script, "w") as f:
        f.write("""#!/bin/bash
echo "$*" >> %(log)s
if [ %(takes)s = 1 ]; then exec %(sim)s "$@"; fi
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = --latency ]; then shift 2; continue; fi
  args+=("$1"); shift
done
if [ "${args[0]}" = --help ]; then
  %(sim)s --help | grep -v -e --latency; exit 0
fi
exec %(sim)s "${args[@]}"
""" % {"log": log, "sim": SIM, "takes": int(takes_latency)})
    os.chmod(script, os.stat(script).st_mode | stat.S_IXUSR)
    return script, log


def started_with(log):
    """The command lines of the simulators that served (not --version or
    --help probes)."""
    with open(log) as f:
        return [line.split() for line in f if "--lockstep" in line]


@needs_sim
@pytest.mark.timeout(400)
def test_latency_reaches_every_simulator_and_the_manifest_and_resume_keeps_it(tmp_path):
    simulator, log = wrapped_simulator(tmp_path)
    spec = write_json(tmp_path / "d.json", OPEN * 2)
    out = tmp_path / "out"
    done = run_cli("Straight", spec, out, "--workers", "2", "--simulator", simulator,
                   "--no-progress", "--latency", "fixed:0.150")
    assert done.returncode == 0, done.stderr
    lines = started_with(log)
    # The check of the descriptions' names, then one per worker.
    assert len(lines) >= 2
    assert all(line[line.index("--latency") + 1] == "fixed:0.15" for line in lines), lines
    manifest = load(out / "manifest.json")
    assert manifest["simulator"]["latency"] == "fixed:0.15"
    assert manifest["identity"]["latency"] == "fixed:0.15"
    assert manifest["identity"]["latency_sha256"] is None
    assert "--latency fixed:0.15" in manifest["command"]

    again = run_cli("Straight", spec, out, "--workers", "1", "--simulator", simulator,
                    "--no-progress", "--latency", "fixed:0.15")
    assert again.returncode == 0, again.stderr
    refused = run_cli("Straight", spec, out, "--workers", "1", "--simulator", simulator,
                      "--no-progress")
    assert refused.returncode == 2
    (line,) = refused.stderr.splitlines()
    assert "cannot resume the campaign in %s: the latency changed (fixed:0.15 -> none)" % out in line


@needs_sim
def test_sampled_latency_file_is_part_of_the_campaign(tmp_path):
    simulator, log = wrapped_simulator(tmp_path)
    board = tmp_path / "board.json"
    board.write_text(json.dumps({"seconds": [0.05, 0.1], "weights": [3, 1]}))
    spec = write_json(tmp_path / "d.json", OPEN)
    out = tmp_path / "out"
    done = run_cli("Straight", spec, out, "--workers", "1", "--simulator", simulator,
                   "--no-progress", "--latency", "sampled:board.json", cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    assert all(line[line.index("--latency") + 1] == "sampled:%s" % board
               for line in started_with(log))
    identity = load(out / "manifest.json")["identity"]
    assert identity["latency_sha256"] == hashlib.sha256(board.read_bytes()).hexdigest()
    board.write_text(json.dumps({"seconds": [0.2]}))
    refused = run_cli("Straight", spec, out, "--workers", "1", "--simulator", simulator,
                      "--no-progress", "--latency", "sampled:%s" % board)
    assert refused.returncode == 2
    assert "the latency's distribution file changed (sha256 " in refused.stderr


@needs_sim
def test_simulator_without_latency_is_said_before_anything_starts(tmp_path):
    simulator, log = wrapped_simulator(tmp_path, takes_latency=False)
    done = run_cli("Straight", write_json(tmp_path / "d.json", OPEN), tmp_path / "out",
                   "--simulator", simulator, "--latency", "measured:3")
    assert done.returncode == 2
    assert done.stderr.splitlines() == [
        "veskari_campaign: error: --latency measured:3.0: the simulator %s does not take --latency "
        "(a build before compute latency)" % simulator]
    assert started_with(log) == []
    assert not (tmp_path / "out").exists()
